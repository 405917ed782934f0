// Loop steps per second of the simulator's self-tuning loop through the plug-ins, against the same loop
// calling the descriptors' design and law functions directly (the ceiling), and the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "loop.hpp"
#include "registry.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

// The ceiling: the same two blocks as plain function calls, with the law's states held here.
class DirectBlocks final : public ControllerBlocks {
public:
    explicit DirectBlocks(const Wiring& w)
        : syn_(find_block(w.synthesis)), law_(find_block(w.law)) {
        for (size_t i = 0; i < w.synthesis_params.size(); ++i) sp_[i] = w.synthesis_params[i][0];
        for (size_t i = 0; i < w.law_params.size(); ++i) lp_[i] = w.law_params[i][0];
        sin_.resize(static_cast<size_t>(catalogue_input_width(*syn_, sp_)));
        sout_.resize(static_cast<size_t>(syn_->output_width));
        lin_.resize(static_cast<size_t>(catalogue_input_width(*law_, lp_)));
        x_.assign(static_cast<size_t>(std::max(1, catalogue_num_states(*law_, lp_))), 0.0);
    }
    std::span<double> synthesis_input() override { return sin_; }
    std::span<const double> design() override {
        syn_->design(sin_.data(), sout_.data(), sp_.data());
        return sout_;
    }
    std::span<double> law_input() override { return lin_; }
    double law_output() override { return law_->law_output(lin_.data(), x_.data(), lp_.data()); }
    void law_update() override { law_->law_update(lin_.data(), x_.data(), lp_.data()); }

private:
    const BlockDescriptor* syn_;
    const BlockDescriptor* law_;
    std::vector<double> sp_ = std::vector<double>(8, NAN), lp_ = std::vector<double>(8, NAN);
    std::vector<double> sin_, sout_, lin_, x_;
};

struct Setup {
    Scenario s;
    Wiring w;
    explicit Setup(const std::vector<std::string>& overrides)
        : s(load_scenario(default_scenario_toml(), "bench", overrides)), w(resolve_wiring(s, Setpoint(s.setpoint))) {}
};

const std::vector<std::string> kScenarios[] = {
    {},                                                                       // ug2_back + law_coef
    {"controller.synthesis=\"pole2_m_v1\"", "controller.tuning={xi = 0.7, omega = 0.1}"}, // + law_threepoly
};

template <class Blocks>
double steps_per_second(Loop& loop, long long steps) {
    const auto t0 = std::chrono::steady_clock::now();
    double sink = 0.0;
    for (long long k = 0; k < steps; ++k) sink += loop.step().u;
    benchmark::DoNotOptimize(sink);
    return static_cast<double>(steps) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LoopThroughPlugins(benchmark::State& state) {
    Setup su(kScenarios[state.range(0)]);
    PluginBlocks blocks(su.w, SearchPath{});
    Loop loop(su.s, su.w, blocks);
    for (auto _ : state) benchmark::DoNotOptimize(loop.step().u);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(su.w.synthesis + " + " + su.w.law);
}

void BM_LoopDirectCeiling(benchmark::State& state) {
    Setup su(kScenarios[state.range(0)]);
    DirectBlocks blocks(su.w);
    Loop loop(su.s, su.w, blocks);
    for (auto _ : state) benchmark::DoNotOptimize(loop.step().u);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(su.w.synthesis + " + " + su.w.law);
}

// Both loops in alternation, reporting the ratio of their step times (goal: at most 1.5).
void BM_LoopRatio(benchmark::State& state) {
    Setup su(kScenarios[state.range(0)]);
    PluginBlocks pb(su.w, SearchPath{});
    DirectBlocks db(su.w);
    Loop lp(su.s, su.w, pb), ld(su.s, su.w, db);
    double plug = 0.0, dir = 0.0;
    for (auto _ : state) {
        plug = steps_per_second<PluginBlocks>(lp, 20000);
        dir = steps_per_second<DirectBlocks>(ld, 20000);
    }
    state.counters["plugin_steps_per_s"] = plug;
    state.counters["direct_steps_per_s"] = dir;
    state.counters["ratio"] = dir / plug;
    state.SetLabel(su.w.synthesis + " + " + su.w.law);
}

} // namespace

BENCHMARK(BM_LoopThroughPlugins)->DenseRange(0, 1);
BENCHMARK(BM_LoopDirectCeiling)->DenseRange(0, 1);
BENCHMARK(BM_LoopRatio)->DenseRange(0, 1)->Iterations(20);

BENCHMARK_MAIN();
