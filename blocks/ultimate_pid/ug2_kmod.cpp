// ug2_kmod: PID by Takahashi's modified ultimate-gain rules, set point through the integral; second-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_kmod_block = ug::block<2, ug::rule_kmod>(
    "ug2_kmod", "Takahashi's modification of the ultimate-gain rules", ug::kSetpoint, PortForm::Width);
}
