// ug3_bilin: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by trapezoids.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_bilin_block =
    ug::block<3, ug::rule_bilin>("ug3_bilin", "Ziegler-Nichols PID, integral by trapezoids", ug::kError, PortForm::Width);
}
