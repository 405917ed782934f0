// ug2_kmod: PID by Takahashi's modified ultimate-gain rules, set point through the integral; second-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_kmod_block = ultimate_pid::block<2, ultimate_pid::rule_kmod>({
    .name = "ug2_kmod",
    .summary = "Takahashi's modification of the ultimate-gain rules",
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
});
}
