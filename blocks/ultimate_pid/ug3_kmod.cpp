// ug3_kmod: PID by Takahashi's modified ultimate-gain rules, set point through the integral; third-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_kmod_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_kmod",
    .summary = "Takahashi's modification of the ultimate-gain rules",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_kmod>,
});
}
