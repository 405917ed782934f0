// ug2_kmod: PID by Takahashi's modified ultimate-gain rules, set point through the integral; second-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_kmod_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_kmod",
    .summary = "Takahashi's modification of the ultimate-gain rules",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<2, ultimate_pid::rule_kmod>,
});
}
