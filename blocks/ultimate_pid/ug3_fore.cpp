// ug3_fore: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by forward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_fore_block = ultimate_pid::block<3, ultimate_pid::rule_fore>({
    .name = "ug3_fore",
    .summary = "Ziegler-Nichols PID, integral by forward rectangles",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
});
}
