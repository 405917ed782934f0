// ug3_kmod: PID by Takahashi's modified ultimate-gain rules, set point through the integral; third-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_kmod_block = ultimate_pid::block<3, ultimate_pid::rule_kmod>({
    .name = "ug3_kmod",
    .summary = "Takahashi's modification of the ultimate-gain rules",
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
});
}
