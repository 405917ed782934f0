// Nanoseconds per step of every block: through the host and its plug-in, against a direct call of the
// design or law function. The ratio is the host's overhead per step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "block.hpp"
#include "catalogue.hpp"
#include "registry.hpp"

using namespace selftune;

namespace {

// Dialog parameters that size every block sensibly: T0 = 0.1, then small counts.
std::vector<ParamValue> default_params(const BlockDescriptor& d) {
    std::vector<ParamValue> p;
    for (int i = 0; i < d.num_params; ++i) {
        const bool count = d.params && d.params[i].kind == ParamKind::Count;
        const double v = i == 0 && !count ? 0.1 : (count ? std::max(2, d.params[i].min) : 1.0);
        p.push_back({v});
    }
    return p;
}

// A plausible input vector: a stable second/third-order model, T0 = 0.1, tuning values near 1.
std::vector<double> default_input(int width) {
    std::vector<double> x(static_cast<size_t>(width));
    const double base[] = {-1.5, 0.1, 0.6, 0.05, 0.1, 0.7, 2.0, 1.0, 0.2, 0.3, 1.0, 0.5, 0.2, 0.1, 0.05};
    for (int i = 0; i < width; ++i) x[static_cast<size_t>(i)] = base[i % 15];
    return x;
}

void through_host(benchmark::State& state, const BlockDescriptor* d) {
    Block b(d->name, default_params(*d));
    b.negotiate();
    b.start();
    b.initialize();
    const auto x = default_input(b.info().input_width);
    std::copy(x.begin(), x.end(), b.input().begin());
    const bool stateful = d->stateful();
    for (auto _ : state) {
        b.outputs();
        if (stateful) b.update();
        benchmark::DoNotOptimize(b.output().data());
    }
}

void direct(benchmark::State& state, const BlockDescriptor* d) {
    std::vector<double> pv(kMaxParams, NAN);
    const auto params = default_params(*d);
    for (size_t i = 0; i < params.size(); ++i) pv[i] = params[i][0];
    const auto x = default_input(catalogue_input_width(*d, pv));
    std::vector<double> out(static_cast<size_t>(d->output_width));
    std::vector<double> states(static_cast<size_t>(std::max(1, catalogue_num_states(*d, pv))), 0.0);
    for (auto _ : state) {
        if (d->stateful()) {
            out[0] = d->law_output(x.data(), states.data(), pv.data());
            d->law_update(x.data(), states.data(), pv.data());
        } else {
            d->design(x.data(), out.data(), pv.data());
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

const bool registered = [] {
    for (const BlockDescriptor* d : registry()) {
        benchmark::RegisterBenchmark((std::string(d->name) + "/host").c_str(), through_host, d);
        benchmark::RegisterBenchmark((std::string(d->name) + "/direct").c_str(), direct, d);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
