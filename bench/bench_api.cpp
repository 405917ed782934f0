// A block in a user's own loop through the public API (Block::open, Block::step) against the calls the
// simulator makes for it (PluginBlocks: input view, outputs, update through ControllerBlocks): the public
// way must cost no more per step.
#include <benchmark/benchmark.h>

#include <vector>

#include "loop/loop.hpp"
#include "selftune/block.hpp"

namespace {

const std::vector<double> kLawInput = {0.5, 1.5, -1.0, 0.25, -1.0, 0.0, 0.1};

void BM_public_step(benchmark::State& state) {
    selftune::Block b = selftune::Block::open("law_coef", {{1.0}});
    std::vector<double> in = kLawInput;
    for (auto _ : state) {
        in[0] += 1e-9;
        benchmark::DoNotOptimize(b.step(in)[0]);
    }
}
BENCHMARK(BM_public_step);

void BM_public_ports(benchmark::State& state) {
    selftune::Block b = selftune::Block::open("law_coef", {{1.0}});
    auto in = b.input();
    for (size_t i = 0; i < in.size(); ++i) in[i] = kLawInput[i];
    for (auto _ : state) {
        in[0] += 1e-9;
        b.outputs();
        benchmark::DoNotOptimize(b.output()[0]);
        b.update();
    }
}
BENCHMARK(BM_public_ports);

// The simulator's way: through the ControllerBlocks interface of the loop.
void BM_simulator_blocks(benchmark::State& state) {
    selftune::sim::Wiring w;
    w.synthesis = "ug2_back";
    w.law = "law_coef";
    w.law_params = {{1.0}};
    selftune::sim::PluginBlocks blocks(w, {});
    selftune::sim::ControllerBlocks& c = blocks;
    auto in = c.law_input();
    for (size_t i = 0; i < in.size(); ++i) in[i] = kLawInput[i];
    for (auto _ : state) {
        in[0] += 1e-9;
        benchmark::DoNotOptimize(c.law_output());
        c.law_update();
    }
}
BENCHMARK(BM_simulator_blocks);

} // namespace

BENCHMARK_MAIN();
