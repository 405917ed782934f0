// ug2_four: Ziegler–Nichols PID with a four-point difference derivative, velocity form; second-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_four_block = ultimate_pid::block<2, ultimate_pid::rule_four>({
    .name = "ug2_four",
    .summary = "Ziegler-Nichols PID, four-point difference derivative",
    .outputs = laws::kFourLayout,
    .ports = PortForm::DimensionsInherited,
});
}
