// ug3_kmod: PID by Takahashi's modified ultimate-gain rules, set point through the integral; third-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_kmod_block = ug::block<3, ug::rule_kmod>(
    "ug3_kmod", "Takahashi's modification of the ultimate-gain rules", ug::kSetpoint, PortForm::Width);
}
