// The status of a selftune command is its own: a plug-in that ends the process in any way cannot make an
// unfinished command look like success, and a signal tells in the status what the output folder holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status; // the exit status, or 128 + the signal that ended the command
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A folder of this test's own (ctest runs the tests of a file in parallel processes).
fs::path test_dir(const std::string& name) {
    const fs::path d = fs::path(::testing::TempDir()) / ("selftune_watched_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(d);
    return d;
}

// Runs `env selftune args` through the shell, with `input` on standard input.
Result run(const std::string& env, const std::string& args, const std::string& input = "") {
    const fs::path base = test_dir("io");
    fs::create_directories(base);
    std::ofstream(base / "in") << input;
    const std::string cmd = env + " " + SELFTUNE_EXE + " " + args + " <" + (base / "in").string() + " >" +
                            (base / "out").string() + " 2>" + (base / "err").string();
    const int raw = std::system(cmd.c_str());
    Result r{WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw), slurp(base / "out"), slurp(base / "err")};
    fs::remove_all(base);
    return r;
}

// Every entry under a folder, hidden ones included, with a digest of its content ("<dir>" for a folder).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        m[fs::relative(e.path(), dir).string()] =
            e.is_directory() ? "<dir>" : std::to_string(std::hash<std::string>{}(slurp(e.path())));
    return m;
}

const std::string kFixtures = SELFTUNE_FIXTURES_DIR;

// The watcher's words for a process that a plug-in ended outside any call the host could see.
std::string ended_outside(const std::string& command, const std::string& plugins) {
    return "selftune: " + command +
           ": the process ended with status 0 before selftune's own code finished the command, so it failed; a "
           "plug-in it loaded ended it (" +
           plugins + ")\n";
}

// Each way a plug-in can end the process, in `run`: never status 0, always a message naming the plug-in.
TEST(WatchedRun, APluginEndingTheProcessNeverPassesForSuccess) {
    struct Case {
        const char* fault;
        std::string err; // {b}: the fixture's block name
    };
    const Case cases[] = {
        // Inside a call of the host's, on its thread: the host's exit guard names the call.
        {"exit_at_outputs", "selftune: {b}: the plug-in ended the process during outputs\n"},
        {"exit_in_step_method", "selftune: {b}: the plug-in ended the process during outputs\n"},
        {"exit_at_load", "selftune: {b}: the plug-in ended the process during loading\n"},
        // Where no handler of the process runs or none sees a call: the watching parent tells.
        {"exit_in_thread", ended_outside("run", "{b}")},
        {"underscore_exit_in_exit_handler", ended_outside("run", "{b}")},
        {"underscore_exit_at_outputs", ended_outside("run", "{b}")},
        {"underscore_exit_at_load", ended_outside("run", "{b}")},
    };
    for (const Case& c : cases) {
        const std::string block = std::string("misbehaving_") + c.fault;
        SCOPED_TRACE(block);
        const Result r = run("", "run " + block + " --block-path " + kFixtures, "1 2\n3 4\n");
        std::string err = c.err;
        for (size_t at; (at = err.find("{b}")) != std::string::npos;) err.replace(at, 3, block);
        EXPECT_EQ(r.status, 70);
        EXPECT_EQ(r.err, err);
    }
    // The same plug-in without a fault runs as any block.
    const Result ok = run("", "run misbehaving_none --block-path " + kFixtures, "1 2\n3 4\n");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "1 2\n3 4\n");
}

// A simulation or a sweep keeping its runs whose synthesis block ends the process midway leaves the output
// folder as it was: no temporary file or folder stays behind, the earlier results are untouched.
TEST(WatchedRun, ARunEndedUnderItLeavesTheFolderAsItWas) {
    const std::string blocks = " --set controller.synthesis=ug2_back --block-path " + kFixtures +
                               "/ending --block-path " + fs::path(SELFTUNE_EXE).parent_path().string();
    struct Case {
        std::string command; // before --out
        std::string mode;    // MISBEHAVE
        const char* at;      // MISBEHAVE_AT: once the result files are being written (in each run)
        std::string err;
    };
    const std::string simulate = "simulate --steps 3000 -q --no-plot" + blocks;
    const std::string sweep = "sweep --vary seed=1..6 --steps 500 --keep-runs --jobs 1" + blocks;
    const Case cases[] = {
        {simulate, "exit_in_thread", "2500", ended_outside("simulate", "ug2_back, law_coef")},
        {simulate, "underscore_exit_in_exit_handler", "2500", ended_outside("simulate", "ug2_back, law_coef")},
        {simulate, "underscore_exit_at_outputs", "2500", ended_outside("simulate", "ug2_back, law_coef")},
        {simulate, "exit_at_load", "1", "selftune: ug2_back: the plug-in ended the process during loading\n"},
        {simulate, "underscore_exit_at_load", "1", ended_outside("simulate", "ug2_back")},
        {sweep, "underscore_exit_at_outputs", "300", ended_outside("sweep", "ug2_back, law_coef")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.substr(0, c.command.find(' ')) + " " + c.mode);
        const fs::path dir = test_dir("ended");
        const std::string args = c.command + " --out " + dir.string();
        const Result first = run("", args);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto before = snapshot(dir);
        const Result r = run("MISBEHAVE=" + c.mode + " MISBEHAVE_AT=" + c.at, args);
        EXPECT_EQ(r.status, 70);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(dir), before);
        fs::remove_all(dir);
    }
}

// SIGTERM at each point of a command's publishing: before its files go into place the command stops
// (143) and the folder is as it was; once they are going into place the command finishes (0) and every
// file is new. The signal comes from a preloaded hook at an exact call, sent to the command itself or
// to the process that watches it.
TEST(WatchedRun, SigtermWhilePublishingGivesTheStatusOfWhatTheFolderHolds) {
    struct Case {
        const char* command; // selftune's arguments before --out
        const char* at;      // SIGNAL_AT
        const char* to;      // SIGNAL_TO
        bool finished;
    };
    const Case cases[] = {
        {"simulate --steps 200 -q", "openat_excl:1", "self", false},
        {"simulate --steps 200 -q", "renameat2:1", "self", true},  // moving the earlier result.csv aside
        {"simulate --steps 200 -q", "renameat:3", "self", true},   // the last new file into place
        {"simulate --steps 200 -q", "unlinkat:1", "self", true},   // removing what was moved aside
        {"simulate --steps 200 -q", "renameat2:1", "parent", true},
        {"compare --designs ug2_back,pole2_k_v1 --steps 200", "renameat2:1", "self", true},
        {"sweep --vary estimator.forgetting=0.98,0.99 --steps 200", "renameat2:1", "self", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " at " + c.at + " to " + c.to);
        const fs::path dir = test_dir("signal");
        const std::string args = std::string(c.command) + " --out " + dir.string();
        // An earlier run's files, which the second run, differing in its seed, replaces.
        ASSERT_EQ(run("", args + " --set seed=7").status, 0);
        const auto before = snapshot(dir);
        const Result r = run(std::string("ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=") + kFixtures +
                                 "/fixture_signal_at_call.so SIGNAL_AT=" + c.at + " SIGNAL_TO=" + c.to,
                             args + " --set seed=8");
        const auto after = snapshot(dir);
        EXPECT_EQ(r.status, c.finished ? 0 : 128 + SIGTERM) << r.err;
        if (c.finished) {
            ASSERT_EQ(after.size(), before.size());
            for (const auto& [name, content] : after) {
                if (content == "<dir>") continue;
                EXPECT_NE(content, before.at(name)) << name << " is not new";
            }
        } else {
            EXPECT_EQ(after, before);
        }
        fs::remove_all(dir);
    }
}

// SIGTERM sent to the whole process group (as a shell's `kill -- -PGID`, a job scheduler or timeout(1)
// send it) reaches the command twice, directly and passed on by its watcher: the two copies are one
// request to stop, so the controller still publishes its results rather than giving up as at a second
// signal.
TEST(WatchedRun, ASignalToTheProcessGroupCountsOnce) {
    const fs::path dir = test_dir("group");
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        const std::string out_dir = dir.string();
        ::execl(SELFTUNE_EXE, SELFTUNE_EXE, "control", "--io", "stdio", "--lockstep", "-q", "--out", out_dir.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid); // the child may not have made its group yet
    ::close(in[0]);
    ::close(out[1]);
    // Two periods answered: the controller runs, its signal handlers in place.
    ASSERT_EQ(::write(in[1], "0.1\n0.2\n", 8), 8);
    std::string answers;
    char buf[256];
    while (std::count(answers.begin(), answers.end(), '\n') < 2) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        answers.append(buf, static_cast<size_t>(n));
    }
    ::kill(-pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(in[1]);
    ::close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(fs::exists(dir / "summary.json"));
    EXPECT_TRUE(fs::exists(dir / "result.csv"));
    fs::remove_all(dir);
}

} // namespace
