// ug3_back: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by backward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_back_block =
    ug::block<3, ug::rule_back>("ug3_back", "Ziegler-Nichols PID, integral by backward rectangles", ug::kError, PortForm::Width);
}
