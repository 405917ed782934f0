// ug2_four: Ziegler–Nichols PID with a four-point difference derivative, velocity form; second-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_four_block = ug::block<2, ug::rule_four>(
    "ug2_four", "Ziegler-Nichols PID, four-point difference derivative", ug::kFourPoint, PortForm::DimensionsInherited);
}
