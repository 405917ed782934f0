// A block's tuning defaults by block name, evaluated for a sample period.
#include <stdexcept>
#include <string>
#include <vector>

#include "registry.hpp"
#include "selftune/catalogue.hpp"

namespace selftune::catalogue {

std::vector<TuningDefault> tuning_defaults(std::string_view block, double T0) {
    const BlockDescriptor* b = find_block(block);
    if (!b) throw std::invalid_argument("tuning_defaults: no block named '" + std::string(block) + "'");
    std::vector<TuningDefault> out;
    for (const ::selftune::TuningDefault& t : b->tuning_defaults)
        out.push_back({t.name, t.per_sample_period ? t.value / T0 : t.value, t.parameter});
    return out;
}

} // namespace selftune::catalogue
