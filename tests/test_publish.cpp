// The result publisher: temporary files that never follow a link, all result files or none whichever
// operation fails, checked writes, and what SIGINT, SIGTERM and SIGKILL leave in the output folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/mat_file.hpp"
#include "output/publisher.hpp"
#include "output/run_files.hpp"
#include "scenario/scenario.hpp"

namespace {

namespace fs = std::filesystem;
using namespace selftune;
using namespace selftune::sim;

// A folder of this test's own (ctest runs the tests of a file in parallel processes).
fs::path test_dir(const std::string& name) {
    const fs::path d = fs::path(::testing::TempDir()) / ("selftune_publish_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(d);
    return d;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every entry of a folder (hidden ones included): a file's content, a link's target, "<dir>" for a folder.
// No value when the folder does not exist.
using Snapshot = std::optional<std::map<std::string, std::string>>;
Snapshot snapshot(const fs::path& dir) {
    if (!fs::exists(fs::symlink_status(dir))) return std::nullopt;
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink()) m[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) m[name] = "<dir>";
        else m[name] = slurp(e.path());
    }
    return m;
}

std::map<std::string, std::string> visible(const Snapshot& s) {
    std::map<std::string, std::string> m;
    if (s)
        for (const auto& [k, v] : *s)
            if (k[0] != '.') m[k] = v;
    return m;
}

// One run of the built-in scenario through the stages `selftune simulate` runs, the publisher's operations passed to
// `fault`; the PublishError's message when it failed.
std::optional<std::string> simulate(const fs::path& dir, FaultHook fault, const std::string& format = "svg") {
    try {
        PreparedRun r(load_scenario(default_scenario_toml(), "(built-in scenario)",
                                    {"steps=50", "output.dir=" + nlohmann::json(dir.string()).dump(),
                                     "output.plot_format=" + format}),
                      SearchPath{});
        auto out = run_to_files(r, [](long long) {}, std::move(fault));
        sim::publish_run(r, *out);
    } catch (const PublishError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// What stands in the output folder before the run.
struct FolderCase {
    const char* name;
    bool exists;
    std::vector<std::pair<std::string, std::string>> files; // name, content ("-> target" for a link)
    std::vector<std::string> folders;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

void prepare(const fs::path& dir, const FolderCase& c) {
    fs::remove_all(dir);
    if (!c.exists) return;
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) {
        if (content.rfind("-> ", 0) == 0) fs::create_symlink(content.substr(3), dir / name);
        else std::ofstream(dir / name, std::ios::binary) << content;
    }
    for (const std::string& f : c.folders) fs::create_directories(dir / f);
}

class PublishFaults : public ::testing::TestWithParam<FolderCase> {};

// Each filesystem operation of a run fails in turn (ENOSPC); the folder is then exactly as before the
// run, or, where the failed operation was the removal of a file moved aside after the new ones were in
// place, complete.
TEST_P(PublishFaults, AFailureAtAnyOperationLeavesTheFolderAsBeforeOrComplete) {
    const FolderCase& c = GetParam();
    const fs::path dir = test_dir(std::string("faults_") + c.name);
    prepare(dir, c);
    std::vector<std::string> ops;
    ASSERT_EQ(simulate(dir, [&](std::string_view op) {
                  ops.emplace_back(op);
                  return 0;
              }),
              std::nullopt);
    const Snapshot after = snapshot(dir);
    ASSERT_TRUE(after);
    for (const auto& [name, content] : *after) EXPECT_NE(name[0], '.') << name; // nothing hidden left
    EXPECT_TRUE(after->count("result.csv") && after->count("summary.json") && after->count("plot.svg"));
    EXPECT_FALSE(after->count("plot.png")); // an earlier run's plot in another format goes
    ASSERT_GT(ops.size(), 8u);

    for (size_t n = 1; n <= ops.size(); ++n) {
        prepare(dir, c);
        const Snapshot before = snapshot(dir);
        size_t count = 0;
        std::string failed;
        const auto error = simulate(dir, [&](std::string_view op) {
            if (++count != n) return 0;
            failed = op;
            return ENOSPC;
        });
        const Snapshot now = snapshot(dir);
        const std::string at = "operation " + std::to_string(n) + " (" + failed + ")";
        if (error) {
            EXPECT_EQ(now, before) << at << ": " << *error;
            EXPECT_NE(error->find(dir.string()), std::string::npos) << at << ": " << *error;
            EXPECT_NE(error->find(std::strerror(ENOSPC)), std::string::npos) << at << ": " << *error;
            EXPECT_EQ(error->find(".part"), std::string::npos) << at << ": names the temporary file: " << *error;
        } else {
            EXPECT_EQ(failed, "unlink") << at << " failed and the run went on";
            EXPECT_EQ(visible(now), visible(after)) << at;
        }
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PublishFaults,
    ::testing::Values(FolderCase{"missing", false, {}, {}}, FolderCase{"empty", true, {}, {}},
                      // An earlier run's files, a link where the plot goes, a folder under a name to remove.
                      FolderCase{"earlier_run",
                                 true,
                                 {{"result.csv", "old rows\n"},
                                  {"summary.json", "{}\n"},
                                  {"plot.png", "old png"},
                                  {"plot.svg", "-> /nonexistent/selftune-victim.svg"},
                                  {"notes.txt", "the user's own"}},
                                 {"plot.pdf"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Links where the results or their temporary files go are replaced or left alone, never written through.
TEST(PublishLinks, NoLinkInTheFolderIsWrittenThrough) {
    const fs::path base = test_dir("links");
    const fs::path dir = base / "out";
    fs::create_directories(dir);
    std::ofstream(base / "victim") << "precious\n";
    fs::create_symlink(base / "victim", dir / "result.csv.part");      // where a predictable name went
    fs::create_symlink(base / "victim", dir / "result.csv");           // the result's own name
    fs::create_symlink(base / "created-through", dir / "summary.json"); // a dangling link
    ASSERT_EQ(simulate(dir, {}), std::nullopt);
    EXPECT_EQ(slurp(base / "victim"), "precious\n");
    EXPECT_FALSE(fs::exists(base / "created-through"));
    for (const char* name : {"result.csv", "summary.json", "plot.svg"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
    EXPECT_TRUE(fs::is_symlink(dir / "result.csv.part")); // not ours: left as it was
    EXPECT_EQ(slurp(dir / "result.csv").rfind("time,w,y,u", 0), 0u);

    // A folder given as a link to one is followed, once: the results land in the folder it names.
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "linked");
    ASSERT_EQ(simulate(base / "linked", {}), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(base / "linked"));
    EXPECT_TRUE(fs::is_regular_file(base / "real" / "summary.json"));
    fs::remove_all(base);
}

// A library that opens its file by name (matio for result.mat) is given a path to the file the publisher
// created: a link swapped in under the temporary name meanwhile is not written through.
TEST(PublishLinks, AFileOpenedByNameIsTheOneCreated) {
    const fs::path base = test_dir("by_name");
    const fs::path dir = base / "out";
    fs::create_directories(dir);
    std::ofstream(base / "victim") << "precious\n";
    {
        Publisher p(dir);
        OutputFile& f = p.create("result.mat");
        fs::create_symlink(base / "victim", dir / "swap");
        fs::rename(dir / "swap", dir / f.temp_name());
        MatOptions options;
        options.scratch_dir = p.folder_path();
        MatWriter w(p.temp_path(f), {"a"}, options);
        const double row[1] = {1.5};
        w.append(row);
        w.finish({});
        p.finish(f);
    }
    EXPECT_TRUE(slurp(base / "victim") == "precious\n") << "written through the link";
    fs::remove_all(base);
}

// Temporary names: hidden, unpredictable, naming the process that writes them; the mode a new file of
// the user's gets.
TEST(PublishTemporaryFiles, NamesAreUniqueAndTheModeFollowsTheUmask) {
    const fs::path dir = test_dir("names");
    const mode_t saved = ::umask(027);
    {
        Publisher p(dir);
        OutputFile& a = p.create("result.csv");
        OutputFile& b = p.create("result.csv");
        const std::regex pattern("\\.result\\.csv\\.[A-Za-z0-9]{6}\\." + std::to_string(::getpid()) + "@[^/]+\\.part");
        EXPECT_TRUE(std::regex_match(a.temp_name(), pattern)) << a.temp_name();
        EXPECT_NE(a.temp_name(), b.temp_name());
        struct stat st {};
        ASSERT_EQ(::fstat(a.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        p.write(a, "x");
        p.finish(a);
    } // not published: nothing stays, not even the folder it created
    ::umask(saved);
    EXPECT_FALSE(fs::exists(dir));
}

// The leftovers of a run killed outright: removed only when they name this host and a dead process, and
// carry the mark of the publisher that made them; a user's own file of the same shape stays.
TEST(PublishTemporaryFiles, LeftoversOfDeadProcessesOnThisHostAreRemoved) {
    const fs::path dir = test_dir("leftovers");
    fs::create_directories(dir);
    // A process that dies while writing its files, leaving the temporary file it created; the file it
    // wrote last time, under the name it would have been moved aside with.
    int made[2];
    ASSERT_EQ(::pipe(made), 0);
    const pid_t dead = ::fork();
    if (dead == 0) {
        Publisher p(dir);
        OutputFile& f = p.create("result.csv");
        OutputFile& g = p.create("summary.json");
        const std::string names = f.temp_name() + "\n" + g.temp_name() + "\n";
        if (::write(made[1], names.data(), names.size()) < 0) ::_exit(1);
        ::_exit(0); // killed outright: no cleanup
    }
    ::close(made[1]);
    ::waitpid(dead, nullptr, 0);
    std::string names(512, '\0');
    names.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(made[0], names.data(), names.size()))));
    ::close(made[0]);
    const std::string part = names.substr(0, names.find('\n'));
    const std::string written = names.substr(part.size() + 1, names.find('\n', part.size() + 1) - part.size() - 1);
    ASSERT_FALSE(part.empty());
    ASSERT_FALSE(written.empty());
    const pid_t alive = ::fork();
    if (alive == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string self = temp_owner();
    const std::string host = self.substr(self.find('@') + 1);
    auto name = [&](pid_t pid, const std::string& h, const char* suffix) {
        return ".result.csv.Ab12Cd." + std::to_string(pid) + "@" + h + suffix;
    };
    const std::string old = ".summary.json.Xy34Zw." + std::to_string(dead) + "@" + host + ".old";
    fs::rename(dir / written, dir / old);
    const std::vector<std::string> removed = {part, old};
    const std::vector<std::string> kept = {name(alive, host, ".part"), name(dead, "another-host", ".part"),
                                           "result.csv.part", ".notes." + std::to_string(dead) + "@" + host + ".part",
                                           // named as the dead process's, but made by the user
                                           name(dead, host, ".part"), name(dead, host, ".old")};
    for (const auto& n : kept) std::ofstream(dir / n) << "x";
    {
        Publisher p(dir);
        std::vector<std::string> got = p.removed_leftovers();
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = removed;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir / n)) << n;
    ::kill(alive, SIGKILL);
    ::waitpid(alive, nullptr, 0);
    fs::remove_all(dir);
}

// The command as a process: `selftune simulate` with `args`, standard streams to /dev/null.
pid_t start(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SELFTUNE_EXE));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        ::execv(SELFTUNE_EXE, argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits until the run has written into its temporary result file.
bool writing(const fs::path& dir) {
    for (int i = 0; i < 2000; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".part" && e.file_size(ec) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class PublishSignals : public ::testing::TestWithParam<int> {};

// SIGINT and SIGTERM during a long run: the temporary files go, the earlier results stay, and the
// process ends by that signal.
TEST_P(PublishSignals, AStoppedRunLeavesTheFolderAsItWasAndEndsByTheSignal) {
    const int sig = GetParam();
    const fs::path dir = test_dir("signal_" + std::to_string(sig));
    ASSERT_EQ(simulate(dir, {}), std::nullopt);
    const Snapshot before = snapshot(dir);
    const pid_t pid = start({"simulate", "--steps", "10000000", "--out", dir.string(), "-q"});
    ASSERT_TRUE(writing(dir));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(snapshot(dir), before);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, PublishSignals, ::testing::Values(SIGINT, SIGTERM));

// SIGKILL leaves the temporary file; the next run into the folder removes it.
TEST(PublishSignals, TheNextRunRemovesWhatAKilledRunLeft) {
    const fs::path dir = test_dir("killed");
    fs::create_directories(dir);
    const pid_t pid = start({"simulate", "--steps", "10000000", "--out", dir.string(), "-q"});
    ASSERT_TRUE(writing(dir));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(snapshot(dir)->size(), 1u);
    ASSERT_EQ(simulate(dir, {}), std::nullopt);
    const Snapshot after = snapshot(dir);
    EXPECT_EQ(visible(after).size(), after->size()) << "a hidden file stayed";
    fs::remove_all(dir);
}

// A file size limit (ulimit -f), with SIGXFSZ ignored by the caller or not: the run stops with the
// system's reason and publishes nothing, whether result.csv or result.mat (which matio writes, not
// reporting every failed write) reaches the limit.
TEST(PublishWrites, AFileSizeLimitStopsTheRunAndPublishesNothing) {
    struct Case {
        const char* trap;
        const char* args;
        const char* blocks; // ulimit -f
        std::string message;
    };
    const Case cases[] = {
        {"trap '' XFSZ; ", "--steps 50000", "100", "cannot write {dir}/result.csv: " + std::string(std::strerror(EFBIG))},
        {"", "--steps 50000", "100", "cannot write {dir}/result.csv: " + std::string(std::strerror(EFBIG))},
        {"", "--steps 5000 --set output.csv=false --set output.mat=true", "16", "{dir}/result.mat: "},
    };
    for (const Case& c : cases) {
        const fs::path dir = test_dir("ulimit");
        ASSERT_EQ(simulate(dir, {}), std::nullopt);
        const Snapshot before = snapshot(dir);
        const fs::path err = dir.string() + ".err";
        const std::string cmd = std::string("(") + c.trap + "ulimit -f " + c.blocks + "; " + SELFTUNE_EXE + " simulate " +
                                c.args + " -q --out " + dir.string() + ") 2>" + err.string();
        const int raw = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << c.args << ": " << raw;
        std::string message = c.message;
        message.replace(message.find("{dir}"), 5, dir.string());
        EXPECT_EQ(slurp(err).rfind("selftune: simulate: " + message, 0), 0u) << c.args << ": " << slurp(err);
        EXPECT_EQ(snapshot(dir), before) << c.args;
        fs::remove_all(dir);
        fs::remove(err);
    }
}

} // namespace
