// ug2_four: Ziegler–Nichols PID with a four-point difference derivative, velocity form; second-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_four_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_four",
    .summary = "Ziegler-Nichols PID, four-point difference derivative",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kFourLayout,
    .ports = PortForm::DimensionsInherited,
    .design = ultimate_pid::design<2, ultimate_pid::rule_four>,
});
}
