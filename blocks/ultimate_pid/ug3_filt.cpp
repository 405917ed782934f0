// ug3_filt: Ziegler–Nichols PID with a filtered derivative, by the bilinear transformation; third-order model.
#include "derivative_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {
extern const BlockDescriptor ug3_filt_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_filt",
    .summary = "Ziegler-Nichols PID with filtered derivative, bilinear transformation",
    .inputs = ultimate_pid::kModel3N,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_filt>,
    .defaults = tuning::kFilter,
});
}
