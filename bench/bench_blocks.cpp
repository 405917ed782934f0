// Nanoseconds per step of every block: through the host and its plug-in, against a direct call of the
// design or law function; NAME/overhead runs both in alternation and reports the host's overhead per step
// (one design call, or a law's outputs and update) in nanoseconds and as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// The block as a plug-in, started, its input set: one step is outputs (and update for a law).
struct HostCall {
    explicit HostCall(const BlockDescriptor* d) : b(d->name, default_params(*d)), stateful(d->stateful()) {
        b.negotiate();
        b.start();
        b.initialize();
        const auto x = default_input(b.info().input_width);
        std::copy(x.begin(), x.end(), b.input().begin());
    }
    void step() {
        b.outputs();
        if (stateful) b.update();
        benchmark::DoNotOptimize(b.output().data());
    }
    Block b;
    bool stateful;
};

// The same block's design or law functions called directly on the same input.
struct DirectCall {
    explicit DirectCall(const BlockDescriptor* d) : d(d), pv(kMaxParams, NAN) {
        const auto params = default_params(*d);
        for (size_t i = 0; i < params.size(); ++i) pv[i] = params[i][0];
        x = default_input(catalogue_input_width(*d, pv));
        out.resize(static_cast<size_t>(d->output_width));
        states.assign(static_cast<size_t>(std::max(1, catalogue_num_states(*d, pv))), 0.0);
    }
    void step() {
        if (d->stateful()) {
            out[0] = d->law_output(x.data(), states.data(), pv.data());
            d->law_update(x.data(), states.data(), pv.data());
        } else {
            d->design(x.data(), out.data(), pv.data());
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const BlockDescriptor* d;
    std::vector<double> pv, x, out, states;
};

void through_host(benchmark::State& state, const BlockDescriptor* d) {
    HostCall h(d);
    for (auto _ : state) h.step();
}

void direct(benchmark::State& state, const BlockDescriptor* d) {
    DirectCall c(d);
    for (auto _ : state) c.step();
}

// Both ways in alternating chunks of calls, each figure the fastest chunk.
void overhead(benchmark::State& state, const BlockDescriptor* d) {
    HostCall h(d);
    DirectCall c(d);
    constexpr int kCalls = 20000;
    using Clock = std::chrono::steady_clock;
    auto ns = [](Clock::time_point t0) {
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
    };
    double host = INFINITY, dir = INFINITY;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) h.step();
        host = std::min(host, ns(t0));
        t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) c.step();
        dir = std::min(dir, ns(t0));
    }
    state.counters["host_ns"] = host;
    state.counters["direct_ns"] = dir;
    state.counters["overhead_ns"] = host - dir;
    state.counters["host/direct"] = host / dir;
    state.SetLabel(h.stateful ? "per law step (outputs + update)" : "per synthesis call");
}

const bool registered = [] {
    for (const BlockDescriptor* d : registry()) {
        benchmark::RegisterBenchmark((std::string(d->name) + "/host").c_str(), through_host, d);
        benchmark::RegisterBenchmark((std::string(d->name) + "/direct").c_str(), direct, d);
        benchmark::RegisterBenchmark((std::string(d->name) + "/overhead").c_str(), overhead, d)->Iterations(30);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
