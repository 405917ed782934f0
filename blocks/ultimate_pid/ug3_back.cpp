// ug3_back: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by backward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_back_block = ultimate_pid::block<3, ultimate_pid::rule_back>({
    .name = "ug3_back",
    .summary = "Ziegler-Nichols PID, integral by backward rectangles",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
});
}
