// ug2_filt: Ziegler–Nichols PID with a filtered derivative, by the bilinear transformation; second-order model.
#include "derivative_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {
extern const BlockDescriptor ug2_filt_block = ultimate_pid::block<2, ultimate_pid::rule_filt>({
    .name = "ug2_filt",
    .summary = "Ziegler-Nichols PID with filtered derivative, bilinear transformation",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .tuning_inputs = 1,
    .defaults = tuning::kFilter,
});
}
