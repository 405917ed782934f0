// Peak memory of `selftune sweep` against its number of runs: 10^4, 10^5 and 10^6 runs of a few steps each, the
// whole command as a user runs it (its tables written), its peak resident set read from the kernel when it
// has ended. A sweep that streams its rows takes about the same memory for each.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the command and returns its peak resident set in bytes, or -1 when it did not end with status 0.
double peak_rss(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage use {};
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(use.ru_maxrss) * 1024.0; // ru_maxrss is in KiB on Linux
}

void BM_SweepPeakMemory(benchmark::State& state) {
    const long long runs = state.range(0);
    const fs::path out = fs::temp_directory_path() / ("selftune_bench_sweep_memory_" + std::to_string(::getpid()));
    const std::vector<std::string> args = {SELFTUNE_EXE, "sweep", "-q", "--no-plot", "--steps", "5", "-j", "8",
                                           "--vary", "seed=1.." + std::to_string(runs), "--out", out.string()};
    double rss = 0.0;
    for (auto _ : state) {
        rss = peak_rss(args);
        fs::remove_all(out);
        if (rss < 0) {
            state.SkipWithError("selftune sweep failed");
            return;
        }
    }
    state.counters["runs"] = static_cast<double>(runs);
    state.counters["peak_rss_MiB"] = rss / (1024.0 * 1024.0);
    state.counters["bytes_per_run"] = rss / static_cast<double>(runs);
}

} // namespace

BENCHMARK(BM_SweepPeakMemory)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
