// The real-time loop at 1 kHz: `selftune control` against `selftune plant` over loopback UDP, both on their
// own clocks at T0 = 1 ms for a few seconds, as a user runs them; reports the controller's wake-up latency,
// compute and I/O time (median, 99th percentile, largest, in microseconds) and its missed deadlines from
// its summary.json.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Starts the controller and the plant as separate processes and turns the timing figures the
// controller leaves in summary.json into benchmark counters. The controller goes first on a port
// the system picks; its standard error, read through a pipe, tells the address the plant is then
// given. The file is read only after both processes have ended.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 5.0;

// Owns a process and a pipe end without a destructor, so each started child needs exactly one
// finish().
struct Child {
    pid_t pid = -1;
    int err = -1; // its standard error
};

// Takes the arguments by value because argv points into these strings, which must stay alive and
// writable until posix_spawn returns. The parent closes its copy of the write end; otherwise a
// reader would never see the end of the child's output.
Child spawn(std::vector<std::string> args) {
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    c.err = err[0];
    return c;
}

// The controller's address, from its standard error.
std::string listening_address(const Child& c) {
    std::string text;
    const std::string marker = "listening on udp:";
    char b[512];
    while (true) {
        const size_t at = text.find(marker);
        // Waits for the newline as well, since one read may end in the middle of the port number.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
        pollfd p{c.err, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole search; a timeout, an error or the
        // end of output gives an empty address.
        if (::poll(&p, 1, 10'000) <= 0) return "";
        const ssize_t n = ::read(c.err, b, sizeof b);
        if (n <= 0) return "";
        text.append(b, static_cast<size_t>(n));
    }
}

// Closes the pipe only after the child has ended, so its last messages still find a reader.
int finish(const Child& c) {
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.err);
    return status;
}

void BM_ControlAt1kHz(benchmark::State& state) {
    const std::string exe = SELFTUNE_EXE;
    const fs::path out = fs::temp_directory_path() / ("selftune_bench_control_" + std::to_string(::getpid()));
    const std::vector<std::string> set = {"--set", "T0=0.001", "--set", "excitation.steps=200"};
    nlohmann::json timing;
    for (auto _ : state) {
        std::vector<std::string> cargs = {exe, "control", "--io", "udp:127.0.0.1:0", "--duration",
                                          std::to_string(kSeconds), "--out", out.string(), "-q"};
        cargs.insert(cargs.end(), set.begin(), set.end());
        Child control = spawn(cargs);
        const std::string at = listening_address(control);
        // The child may still be running, so it is killed first; waiting for it could otherwise
        // block.
        if (at.empty()) {
            ::kill(control.pid, SIGKILL);
            finish(control);
            state.SkipWithError("the controller did not start");
            return;
        }
        // Runs one second longer than the controller, so that the controller has a partner until
        // its end.
        std::vector<std::string> pargs = {exe, "plant", "--io", "udp:" + at, "--duration",
                                          std::to_string(kSeconds + 1), "-q"};
        pargs.insert(pargs.end(), set.begin(), set.end());
        Child plant = spawn(pargs);
        finish(control);
        finish(plant);
        std::ifstream f(out / "summary.json");
        timing = nlohmann::json::parse(f)["control"]["timing"];
    }
    fs::remove_all(out);
    // A figure that is not an object in the summary gets no counter.
    for (const char* figure : {"wake_up_latency", "compute", "io"})
        for (const char* q : {"median_us", "p99_us", "max_us"})
            if (timing[figure].is_object())
                state.counters[std::string(figure) + "_" + q] = timing[figure][q].get<double>();
    state.counters["missed_deadlines"] = timing["missed_deadlines"].get<double>();
    // The nominal count, 5 s at 1 ms making 5000, not a measured one.
    state.counters["periods"] = kSeconds * 1000;
}
// One iteration already lasts seconds. Real time is used because the work happens in child
// processes, outside this thread's CPU time.
BENCHMARK(BM_ControlAt1kHz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
