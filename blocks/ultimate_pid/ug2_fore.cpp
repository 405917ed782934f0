// ug2_fore: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by forward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_fore_block =
    ug::block<2, ug::rule_fore>("ug2_fore", "Ziegler-Nichols PID, integral by forward rectangles", ug::kError, PortForm::DimensionsInherited);
}
