// Plots drawn in processes of their own so that many runs publish at once: the same bytes as a plot drawn
// in the process itself, the same refusal when a write fails, and a sweep's kept runs on many threads equal
// to the same runs kept one at a time and to each run made alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/run_files.hpp"
#include "scenario/scenario.hpp"

namespace {

namespace fs = std::filesystem;
using namespace selftune;
using namespace selftune::sim;

fs::path test_dir(const std::string& name) {
    const fs::path d = fs::path(::testing::TempDir()) / ("selftune_plot_process_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(d);
    return d;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every entry under a folder, hidden ones included: a file's content, "<dir>" for a folder.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> m;
    if (!fs::exists(dir)) return m;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        m[fs::relative(it->path(), dir).string()] = it->is_directory() ? "<dir>" : slurp(it->path());
    return m;
}

SearchPath plugins() {
    SearchPath p;
    p.dirs = {fs::path(SELFTUNE_EXE).parent_path().string()};
    return p;
}

// One run of the built-in scenario published as `selftune simulate` does, its plot drawn at `place`; the
// PublishError's message when it failed.
std::optional<std::string> publish(const fs::path& dir, PlotPlace place, const std::vector<std::string>& extra = {},
                                   FaultHook fault = {}) {
    std::vector<std::string> o = {"steps=120", "output.dir=" + nlohmann::json(dir.string()).dump()};
    o.insert(o.end(), extra.begin(), extra.end());
    try {
        PreparedRun r(load_scenario(default_scenario_toml(), "(built-in scenario)", o), plugins());
        auto out = run_to_files(r, [](long long) {}, std::move(fault));
        out->plot_place = place;
        publish_run(r, *out);
    } catch (const PublishError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The first plot of a process is drawn in it whatever the place asked; every later one drawn apart is drawn
// by a child process.
void draw_one_here() {
    static const bool once = [] {
        const fs::path dir = test_dir("first");
        EXPECT_EQ(publish(dir, PlotPlace::Here), std::nullopt);
        fs::remove_all(dir);
        return true;
    }();
    (void)once;
}

TEST(PlotProcess, APlotDrawnApartIsTheSameFile) {
    draw_one_here();
    // Besides the built-in loop, a set point with a panel of its own (e) and a plot of fewer columns than
    // steps (min/max envelopes).
    const std::vector<std::vector<std::string>> cases = {
        {}, {"setpoint.kind=\"ramp\""}, {"seed=3", "output.plot_points=40"}};
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.empty() ? "built-in" : extra[0]);
        const fs::path dir = test_dir("same");
        ASSERT_EQ(publish(dir, PlotPlace::Here, extra), std::nullopt);
        const auto here = tree(dir);
        fs::remove_all(dir);
        ASSERT_EQ(publish(dir, PlotPlace::Apart, extra), std::nullopt);
        const auto apart = tree(dir);
        ASSERT_TRUE(here.count("plot.svg"));
        EXPECT_GT(here.at("plot.svg").size(), 1000u);
        EXPECT_TRUE(here == apart) << "the files differ";
        fs::remove_all(dir);
    }
}

// A write of the plot that fails in the child refuses the run as the same failure in this process does,
// naming the plot and the system's reason, and leaves nothing in the folder.
TEST(PlotProcess, AFailedWriteApartIsReportedAsHere) {
    draw_one_here();
    for (const int err : {ENOSPC, EFBIG}) {
        SCOPED_TRACE(err);
        std::optional<std::string> messages[2];
        for (const PlotPlace place : {PlotPlace::Here, PlotPlace::Apart}) {
            const fs::path dir = test_dir("fails");
            // Without result.csv the plot's are the run's first writes.
            const auto error = publish(dir, place, {"output.csv=false"},
                                       [err](std::string_view op) { return op == "write" ? err : 0; });
            EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{}));
            messages[place == PlotPlace::Apart] = error;
            fs::remove_all(dir);
        }
        ASSERT_TRUE(messages[0]);
        EXPECT_EQ(*messages[0], "cannot write " + (test_dir("fails") / "plot.svg").string() + ": " + std::strerror(err));
        EXPECT_EQ(messages[1], messages[0]);
    }
}

int run_selftune(const std::string& args) {
    const int raw = std::system((std::string(SELFTUNE_EXE) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A sweep keeping its runs on many threads, their plots drawn at once, writes every file as the same sweep
// on one thread does, and each run's files are those of `selftune simulate` making that run alone.
TEST(PlotProcess, KeptRunsOnManyThreadsEqualOneAtATimeAndAlone) {
    const fs::path base = test_dir("kept");
    const fs::path dir = base / "out";
    const std::string sweep = "sweep --steps 150 --vary seed=1..4 --vary controller.synthesis=pole2_m_v1,ug2_back "
                              "--keep-runs -q --out " + dir.string();
    std::map<std::string, std::map<std::string, std::string>> trees;
    for (const char* jobs : {"-j1", "-j4"}) {
        ASSERT_EQ(run_selftune(sweep + " " + jobs), 0) << jobs;
        trees[jobs] = tree(dir);
        fs::remove_all(dir);
    }
    ASSERT_TRUE(trees["-j1"].count("runs/0007/plot.svg"));
    EXPECT_TRUE(trees["-j4"] == trees["-j1"]) << "the sweep on four threads wrote other files";
    // Run 5: seed 3, ug2_back.
    ASSERT_EQ(run_selftune("simulate --steps 150 -q --set seed=3 --set controller.synthesis=ug2_back --out " +
                           (dir / "runs" / "0005").string()),
              0);
    for (const char* name : {"result.csv", "summary.json", "plot.svg"})
        EXPECT_EQ(slurp(dir / "runs" / "0005" / name), trees["-j4"].at(std::string("runs/0005/") + name)) << name;
    fs::remove_all(base);
}

// SIGINT sent to the sweep's process group (Ctrl-C) while its runs' plots are being drawn, the drawing
// processes included: the sweep stops by that signal and leaves its folder as the earlier sweep left it.
TEST(PlotProcess, AnInterruptedSweepLeavesNoKeptRun) {
    const fs::path base = test_dir("interrupted");
    const fs::path dir = base / "out";
    const std::string options = " --steps 300 --keep-runs -j3 -q --out " + dir.string();
    ASSERT_EQ(run_selftune("sweep --vary seed=1..2" + options), 0);
    const auto before = tree(dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        const std::string command = std::string("exec ") + SELFTUNE_EXE + " sweep --vary seed=1..400" + options;
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Stopped once several runs have published into the sweep's temporary folder of runs (the plots take
    // most of a kept run's time, so their processes are drawing then).
    auto kept_so_far = [&] {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().rfind(".runs.", 0) == 0)
                for (const auto& run : fs::directory_iterator(e.path(), ec)) n += fs::exists(run.path() / "plot.svg");
        return n;
    };
    int status = 0;
    while (kept_so_far() < 6 && ::waitpid(pid, &status, WNOHANG) == 0) ::usleep(2000);
    ::kill(-pid, SIGINT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(tree(dir) == before) << "the folder changed";
    fs::remove_all(base);
}

} // namespace
