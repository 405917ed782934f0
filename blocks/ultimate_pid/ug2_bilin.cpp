// ug2_bilin: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by trapezoids.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_bilin_block =
    ug::block<2, ug::rule_bilin>("ug2_bilin", "Ziegler-Nichols PID, integral by trapezoids", ug::kError, PortForm::DimensionsInherited);
}
