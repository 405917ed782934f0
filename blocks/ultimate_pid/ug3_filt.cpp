// ug3_filt: Ziegler–Nichols PID with a filtered derivative, by the bilinear transformation; third-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_filt_block = ug::block<3, ug::rule_filt>(
    "ug3_filt", "Ziegler-Nichols PID with filtered derivative, bilinear transformation", ug::kError, PortForm::Width, 1);
}
