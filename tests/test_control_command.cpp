// `selftune control` and `selftune plant` as processes: lockstep over UDP reproduces simulate bit for bit; a
// recorded y replayed over standard input and a pseudo-terminal gives the recorded u; a dropped stream, a
// NaN design and SIGTERM each leave the actuator a finite, safe value and the results published. Loopback
// only; every wait is bounded, and a child still running at its bound is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link.hpp"
#include "loop/plant_side.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "scenario/scenario.hpp"
#include "wire.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace selftune::control;
using nlohmann::json;

namespace {

// No child of a test runs longer than this; one that does is killed and the test fails.
constexpr int kChildLimitMs = 60'000;

fs::path scratch(const std::string& name) {
    const fs::path p = fs::path(::testing::TempDir()) / ("selftune_control_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A selftune process with pipes to its standard input, output and error.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        args.insert(args.begin(), SELFTUNE_EXE);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        start_ = std::chrono::steady_clock::now();
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_in(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void close_out() {
        ::close(out_);
        out_ = -1;
    }
    void close_in() {
        ::close(in_);
        in_ = -1;
    }
    // The next line of standard output (without its newline); false at its end or at the time limit.
    bool read_line(std::string& line) {
        while (true) {
            const size_t nl = out_buf_.find('\n');
            if (nl != std::string::npos) {
                line = out_buf_.substr(0, nl);
                out_buf_.erase(0, nl + 1);
                return true;
            }
            if (!pump(out_, out_buf_)) return false;
        }
    }
    // Reads standard error until it holds `text`; the part read so far is in err().
    bool wait_for_err(const std::string& text) {
        while (err_buf_.find(text) == std::string::npos)
            if (!pump(err_, err_buf_)) return false;
        return true;
    }
    const std::string& err() const { return err_buf_; }
    // Signals the process that runs the command: the child that selftune starts and watches, where /proc
    // shows one, so that the signal is pending at once rather than passed on by the watcher a little later.
    void signal(int sig) {
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        pid_t child = 0;
        ::kill(children >> child ? child : pid_, sig);
    }
    // Waits for the end, reading the rest of both streams; the raw wait status.
    int wait() {
        if (in_ >= 0) close_in();
        while (pump(out_, out_buf_) || pump(err_, err_buf_)) {
        }
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (left_ms() <= 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                ADD_FAILURE() << "selftune did not end in time; killed";
                break;
            }
            ::poll(nullptr, 0, 10);
        }
        reaped_ = true;
        return status;
    }
    std::string rest_of_out() const { return out_buf_; }

private:
    int left_ms() const {
        using namespace std::chrono;
        return kChildLimitMs - static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
    }
    // Reads what one stream has (waiting up to the time limit); false at its end.
    bool pump(int fd, std::string& buf) {
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int left = left_ms();
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        char b[4096];
        const ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) return false;
        buf.append(b, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::string out_buf_, err_buf_;
    std::chrono::steady_clock::time_point start_;
};

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The address `selftune control` says it listens on.
std::string listening_address(Child& c) {
    const std::string marker = "listening on udp:";
    if (!c.wait_for_err(marker)) return "";
    while (c.err().find('\n', c.err().find(marker)) == std::string::npos)
        if (!c.wait_for_err(c.err() + "\n")) break;
    const size_t at = c.err().find(marker) + marker.size();
    return c.err().substr(at, c.err().find('\n', at) - at);
}

// result.csv as columns by name.
std::map<std::string, std::vector<std::string>> columns(const fs::path& csv) {
    std::ifstream f(csv);
    std::string line;
    std::getline(f, line);
    std::vector<std::string> names;
    std::stringstream hs(line);
    for (std::string n; std::getline(hs, n, ',');) names.push_back(n);
    std::map<std::string, std::vector<std::string>> cols;
    while (std::getline(f, line)) {
        std::stringstream ls(line);
        std::string cell;
        for (size_t i = 0; i < names.size(); ++i) {
            if (!std::getline(ls, cell, ',')) cell.clear();
            cols[names[i]].push_back(cell);
        }
    }
    return cols;
}

Child simulate(const std::string& scenario, const fs::path& out, const std::vector<std::string>& set) {
    std::vector<std::string> args = {"simulate"};
    if (!scenario.empty()) args.push_back(scenario);
    for (const std::string& s : set) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {"--out", out.string(), "--no-plot", "-q"});
    return Child(args);
}

std::vector<std::string> control_args(const std::string& command, const std::string& scenario, const std::string& io,
                                      const std::vector<std::string>& set, const fs::path& out = {}) {
    std::vector<std::string> args = {command};
    if (!scenario.empty()) args.push_back(scenario);
    args.insert(args.end(), {"--io", io});
    for (const std::string& s : set) args.insert(args.end(), {"--set", s});
    if (!out.empty()) args.insert(args.end(), {"--out", out.string()});
    return args;
}

// Controller and plant in lockstep over loopback UDP; the controller's exit status.
int run_lockstep(const std::string& scenario, const std::vector<std::string>& set, const fs::path& out) {
    std::vector<std::string> cargs = control_args("control", scenario, "udp:127.0.0.1:0", set, out);
    cargs.insert(cargs.end(), {"--lockstep", "-q"});
    Child control(cargs);
    const std::string at = listening_address(control);
    if (at.empty()) {
        ADD_FAILURE() << control.err();
        return -1;
    }
    std::vector<std::string> pargs = control_args("plant", scenario, "udp:" + at, set);
    pargs.insert(pargs.end(), {"--lockstep", "-q"});
    Child plant(pargs);
    EXPECT_EQ(exit_code(plant.wait()), 0) << plant.err();
    const int status = exit_code(control.wait());
    if (status != 0 && status != 3) ADD_FAILURE() << control.err();
    return status;
}

const std::string kExamples = SELFTUNE_EXAMPLES_DIR;

// Scenarios of different loops: the built-in one, a Ziegler-Nichols loop, a load disturbance with noise, a
// process whose gain changes, a third-order loop.
const std::vector<std::pair<std::string, std::vector<std::string>>> kLoops = {
    {"", {"steps=300"}},
    {kExamples + "/ziegler_nichols.toml", {"steps=200"}},
    {kExamples + "/load_disturbance.toml", {"steps=300"}},
    {kExamples + "/gain_change.toml", {}},
    {kExamples + "/third_order.toml", {"steps=200"}},
};

} // namespace

TEST(ControlLockstep, OverUdpEqualsSimulateBitForBit) {
    for (const auto& [scenario, set] : kLoops) {
        SCOPED_TRACE(scenario.empty() ? "built-in" : scenario);
        const fs::path dir = scratch("lockstep");
        Child sim = simulate(scenario, dir / "sim", set);
        ASSERT_EQ(exit_code(sim.wait()), 0) << sim.err();

        ASSERT_EQ(run_lockstep(scenario, set, dir / "ctl"), 0);

        auto want = columns(dir / "sim" / "result.csv");
        auto got = columns(dir / "ctl" / "result.csv");
        ASSERT_FALSE(got.empty());
        // Every column the controller writes is simulate's, text for text (the shortest text that reads
        // back as the double: equal text, equal bits); only the true model's columns are simulate's alone.
        for (const auto& [name, cells] : got) {
            ASSERT_TRUE(want.count(name)) << name;
            EXPECT_EQ(cells, want[name]) << name;
        }
        EXPECT_EQ(got.size() + (want.size() - got.size()), want.size());
        EXPECT_GE(got.count("u") + got.count("y") + got.count("time"), 3u);
        const json summary = json::parse(slurp(dir / "ctl" / "summary.json"));
        const json sim_summary = json::parse(slurp(dir / "sim" / "summary.json"));
        EXPECT_EQ(summary["metrics"]["IAE"], sim_summary["metrics"]["IAE"]);
        EXPECT_EQ(summary["control"]["safety"]["faults"], 0);
        fs::remove_all(dir);
    }
}

// A recorded run's y, fed back one line or one frame at a time, gives its u.
TEST(ControlLockstep, RecordedMeasurementsReplayedGiveTheRecordedU) {
    const fs::path dir = scratch("replay");
    const std::vector<std::string> set = {"steps=150"};
    Child sim = simulate("", dir / "sim", set);
    ASSERT_EQ(exit_code(sim.wait()), 0) << sim.err();
    auto rec = columns(dir / "sim" / "result.csv");
    const std::vector<std::string>& ys = rec["y"];
    const std::vector<std::string>& us = rec["u"];
    ASSERT_EQ(ys.size(), 150u);

    {
        std::vector<std::string> args = control_args("control", "", "stdio", set, dir / "stdio");
        args.insert(args.end(), {"--lockstep", "-q"});
        Child c(args);
        // All the lines at once, as a file piped in arrives: each one is answered, in order.
        std::string all;
        for (const std::string& y : ys) all += y + "\n";
        c.write_in(all);
        for (size_t k = 0; k < ys.size(); ++k) {
            std::string line;
            ASSERT_TRUE(c.read_line(line)) << "no answer to line " << k << ": " << c.err();
            ASSERT_EQ(std::strtod(line.c_str(), nullptr), std::strtod(us[k].c_str(), nullptr)) << "line " << k;
        }
        EXPECT_EQ(exit_code(c.wait()), 0) << c.err();
    }
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            std::printf("skipped: no pseudo-terminal (%s)\n", std::strerror(errno));
            GTEST_SKIP();
        }
        const std::string slave = ptsname(master);
        std::vector<std::string> args = control_args("control", "", "serial:" + slave + ":115200", set, dir / "serial");
        args.insert(args.end(), {"--lockstep", "-q"});
        Child c(args);
        // Until the controller has put the line in raw mode the terminal would echo our frames.
        ASSERT_TRUE(c.wait_for_err("listening on serial:")) << c.err();
        FrameDecoder d;
        Packet answer;
        bool ended = false;
        for (size_t k = 0; k < ys.size(); ++k) {
            Packet y;
            y.kind = PacketKind::Measurement;
            y.sequence = k;
            y.count = 1;
            y.values[0] = std::strtod(ys[k].c_str(), nullptr);
            std::uint8_t frame[kMaxFrame];
            const size_t n = encode_frame(y, frame);
            ASSERT_EQ(::write(master, frame, n), static_cast<ssize_t>(n));
            bool got = false;
            while (!got) {
                pollfd p{master, POLLIN, 0};
                ASSERT_GT(::poll(&p, 1, 10'000), 0) << "no answer to frame " << k << ": " << c.err();
                std::uint8_t buf[256];
                const ssize_t r = ::read(master, buf, sizeof buf);
                ASSERT_GT(r, 0);
                for (ssize_t i = 0; i < r; ++i)
                    if (d.feed(buf[i])) {
                        if (d.packet().flags & kFlagEnd) {
                            // After the last period: the safe value, as the controller's last packet.
                            ASSERT_EQ(k, ys.size() - 1);
                            EXPECT_EQ(d.packet().values[0], 0.0);
                            ended = true;
                            continue;
                        }
                        ASSERT_FALSE(got) << "two answers to frame " << k;
                        got = true;
                        answer = d.packet();
                    }
            }
            ASSERT_EQ(answer.kind, PacketKind::Actuation);
            ASSERT_EQ(answer.sequence, k);
            ASSERT_EQ(answer.values[0], std::strtod(us[k].c_str(), nullptr)) << "frame " << k;
        }
        for (int tries = 0; tries < 100 && !ended; ++tries) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[256];
            const ssize_t r = ::read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < r; ++i)
                if (d.feed(buf[i]) && (d.packet().flags & kFlagEnd)) ended = d.packet().values[0] == 0.0;
        }
        EXPECT_TRUE(ended) << "no safe value as the last packet";
        EXPECT_EQ(exit_code(c.wait()), 0) << c.err();
        ::close(master);
    }
    fs::remove_all(dir);
}

// A design that is not finite, whatever the safe action: every u written is finite, the fault is logged with
// its cause and the run ends with status 3.
TEST(ControlSafety, ANanDesignNeverReachesTheWire) {
    // A frozen estimate of zeros makes every design singular; the law's NaN is not held.
    const std::vector<std::string> base = {"estimator.frozen=true", "excitation.steps=0", "actuator.hold_nonfinite=false",
                                           "steps=40", "safety.safe_u=0.5"};
    for (const char* action : {"hold", "ramp", "frozen"}) {
        SCOPED_TRACE(action);
        const fs::path dir = scratch(std::string("nan_") + action);
        std::vector<std::string> set = base;
        set.push_back(std::string("safety.action=") + action);
        std::vector<std::string> args = control_args("control", "", "stdio", set, dir);
        args.insert(args.end(), {"--lockstep", "-q"});
        Child c(args);
        std::vector<double> us;
        for (int k = 0; k < 40; ++k) {
            c.write_in("0.1\n");
            std::string line;
            ASSERT_TRUE(c.read_line(line)) << c.err();
            us.push_back(std::strtod(line.c_str(), nullptr));
        }
        EXPECT_EQ(exit_code(c.wait()), 3) << c.err();
        std::string line;
        while (c.read_line(line)) us.push_back(std::strtod(line.c_str(), nullptr));
        for (size_t k = 0; k < us.size(); ++k) EXPECT_TRUE(std::isfinite(us[k])) << "u " << k;
        EXPECT_EQ(us.back(), 0.5); // the safe value, written on exit
        EXPECT_NE(c.err().find("nonfinite_design"), std::string::npos) << c.err();
        const json s = json::parse(slurp(dir / "summary.json"));
        ASSERT_GE(s["control"]["safety"]["transitions"].size(), 1u);
        EXPECT_EQ(s["control"]["safety"]["transitions"][0]["cause"], "nonfinite_design");
        EXPECT_EQ(s["control"]["safety"]["transitions"][0]["period"], 0);
        fs::remove_all(dir);
    }
}

// The plant (here, the scenario's process run by the test) stops sending after 100 periods but goes on
// taking u: the supervisor latches the stale measurement within watchdog_periods + 1 periods, the output
// follows the safe action, and y stays bounded to the end.
TEST(ControlSafety, ADroppedStreamTriggersTheFallbackAndThePlantStaysBounded) {
    struct Case {
        const char* action;
        bool settles_at_safe_u;
    };
    for (const Case& tc : {Case{"hold", false}, Case{"ramp", true}}) {
        SCOPED_TRACE(tc.action);
        const fs::path dir = scratch(std::string("dropped_") + tc.action);
        const std::vector<std::string> set = {"T0=0.02", "steps=180", "safety.watchdog_periods=4",
                                              std::string("safety.action=") + tc.action, "safety.safe_u=0.2",
                                              "safety.ramp_rate=5"};
        Child c(control_args("control", "", "udp:127.0.0.1:0", set, dir));
        const std::string at = listening_address(c);
        ASSERT_FALSE(at.empty()) << c.err();
        const selftune::sim::Scenario s = selftune::sim::load_scenario(selftune::sim::default_scenario_toml(), "test", set);
        selftune::sim::PlantSide plant(s, 2);
        auto link = open_udp(parse_link_address("udp:" + at), PacketKind::Actuation, true);
        const long long last_sent = 99;
        long long fault_at = -1;
        double held = NAN, max_abs_y = 0.0;
        std::vector<double> after;
        for (long long k = 0;; ++k) {
            const double y = plant.measure();
            max_abs_y = std::max(max_abs_y, std::fabs(y));
            if (k <= last_sent) {
                Packet p;
                p.kind = PacketKind::Measurement;
                p.sequence = static_cast<std::uint64_t>(k);
                p.count = 1;
                p.values[0] = y;
                link->send(p);
            }
            Packet u;
            if (!link->wait(u, 2000)) break; // the controller has ended
            ASSERT_TRUE(std::isfinite(u.values[0]));
            if (fault_at < 0 && (u.flags & kFlagSafe)) {
                fault_at = static_cast<long long>(u.sequence);
                held = after.empty() ? NAN : after.back();
            }
            after.push_back(u.values[0]);
            plant.apply(u.values[0]);
            if (u.flags & kFlagEnd) break;
        }
        EXPECT_EQ(exit_code(c.wait()), 3) << c.err(); // the fault is still latched at the end
        ASSERT_GE(fault_at, 0) << "no safe output";
        // The watchdog counts the controller's periods: those after the last measurement.
        const json summary = json::parse(slurp(dir / "summary.json"));
        const json& tr = summary["control"]["safety"]["transitions"];
        ASSERT_EQ(tr.size(), 1u);
        EXPECT_EQ(tr[0]["cause"], "stale_measurement");
        const long long last = summary["control"]["last_measurement_period"];
        EXPECT_EQ(tr[0]["period"].get<long long>(), last + 4 + 1);
        EXPECT_EQ(tr[0]["period"].get<long long>(), fault_at);
        EXPECT_LT(max_abs_y, 3.5) << "the plant ran away"; // |u| <= 3 into a process of gain 1
        if (tc.settles_at_safe_u) EXPECT_EQ(after[after.size() - 2], 0.2);
        else EXPECT_EQ(after[after.size() - 2], held);
        EXPECT_EQ(after.back(), 0.2); // the safe value on exit
        fs::remove_all(dir);
    }
}

TEST(ControlSafety, SigtermMidRunWritesTheSafeOutputAndPublishes) {
    const fs::path dir = scratch("sigterm");
    Child c(control_args("control", "", "stdio", {"T0=0.01", "steps=100000", "safety.safe_u=-0.75"}, dir));
    std::string line;
    for (int k = 0; k < 30; ++k) {
        c.write_in("0.1\n");
        ASSERT_TRUE(c.read_line(line)) << c.err();
    }
    c.signal(SIGTERM);
    const int status = c.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << " " << c.err();
    std::string last;
    while (c.read_line(line)) last = line;
    EXPECT_EQ(std::strtod(last.c_str(), nullptr), -0.75) << "last u written: '" << last << "'";
    ASSERT_TRUE(fs::exists(dir / "result.csv"));
    ASSERT_TRUE(fs::exists(dir / "summary.json"));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    const json s = json::parse(slurp(dir / "summary.json"));
    EXPECT_GE(s["control"]["periods"].get<long long>(), 30);
    EXPECT_EQ(columns(dir / "result.csv")["u"].size(), s["control"]["periods"].get<size_t>());
    fs::remove_all(dir);
}

// A measurement out of range latches a fault that outlives its cause; a measurement flagged reset clears it,
// and so does SIGUSR1. The answers say which state each period was in.
TEST(ControlSafety, AFaultLatchesUntilAReset) {
    const fs::path dir = scratch("reset");
    std::vector<std::string> args =
        control_args("control", "", "udp:127.0.0.1:0", {"safety.y_max=2", "excitation.steps=3", "steps=100"}, dir);
    args.insert(args.end(), {"--lockstep", "-q"});
    Child c(args);
    const std::string at = listening_address(c);
    ASSERT_FALSE(at.empty()) << c.err();
    auto link = open_udp(parse_link_address("udp:" + at), PacketKind::Actuation, true);
    std::uint64_t seq = 0;
    // Sends y, returns whether the answer carried the safe flag.
    auto period = [&](double y, std::uint16_t flags = 0) {
        Packet p;
        p.kind = PacketKind::Measurement;
        p.sequence = seq++;
        p.flags = flags;
        p.count = 1;
        p.values[0] = y;
        EXPECT_TRUE(link->send(p));
        Packet u;
        EXPECT_TRUE(link->wait(u, 10'000)) << c.err();
        EXPECT_EQ(u.sequence, p.sequence);
        return (u.flags & kFlagSafe) != 0;
    };
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(period(0.1));
    EXPECT_TRUE(period(5.0));
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(period(0.1)) << "cleared without a reset";
    EXPECT_FALSE(period(0.1, kFlagReset));
    EXPECT_FALSE(period(0.1));
    EXPECT_TRUE(period(5.0));
    EXPECT_TRUE(period(0.1));
    c.signal(SIGUSR1); // pending before the next measurement arrives, so that period sees it
    EXPECT_FALSE(period(0.1));
    c.signal(SIGTERM);
    c.wait();
    const json s = json::parse(slurp(dir / "summary.json"));
    std::vector<std::string> events;
    for (const json& t : s["control"]["safety"]["transitions"]) events.push_back(t["event"].get<std::string>());
    EXPECT_EQ(events, (std::vector<std::string>{"fault", "cleared", "fault", "cleared"}));
    EXPECT_EQ(s["control"]["safety"]["transitions"][0]["cause"], "measurement_range");
    EXPECT_EQ(s["control"]["safety"]["transitions"][0]["period"], 5);
    fs::remove_all(dir);
}

// A loop that is unstable inside the divergence bounds (a frozen Ziegler-Nichols PI with the trapezoidal
// integral, no limits): simulated, its output grows without end; against the plant the instability evidence
// latches a fault and the held u keeps the plant's output bounded.
TEST(ControlSafety, InstabilityEvidenceHoldsTheOutput) {
    const fs::path dir = scratch("unstable");
    const std::vector<std::string> set = {"excitation.steps=0",       "estimator.theta0=\"true\"",
                                          "estimator.frozen=true",    "controller.synthesis=\"ug2_integ\"",
                                          "controller.tuning={}",     "actuator.umin=-inf",
                                          "actuator.umax=inf",        "verdict.y_max=inf",
                                          "verdict.u_max=inf",        "steps=300"};
    Child sim = simulate("", dir / "sim", set);
    ASSERT_EQ(exit_code(sim.wait()), 3) << sim.err();
    ASSERT_EQ(run_lockstep("", set, dir / "ctl"), 3);
    const json s = json::parse(slurp(dir / "ctl" / "summary.json"));
    const json& tr = s["control"]["safety"]["transitions"];
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr[0]["cause"], "instability");
    const long long at = tr[0]["period"];
    auto abs_of = [](const fs::path& csv, const std::string& name) {
        std::vector<double> v;
        auto cols = columns(csv);
        for (const std::string& c : cols[name]) v.push_back(std::fabs(std::strtod(c.c_str(), nullptr)));
        return v;
    };
    const std::vector<double> ctl = abs_of(dir / "ctl" / "result.csv", "y"), u = abs_of(dir / "ctl" / "result.csv", "u"),
                              simulated = abs_of(dir / "sim" / "result.csv", "y");
    ASSERT_EQ(ctl.size(), 300u);
    // The evidence is judged at the end of each window of the envelope (30 steps here); in lockstep the
    // supervisor has it the period after. From then on u holds, and the process (of gain 1) settles at it.
    EXPECT_EQ(at % 30, 0) << at;
    ASSERT_LT(at, 150);
    for (size_t k = static_cast<size_t>(at); k < 300; ++k) ASSERT_EQ(u[k], u[static_cast<size_t>(at)]) << k;
    // Within the measurement noise.
    EXPECT_NEAR(ctl.back(), u[static_cast<size_t>(at)], 0.05 * std::max(1.0, u[static_cast<size_t>(at)]))
        << "the plant did not settle at the held u";
    EXPECT_GT(simulated.back(), 100 * *std::max_element(ctl.begin(), ctl.end())) << "the loop was not unstable to begin with";
    fs::remove_all(dir);
}

// Whoever reads the controller's output goes away: the lines that cannot go are counted, and the run still
// ends with its results published.
TEST(ControlSafety, AReaderThatGoesAwayDoesNotEndTheRun) {
    const fs::path dir = scratch("epipe");
    std::vector<std::string> args = control_args("control", "", "stdio", {"steps=50"}, dir);
    args.insert(args.end(), {"--lockstep", "-q"});
    Child c(args);
    std::string line;
    for (int k = 0; k < 5; ++k) {
        c.write_in("0.1\n");
        ASSERT_TRUE(c.read_line(line)) << c.err();
    }
    c.close_out();
    for (int k = 5; k < 20; ++k) c.write_in("0.1\n");
    EXPECT_EQ(exit_code(c.wait()), 0) << c.err();
    const json s = json::parse(slurp(dir / "summary.json"));
    EXPECT_EQ(s["control"]["periods"], 20);
    EXPECT_GE(s["control"]["link"]["send_failures"].get<long long>(), 15);
    fs::remove_all(dir);
}

// A period far shorter than one pass of the loop takes misses every deadline: with on_miss = "stop" the run
// stops at the max_misses-th, writes the safe output and publishes; with "skip" it skips them and goes on to
// its last period.
TEST(ControlSafety, MissedDeadlinesStopOrAreSkipped) {
    for (const char* policy : {"stop", "skip"}) {
        SCOPED_TRACE(policy);
        const fs::path dir = scratch(std::string("misses_") + policy);
        const bool stop = std::string(policy) == "stop";
        // T0 = 1 µs: no pass of estimator, design and law through the host fits in it.
        Child c(control_args("control", "", "stdio",
                             {"T0=1e-6", "steps=200", std::string("safety.on_miss=") + policy, "safety.max_misses=3",
                              "safety.watchdog_periods=1000000", "safety.safe_u=0.25"},
                             dir));
        c.write_in("0.1\n");
        // Standard input stays open (its end would end the run): the run ends by itself.
        std::string line, last;
        while (c.read_line(line)) last = line;
        const int status = c.wait();
        EXPECT_TRUE(WIFEXITED(status)) << c.err();
        EXPECT_EQ(std::strtod(last.c_str(), nullptr), 0.25);
        const json s = json::parse(slurp(dir / "summary.json"));
        const json& t = s["control"]["timing"];
        EXPECT_EQ(t["stopped_by_misses"], stop);
        if (stop) {
            EXPECT_EQ(t["missed_deadlines"], 3);
            EXPECT_EQ(s["control"]["periods"], 3);
        } else {
            EXPECT_GE(t["missed_deadlines"].get<long long>(), 3);
            EXPECT_GT(t["periods_skipped"].get<long long>(), 0);
        }
        fs::remove_all(dir);
    }
}
