// ug3_four: Ziegler–Nichols PID with a four-point difference derivative, velocity form; third-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_four_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_four",
    .summary = "Ziegler-Nichols PID, four-point difference derivative",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kFourLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_four>,
});
}
