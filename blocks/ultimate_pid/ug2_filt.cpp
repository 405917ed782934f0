// ug2_filt: Ziegler–Nichols PID with a filtered derivative, by the bilinear transformation; second-order model.
#include "derivative_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_filt_block = ug::block<2, ug::rule_filt>(
    "ug2_filt", "Ziegler-Nichols PID with filtered derivative, bilinear transformation", ug::kError, PortForm::Width, 1);
}
