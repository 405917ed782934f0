// ug3_fore: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by forward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_fore_block =
    ug::block<3, ug::rule_fore>("ug3_fore", "Ziegler-Nichols PID, integral by forward rectangles", ug::kError, PortForm::Width);
}
