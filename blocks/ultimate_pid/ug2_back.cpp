// ug2_back: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by backward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_back_block =
    ug::block<2, ug::rule_back>("ug2_back", "Ziegler-Nichols PID, integral by backward rectangles", ug::kError, PortForm::DimensionsInherited);
}
