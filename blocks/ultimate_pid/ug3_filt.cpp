// ug3_filt: Ziegler–Nichols PID with a filtered derivative, by the bilinear transformation; third-order model.
#include "derivative_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {
extern const BlockDescriptor ug3_filt_block = ultimate_pid::block<3, ultimate_pid::rule_filt>({
    .name = "ug3_filt",
    .summary = "Ziegler-Nichols PID with filtered derivative, bilinear transformation",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .tuning_inputs = 1,
    .defaults = tuning::kFilter,
});
}
