// The host contract, through real plug-ins: loading and its failures, what a misbehaving plug-in declares,
// the call order, parameter counts and checks, sample times, restart, tunable parameters, refused ports,
// a pending error, the command-line call.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "block.hpp"
#include "selftune/sfunction.h"
#include "sizing_faults.hpp"

using namespace selftune;

namespace {

// Runs `f` and returns the HostError's message, or "" when nothing was thrown.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const HostError& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string exe_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

TEST(Loader, EachFailureHasItsOwnMessage) {
    const std::string none = error_of([] { Block b("no_such_block", {}); });
    EXPECT_TRUE(contains(none, "no such block: 'no_such_block'")) << none;

    const SearchPath fixtures{{SELFTUNE_FIXTURES_DIR}};
    const std::string text = error_of([&] { Block b("fixture_not_a_library", {}, fixtures); });
    EXPECT_TRUE(contains(text, "is not a loadable plug-in")) << text;

    const std::string entry = error_of([&] { Block b("fixture_no_entry", {}, fixtures); });
    EXPECT_TRUE(contains(entry, "has no mexFunction entry point")) << entry;

    const std::string impostor = error_of([&] { Block b("fixture_impostor", {}, fixtures); });
    EXPECT_TRUE(contains(impostor, "was loaded as 'fixture_impostor' but the block it holds is 'ug2_back'"))
        << impostor;

    for (const char* bad : {"../bin/ug2_back", "ug2_back.so", "", "a b"}) {
        const std::string msg = error_of([&] { Block b(bad, {}); });
        EXPECT_TRUE(contains(msg, "is not a block name")) << bad << ": " << msg;
    }
    EXPECT_TRUE(contains(error_of([] { Block b(std::string(65, 'a'), {}); }), "at most 64 characters"));
}

// Something named <block>.so that is no plug-in file: the message says what it is, and nothing is opened
// (a FIFO would block the loader until someone wrote into it). A later folder of the path is still searched.
TEST(Loader, WhatStandsInThePlaceOfAPluginIsNamed) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "selftune_not_plugins";
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.so");
    fs::create_symlink("loop_b.so", dir / "loop_a.so");
    fs::create_symlink("loop_a.so", dir / "loop_b.so");
    fs::create_symlink("gone.so", dir / "dangling.so");
    ASSERT_EQ(::mkfifo((dir / "pipe.so").c_str(), 0600), 0);
    fs::create_symlink("pipe.so", dir / "to_pipe.so");
    const std::string d = dir.string();
    struct Case {
        const char* block;
        std::string message;
    };
    const Case cases[] = {
        {"loop_a", "block 'loop_a' cannot be loaded: '" + d +
                       "/loop_a.so' is a symbolic link to 'loop_b.so' in a loop of symbolic links: it leads to no file"},
        {"dangling", "block 'dangling' cannot be loaded: '" + d +
                         "/dangling.so' is a dangling symbolic link to 'gone.so': its target does not exist"},
        {"pipe", "block 'pipe' cannot be loaded: '" + d + "/pipe.so' is a FIFO (named pipe), not a shared library"},
        {"to_pipe", "block 'to_pipe' cannot be loaded: '" + d +
                        "/to_pipe.so' is a symbolic link to 'pipe.so', which is a FIFO (named pipe), not a shared library"},
        {"folder", "block 'folder' cannot be loaded: '" + d + "/folder.so' is a directory, not a shared library"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { Block b(c.block, {}, SearchPath{{d}}); }), c.message);
    // Behind it in the path, a real plug-in of the name is found; a folder holding nothing is named as such.
    fs::create_directories(dir / "ug2_back.so");
    EXPECT_EQ(error_of([&] { Block b("ug2_back", {}, SearchPath{{d, exe_dir()}}); }), "");
    EXPECT_EQ(error_of([&] { Block b("pipe", {}, SearchPath{{d, exe_dir()}}); }),
              "block 'pipe' cannot be loaded: '" + d + "/pipe.so' is a FIFO (named pipe), not a shared library; no "
              "pipe.so in " + exe_dir());
    fs::remove_all(dir);
}

// Plug-ins stay open once loaded; a file replaced under the same name is the new file's plug-in, not the
// one opened before.
TEST(Loader, APluginReplacedOnDiskIsOpenedAfresh) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "selftune_replaced_plugin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const SearchPath path{{dir.string()}};
    fs::copy_file(fs::path(exe_dir()) / "law_coef.so", dir / "law_coef.so");
    EXPECT_EQ(error_of([&] { Block b("law_coef", {{0.1}}, path); }), "");
    EXPECT_EQ(error_of([&] { Block b("law_coef", {{0.1}}, path); }), "");
    // Another plug-in put in its place, as a rebuild or an install does (a new file renamed over the old).
    fs::copy_file(fs::path(exe_dir()) / "ug2_back.so", dir / "new.so");
    fs::rename(dir / "new.so", dir / "law_coef.so");
    const std::string replaced = error_of([&] { Block b("law_coef", {{0.1}}, path); });
    EXPECT_TRUE(contains(replaced, "the block it holds is 'ug2_back'")) << replaced;
    fs::remove_all(dir);
}

TEST(Loader, SearchPathFromOptionThenEnvironmentThenExecutableFolder) {
    const std::string empty_dir = ::testing::TempDir() + "/selftune_empty_blocks";
    std::filesystem::create_directories(empty_dir);

    SearchPath explicit_path{{empty_dir}};
    EXPECT_TRUE(contains(error_of([&] { Block b("ug2_back", {}, explicit_path); }), empty_dir));

    ::setenv("SELFTUNE_BLOCK_PATH", empty_dir.c_str(), 1);
    EXPECT_TRUE(contains(error_of([] { Block b("ug2_back", {}); }), "no such block"));
    // The option wins over the environment.
    EXPECT_EQ(error_of([] { Block b("ug2_back", {}, SearchPath{{exe_dir()}}); }), "");
    ::unsetenv("SELFTUNE_BLOCK_PATH");
    EXPECT_EQ(error_of([] { Block b("ug2_back", {}); }), "");
}

// One fault of a plug-in's declaration or behaviour (the fixture misbehaving_<fault>), where the host
// notices it, and the host's message: {name} stands for the block's name, {file} for the plug-in's path.
struct FaultCase {
    const char* fault;
    const char* at; // "sizing", "negotiation", "sample times", "outputs" or "terminate"
    const char* message;
};

const FaultCase kFaultCases[] = {
    {"no_block_name", "sizing", "{name}: '{file}' did not register a block name: not a selftune plug-in"},
    {"wrong_block_name", "sizing", "{name}: '{file}' was loaded as '{name}' but the block it holds is 'someone_else'"},
    {"error_without_block_name", "sizing", "{name}: sizing: the gain table is missing"},
    {"extra_input_port", "sizing",
     "{name}: sizing stopped before both ports were declared (the host refused the port count)"},
    {"port_width_and_dims", "sizing", "{name}: the input port is declared both by width and by dimensions"},
    {"port_undeclared", "sizing", "{name}: the output port is declared neither by width nor by dimensions"},
    {"port_width_dynamic", "sizing", "{name}: the input port width -1 is out of range"},
    {"port_width_too_large", "sizing", "{name}: the input port width 1048577 is out of range"},
    {"port_form_unknown", "sizing",
     "{name}: the input port's dimension record matches no port form (frame 1, data type -1, complexity -1)"},
    {"port_forms_differ", "sizing",
     "{name}: the input port is declared as 'width' but the output port as 'dimensions'"},
    {"disc_states_negative", "sizing", "{name}: discrete state count -2 is out of range"},
    {"continuous_states", "sizing", "{name}: declares 2 continuous states; this host runs discrete blocks only"},
    {"two_sample_times", "sizing", "{name}: declares 2 sample times; exactly one is supported"},
    {"no_option_word", "sizing", "{name}: sizing ended without declaring the option word"},
    {"sample_period_zero", "sample times", "{name}: sample period 0 is neither -1 (inherited) nor finite and positive"},
    {"sample_offset_inherited", "sample times", "{name}: sample offset 0.25 does not fit the sample period -1"},
    {"sample_offset_not_below_period", "sample times", "{name}: sample offset 0.5 does not fit the sample period 0.5"},
    {"error_at_sample_times", "sample times", "{name}: sample times: no clock at this rate"},
    {"error_at_outputs", "outputs", "{name}: outputs: input 2 is out of range"},
    // Registration that declares nothing, or a count that cannot be one.
    {"no_sizes", "sizing", "{name}: declared no sizes at registration (no dialog-parameter count, no ports)"},
    {"num_params_negative", "sizing", "{name}: declares -3 dialog parameters; a count is at least 0"},
    // Exceptions out of the entry point, named by block and call.
    {"throw_at_sizing", "sizing",
     "{name}: sizing: the plug-in threw an exception that is not a std::exception"},
    {"throw_at_outputs", "outputs", "{name}: outputs: the plug-in threw an exception: plugin threw"},
    {"throw_in_step_method", "outputs",
     "{name}: outputs: the plug-in threw an exception: gain table overrun"},
    // Dimension records that do not hold the width, or that no array backs.
    {"dims_product_differs", "sizing", "{name}: the input port's dimension record 1000000x1000000 does not hold its width 2"},
    {"dims_count_huge", "sizing",
     "{name}: the input port's dimension record has 1000000000 dimensions (1 to 32, or -1 while not yet fixed)"},
    {"dims_list_missing", "sizing", "{name}: the input port's dimension record has 2 dimensions but no list of them"},
    {"dims_negative", "sizing", "{name}: the input port's dimension record -1x-2 has a negative dimension"},
    // Negotiation answers that change what the host allocated or carries.
    {"negotiation_changes_width", "negotiation",
     "{name}: its answer to the input port dimensions proposal changes the input width from 2 to 3; a negotiation "
     "answer changes no count"},
    {"negotiation_type_single", "negotiation",
     "{name}: its answer to the output data type proposal declares the output data type 1; this host carries double "
     "data only"},
    // Periods whose step times k*T0 cannot be represented.
    {"sample_period_subnormal", "sample times",
     "{name}: sample period 4.9406564584124654e-324 is outside 1e-09 s to 1e+09 s: its step times could not be "
     "represented"},
    {"sample_period_huge", "sample times",
     "{name}: sample period 1e+308 is outside 1e-09 s to 1e+09 s: its step times could not be represented"},
    // An error at the end is an error like any other.
    {"error_at_terminate", "terminate", "{name}: terminate: the log could not be closed"},
    // The block's text reaches the message with its control bytes escaped.
    {"error_text_unprintable", "outputs", "{name}: outputs: bell\\x07 escape\\x1B[2J tab\\x09 byte\\xFF"},
};

// The test's name in the CTest list, instead of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

std::string expand(std::string text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

class MisbehavingPlugin : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MisbehavingPlugin, HostRefusesItNamingTheBlockAndTheValue) {
    const FaultCase& c = GetParam();
    const std::string name = std::string("misbehaving_") + c.fault;
    const std::string file = std::string(SELFTUNE_FIXTURES_DIR) + "/" + name + ".so";
    const std::string want = expand(expand(c.message, "{name}", name), "{file}", file);
    std::string reached = "sizing";
    const std::string got = error_of([&] {
        Block b(name, {}, SearchPath{{SELFTUNE_FIXTURES_DIR}});
        reached = "negotiation";
        b.negotiate();
        reached = "sample times";
        b.start();
        reached = "outputs";
        b.initialize();
        b.outputs();
        reached = "terminate";
        b.terminate();
        reached = "the end";
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(reached, c.at);
}

INSTANTIATE_TEST_SUITE_P(Fault, MisbehavingPlugin, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.fault); });

// The same plug-in without a fault runs: each refusal above comes from its one fault alone.
TEST(MisbehavingPlugin, WithoutAFaultItRunsAsAnyBlock) {
    Block b("misbehaving_none", {}, SearchPath{{SELFTUNE_FIXTURES_DIR}});
    EXPECT_EQ(b.info().input_width, 2);
    EXPECT_EQ(b.info().output_width, 2);
    EXPECT_EQ(b.info().port_form, DeclaredForm::Width);
    b.start();
    EXPECT_EQ(b.info().sample_period, -1.0);
    b.initialize();
    b.input()[0] = 1.5;
    b.input()[1] = -2.0;
    b.outputs();
    EXPECT_EQ(std::vector<double>(b.output().begin(), b.output().end()), (std::vector<double>{1.5, -2.0}));
    b.terminate();
}

// A block's error text is quoted up to 500 bytes and marked as cut.
TEST(MisbehavingPlugin, LongErrorTextIsCut) {
    const std::string name = "misbehaving_error_text_long";
    const std::string got = error_of([&] {
        Block b(name, {}, SearchPath{{SELFTUNE_FIXTURES_DIR}});
        b.start();
        b.initialize();
        b.outputs();
    });
    EXPECT_EQ(got, name + ": outputs: overflow " + std::string(500 - 9, 'x') + "\u2026");
}

// Runs the fixture `name`, whose outputs call exit(0), in a child process: the child ends with status 70
// and a message naming the block and the call, not with the status the plug-in chose and nothing said.
void expect_exit_is_reported(const std::string& name) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        try {
            Block b(name, {}, SearchPath{{SELFTUNE_FIXTURES_DIR}});
            b.start();
            b.initialize();
            b.outputs();
        } catch (...) {
        }
        ::_exit(99); // the call returned: the guard did not see the exit
    }
    ::close(err[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 70);
    EXPECT_EQ(text, std::string(program_invocation_short_name) + ": " + name +
                        ": the plug-in ended the process during outputs\n");
}

// A plug-in that calls exit(0) from inside a call does not make the process look as if it succeeded.
TEST(MisbehavingPlugin, ExitDuringACallDoesNotLookLikeSuccess) {
    // Through the entry point, and through a per-step method.
    for (const std::string name : {"misbehaving_exit_at_outputs", "misbehaving_exit_in_step_method"}) {
        SCOPED_TRACE(name);
        expect_exit_is_reported(name);
    }
}

TEST(Sizing, ParameterCountMismatchIsReportedByTheHost) {
    EXPECT_EQ(error_of([] { Block b("ug2_back", {{1.0}}); }), "ug2_back: expects 0 dialog parameters, got 1");
    EXPECT_EQ(error_of([] { Block b("law_coef", {}); }), "law_coef: expects 1 dialog parameter, got 0");
    EXPECT_EQ(error_of([] { Block b("law_coef", {{0.1}, {2.0}}); }), "law_coef: expects 1 dialog parameter, got 2");
}

TEST(Sizing, EmptyOrNonFiniteSamplePeriodIsRejectedNamingBlockParameterAndValue) {
    EXPECT_EQ(error_of([] { Block b("law_coef", {{}}); }), "law_coef: parameter 1 (T0) is empty; it needs a value");
    EXPECT_EQ(error_of([] { Block b("law_four", {{INFINITY}}); }),
              "law_four: parameter 1 (T0) must be a positive sample period (or -1, inherited), got inf");
    EXPECT_EQ(error_of([] { Block b("law_threepoly", {{NAN}}); }),
              "law_threepoly: parameter 1 (T0) must be a positive sample period (or -1, inherited), got nan");
    EXPECT_EQ(error_of([] { Block b("law_coef", {{0.0}}); }),
              "law_coef: parameter 1 (T0) must be a positive sample period (or -1, inherited), got 0");
    EXPECT_EQ(error_of([] { Block b("law_coef", {{-0.5}}); }),
              "law_coef: parameter 1 (T0) must be a positive sample period (or -1, inherited), got -0.5");
}

TEST(Sizing, DeclarationsOfTheBlockAreKept) {
    Block dims("ug2_back", {});
    EXPECT_EQ(dims.info().port_form, DeclaredForm::Dimensions);
    EXPECT_EQ(dims.info().input.frame, -1);
    EXPECT_EQ(dims.info().input.num_dims, -1);
    EXPECT_EQ(dims.info().options, 0x80002u);
    EXPECT_TRUE(dims.info().direct_feedthrough);
    EXPECT_TRUE(dims.info().contiguous_input);
    EXPECT_FALSE(dims.info().negotiates_ports);

    Block width("ug3_back", {});
    EXPECT_EQ(width.info().port_form, DeclaredForm::Width);
    EXPECT_EQ(width.info().input_width, 7);
    EXPECT_EQ(width.info().output_width, 5);

    Block law("law_four", {{0.25}});
    EXPECT_EQ(law.info().discrete_states, 4);
    EXPECT_EQ(law.info().options, 0u);
    EXPECT_EQ(law.info().continuous_states, 0);
}

TEST(SampleTimes, InheritedForSynthesisPeriodFromParameterForLaws) {
    Block syn("ug2_bilin", {});
    syn.start();
    EXPECT_EQ(syn.info().sample_period, -1.0);
    EXPECT_EQ(syn.info().sample_offset, 0.0);

    Block law("law_coef", {{0.05}});
    law.start();
    EXPECT_EQ(law.info().sample_period, 0.05);
    EXPECT_EQ(law.info().sample_offset, 0.0);

    Block inherited("law_four", {{-1.0}});
    inherited.start();
    EXPECT_EQ(inherited.info().sample_period, -1.0);
}

TEST(CallOrder, OutOfOrderCallsAreRefused) {
    Block b("law_coef", {{0.1}});
    EXPECT_TRUE(contains(error_of([&] { b.outputs(); }), "outputs called out of order"));
    EXPECT_TRUE(contains(error_of([&] { b.initialize(); }), "initialize (initial conditions) called out of order"));
    EXPECT_TRUE(contains(error_of([&] { b.update(); }), "update called out of order"));
    b.start();
    EXPECT_TRUE(contains(error_of([&] { b.start(); }), "start (sample times) called out of order"));
    b.initialize();
    EXPECT_TRUE(contains(error_of([&] { b.update(); }), "update called out of order")); // no outputs yet
    b.outputs();
    EXPECT_EQ(error_of([&] { b.outputs(); }), ""); // twice without an update between
    b.update();
    EXPECT_TRUE(contains(error_of([&] { b.update(); }), "update called out of order")); // needs new outputs
    EXPECT_EQ(error_of([&] { b.negotiate(); }), ""); // no methods: nothing to negotiate
    b.terminate();
    for (auto call : {&Block::outputs, &Block::initialize, &Block::terminate, &Block::start})
        EXPECT_TRUE(contains(error_of([&] { (b.*call)(); }), "after terminate"));
}

TEST(CallOrder, OnlyBlocksWithStateAreUpdated) {
    Block b("ug2_back", {});
    EXPECT_FALSE(b.info().has_state);
    b.start();
    b.initialize();
    b.outputs();
    EXPECT_EQ(error_of([&] { b.update(); }), "ug2_back: has no state to update");
    Block law("law_coef", {{0.1}});
    EXPECT_TRUE(law.info().has_state);
}

TEST(CallOrder, NegotiationOfABlockWithoutTheMethodsIsRefused) {
    Block b("ug2_back", {});
    EXPECT_TRUE(contains(error_of([&] { b.propose_input_frame(0); }), "does not negotiate its ports"));
    b.start();
    EXPECT_TRUE(contains(error_of([&] { b.propose_input_dims({5}); }), "called out of order"));
}

// What the host cannot carry is refused before the block sees it: dimensions that do not hold the declared
// width, data other than double, and a new value for a parameter that fixed the block's sizes.
TEST(CallOrder, ProposalsAndParameterChangesTheHostCannotCarryAreRefused) {
    struct Case {
        const char* what;
        void (*call)(Block&);
        const char* message;
    };
    const Case cases[] = {
        {"input dims 3x2", [](Block& b) { b.propose_input_dims({3, 2}); },
         "pole2_dual: proposed input dimensions do not hold its 7 elements"},
        {"no output dims", [](Block& b) { b.propose_output_dims({}); },
         "pole2_dual: proposed output dimensions do not hold its 7 elements"},
        {"negative dims", [](Block& b) { b.propose_input_dims({-7, -1}); },
         "pole2_dual: proposed input dimensions do not hold its 7 elements"},
        {"input type 1", [](Block& b) { b.propose_input_type(1); }, "pole2_dual: this host carries double data only"},
        {"output type 3", [](Block& b) { b.propose_output_type(3); }, "pole2_dual: this host carries double data only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block b("pole2_dual", {});
        EXPECT_EQ(error_of([&] { c.call(b); }), c.message);
        // Nothing reached the block: its ports are as declared.
        EXPECT_EQ(b.info().input.num_dims, -1);
        EXPECT_EQ(b.info().input.data_type, ST_TYPE_DOUBLE);
        EXPECT_EQ(b.phase(), Phase::Sized);
    }
    Block r("pole2_r", {{2.0}});
    EXPECT_EQ(error_of([&] { r.set_param(0, {3.0}); }),
              "pole2_r: parameter 1 is not tunable: the block fixed it when it was sized (it sets a size or the "
              "sample period), so it cannot change");
}

// law_coef as an incremental PID on an error sequence; returns the outputs.
std::vector<double> run_law_coef(Block& b, const std::vector<double>& errors) {
    std::vector<double> u;
    double u_prev = 0.0;
    for (double e : errors) {
        const double in[7] = {e, 1.5, -1.0, 0.25, -1.0, 0.0, u_prev};
        std::copy(in, in + 7, b.input().begin());
        b.outputs();
        u.push_back(b.output()[0]);
        b.update();
        u_prev = u.back();
    }
    return u;
}

TEST(Lifecycle, InitialConditionsAgainRestartTheRun) {
    Block b("law_coef", {{0.1}});
    b.start();
    b.initialize();
    const std::vector<double> errors = {1.0, 0.5, -0.25, 2.0, 0.0, -1.0};
    const auto first = run_law_coef(b, errors);
    b.initialize();
    for (double x : b.states()) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(run_law_coef(b, errors), first);
    // The incremental PID: u(k) = u(k-1) + 1.5 e(k) - e(k-1) + 0.25 e(k-2).
    EXPECT_DOUBLE_EQ(first[0], 1.5);
    EXPECT_DOUBLE_EQ(first[1], 1.5 + 0.75 - 1.0);
}

// A new value is judged by the block's own parameter rules, with the message sizing gives, and a sample
// period or a size is fixed once sized; a refused value leaves the old one in place for the next step.
TEST(Parameters, NewValuesAreCheckedByTheBlocksRulesAndFixedOnesStay) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::string fixed = " is not tunable: the block fixed it when it was sized (it sets a size or the "
                              "sample period), so it cannot change";
    struct Case {
        const char* block;
        std::vector<ParamValue> params;
        int index;
        ParamValue value;
        std::string message; // empty: accepted
    };
    const std::vector<ParamValue> pid = {{1.0}, {10.0}, {0.5}}, ahead = {{0.1}, {1.0}, {1.0}, {1.0}};
    const Case cases[] = {
        {"law_params", pid, 1, {5.0}, ""},
        {"law_params", pid, 2, {0.0}, ""},
        {"law_params", pid, 1, {inf}, "law_params: parameter 2 (N) must be a finite number, got inf"},
        {"law_params", pid, 2, {nan}, "law_params: parameter 3 (beta) must be a finite number, got nan"},
        {"law_params", pid, 0, {-5.0},
         "law_params: parameter 1 (T0) must be a positive sample period (or -1, inherited), got -5"},
        {"law_params", pid, 0, {2.0}, "law_params: parameter 1" + fixed},
        {"law_coef", {{0.1}}, 0, {0.2}, "law_coef: parameter 1" + fixed},
        {"law_ahead", ahead, 3, {0.0}, "law_ahead: parameter 4 (nP) must be at least 1, got 0"},
        {"law_ahead", ahead, 2, {2.0}, "law_ahead: parameter 3" + fixed},
        {"pole2_r", {{2.0}}, 0, {3.0}, "pole2_r: parameter 1" + fixed},
        {"law_params", pid, 1, {}, "law_params: parameter 2 cannot be made empty: the block reads its first element"},
        {"law_coef", {{0.1}}, 1, {1.0}, "law_coef: has no dialog parameter 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.block) + " parameter " + std::to_string(c.index + 1));
        Block b = Block::open(c.block, c.params);
        const int index = std::min(c.index, b.num_params() - 1);
        const std::vector<double> before(b.param(index).begin(), b.param(index).end());
        EXPECT_EQ(error_of([&] { b.set_param(c.index, c.value); }), c.message);
        const std::vector<double> after(b.param(index).begin(), b.param(index).end());
        EXPECT_EQ(after, c.message.empty() ? c.value : before);
        // The law's next step runs on what it holds: a finite output from finite inputs.
        const std::vector<double> in(static_cast<size_t>(b.info().input_width), 0.5);
        if (b.info().has_state) {
            for (double u : b.step(in)) EXPECT_TRUE(std::isfinite(u));
        }
    }
    // The sample period the host uses stays the one read at the start.
    Block b = Block::open("law_coef", {{0.1}});
    EXPECT_EQ(b.info().sample_period, 0.1);
}

TEST(SizingFaults, RefusedPortCountStopsSizing) {
    const host::ScopedSizingFaults refuse({.refuse_ports = true, .pending_error = std::nullopt});
    for (const char* name : {"ug2_back", "law_coef"}) {
        std::vector<ParamValue> params;
        if (std::string(name) == "law_coef") params = {{0.1}};
        const std::string msg = error_of([&] { Block b(name, params); });
        EXPECT_TRUE(contains(msg, "sizing stopped before both ports were declared")) << msg;
    }
}

TEST(SizingFaults, PendingErrorIsReportedAndEndsWithItsScope) {
    {
        const host::ScopedSizingFaults pending({.refuse_ports = false, .pending_error = "earlier trouble"});
        // A law looks at the pending error and stops; a synthesis block of the ultimate-gain family sizes on.
        EXPECT_EQ(error_of([&] { Block b("law_coef", {{0.1}}); }),
                  "law_coef: sizing stopped: an error was already pending: earlier trouble");
        EXPECT_EQ(error_of([&] { Block b("ug2_back", {}); }),
                  "ug2_back: an error was pending when sizing started: earlier trouble");
    }
    EXPECT_EQ(error_of([&] { Block b("law_coef", {{0.1}}); }), "");
}

TEST(EntryPoint, RegistrationWithoutARecordAnswersTheSizes) {
    const std::string path = exe_dir() + "/ug3_fore.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto entry = reinterpret_cast<st_mex_function>(dlsym(h, "mexFunction"));
    ASSERT_NE(entry, nullptr);
    mxArray* t = mxCreateDoubleMatrix(1, 1, 0);
    mxArray* x = mxCreateDoubleMatrix(0, 0, 0);
    mxArray* u = mxCreateDoubleMatrix(0, 0, 0);
    mxArray* flag = mxCreateDoubleMatrix(1, 1, 0);
    mxArray* plhs[1] = {nullptr};
    const mxArray* prhs[4] = {t, x, u, flag};
    entry(1, plhs, 4, prhs);
    ASSERT_NE(plhs[0], nullptr);
    ASSERT_EQ(mxGetNumberOfElements(plhs[0]), 7u);
    const double* s = mxGetPr(plhs[0]);
    const std::vector<double> sizes(s, s + 7);
    EXPECT_EQ(sizes, (std::vector<double>{0, 0, 5, 7, 0, 1, 1}));
    for (mxArray* a : {x, u, plhs[0]}) mxDestroyArray(a);
    dlclose(h);

    // A block with dialog parameters has none in a temporary record: it answers no sizes.
    void* law = dlopen((exe_dir() + "/law_coef.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(law, nullptr);
    auto law_entry = reinterpret_cast<st_mex_function>(dlsym(law, "mexFunction"));
    mxArray* none[1] = {nullptr};
    law_entry(1, none, 4, prhs);
    EXPECT_EQ(none[0], nullptr);
    for (mxArray* a : {t, flag}) mxDestroyArray(a);
    dlclose(law);
}

} // namespace
