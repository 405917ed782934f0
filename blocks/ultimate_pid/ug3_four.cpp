// ug3_four: Ziegler–Nichols PID with a four-point difference derivative, velocity form; third-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_four_block = ug::block<3, ug::rule_four>(
    "ug3_four", "Ziegler-Nichols PID, four-point difference derivative", ug::kFourPoint, PortForm::Width);
}
