// Throughput of a sweep on 1, 2, 4, 8 and all hardware threads: loop steps per second of 240 runs of the
// built-in scenario, 1000 steps each, every run with its own blocks as `selftune sweep` makes them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "studies/compare.hpp"
#include "studies/sweep.hpp"

using namespace selftune;
using namespace selftune::sim;

namespace {

constexpr int kRuns = 240;
constexpr long long kSteps = 1000;

std::string executable_dir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void BM_Sweep(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    StudyBase base;
    base.text = default_scenario_toml();
    base.source = "(built-in scenario)";
    base.overrides = {"steps=" + std::to_string(kSteps), "output.csv=false", "output.plot=false"};
    const std::vector<SweepAxis> axes = {parse_vary("seed=1.." + std::to_string(kRuns))};
    SearchPath path;
    path.dirs = {executable_dir()};
    for (auto _ : state) {
        SweepTable t = run_sweep(base, axes, Shard{}, path, threads);
        benchmark::DoNotOptimize(t.rows.data());
    }
    const double steps = static_cast<double>(kRuns) * static_cast<double>(kSteps);
    state.counters["steps_per_s"] = benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads;
}

void thread_counts(benchmark::internal::Benchmark* b) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int n : {1, 2, 4, 8})
        if (n < all) b->Arg(n);
    b->Arg(all);
}

} // namespace

// Wall-clock time: the work is on the pool's threads, not the benchmark's.
BENCHMARK(BM_Sweep)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
