// A plant FMU as the loop's process: the process FMU selftune exports reproduces the built-in loop bit for
// bit in both FMI versions; a foreign-looking FMU (a first-order lag with a dead time) gives the loop of
// the same continuous process; hostile or non-conforming archives and wrong keys are refused by name; a
// failing FMU stops the run with its message; SIGINT and SIGTERM leave no unpacked folder.
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "results/prepared_run.hpp"
#include "studies/compare.hpp"
#include "studies/study.hpp"
#include "studies/sweep.hpp"
#include "scenario/scenario.hpp"
#include "selftune/fmi.hpp"
#include "support.hpp"
#include "zip_archive.hpp"

using namespace selftune;
using selftune::test::same_bits;
namespace fs = std::filesystem;

namespace {

struct TempDir : test::TempDir {
    TempDir() : test::TempDir("selftune-test-fmu-plant") {}
};

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The fixture's model description, FMI 3 or 2; `extra_co` goes into the CoSimulation element.
std::string heated_body_xml(int version, const std::string& identifier = "heated_body", const std::string& extra_co = "") {
    if (version == 3)
        return R"(<?xml version="1.0" encoding="UTF-8"?>
<fmiModelDescription fmiVersion="3.0" modelName="HeatedBody" instantiationToken="{b1c7f0a2-3d4e-4f50-8a6b-7c8d9e0f1a2b}"
    description="a heated body: first-order lag with a dead time" generationTool="a modelling tool" variableNamingConvention="flat">
  <CoSimulation modelIdentifier=")" + identifier + R"(" canHandleVariableCommunicationStepSize="true" )" + extra_co + R"(/>
  <LogCategories><Category name="logStatusError"/></LogCategories>
  <DefaultExperiment startTime="0" stopTime="100" stepSize="0.5"/>
  <ModelVariables>
    <Float64 name="time" valueReference="0" causality="independent" variability="continuous"/>
    <Float64 name="K" valueReference="1" causality="parameter" variability="fixed" start="2" min="0" max="100" description="gain, K/W"/>
    <Float64 name="T" valueReference="2" causality="parameter" variability="fixed" start="5" min="0.001" description="time constant, s"/>
    <Float64 name="L" valueReference="3" causality="parameter" variability="fixed" start="2.5" min="0" max="1000" description="dead time, s"/>
    <Float64 name="stall" valueReference="4" causality="parameter" variability="fixed" start="0" min="0" max="1"/>
    <Float64 name="failAt" valueReference="5" causality="parameter" variability="fixed" start="-1"/>
    <Float64 name="nanAt" valueReference="6" causality="parameter" variability="fixed" start="-1"/>
    <Int32 name="mode" valueReference="30" causality="parameter" variability="fixed" start="0"/>
    <Float64 name="Q" valueReference="10" causality="input" start="0" description="heating power, W"/>
    <Float64 name="theta" valueReference="20" causality="output" initial="exact" start="0" description="temperature rise, K"/>
  </ModelVariables>
  <ModelStructure>
    <Output valueReference="20"/>
  </ModelStructure>
</fmiModelDescription>
)";
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<fmiModelDescription fmiVersion="2.0" modelName="HeatedBody" guid="{5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9}"
    description="a heated body: first-order lag with a dead time" generationTool="a modelling tool" variableNamingConvention="flat">
  <CoSimulation modelIdentifier=")" + identifier + R"(" canHandleVariableCommunicationStepSize="true" )" + extra_co + R"(/>
  <DefaultExperiment startTime="0" stopTime="100" stepSize="0.5"/>
  <ModelVariables>
    <ScalarVariable name="time" valueReference="0" causality="independent" variability="continuous"><Real/></ScalarVariable>
    <ScalarVariable name="K" valueReference="1" causality="parameter" variability="fixed"><Real start="2" min="0" max="100"/></ScalarVariable>
    <ScalarVariable name="T" valueReference="2" causality="parameter" variability="fixed"><Real start="5" min="0.001"/></ScalarVariable>
    <ScalarVariable name="L" valueReference="3" causality="parameter" variability="fixed"><Real start="2.5" min="0" max="1000"/></ScalarVariable>
    <ScalarVariable name="stall" valueReference="4" causality="parameter" variability="fixed"><Real start="0" min="0" max="1"/></ScalarVariable>
    <ScalarVariable name="failAt" valueReference="5" causality="parameter" variability="fixed"><Real start="-1"/></ScalarVariable>
    <ScalarVariable name="nanAt" valueReference="6" causality="parameter" variability="fixed"><Real start="-1"/></ScalarVariable>
    <ScalarVariable name="mode" valueReference="30" causality="parameter" variability="fixed"><Integer start="0"/></ScalarVariable>
    <ScalarVariable name="Q" valueReference="10" causality="input"><Real start="0"/></ScalarVariable>
    <ScalarVariable name="theta" valueReference="20" causality="output" initial="exact"><Real start="0"/></ScalarVariable>
  </ModelVariables>
  <ModelStructure>
    <Outputs><Unknown index="10"/></Outputs>
  </ModelStructure>
</fmiModelDescription>
)";
}

std::string platform(int version) { return version == 3 ? "x86_64-linux" : "linux64"; }

// The fixture packed as an FMU: its model description, the binary at binaries/<platform>/<id>.so, and
// whatever else a case adds.
std::string heated_body_fmu(const std::string& dir, int version, const std::vector<fmi::ArchiveEntry>& extra = {},
                            const std::string& name = "heated_body") {
    std::vector<fmi::ArchiveEntry> entries = {{"modelDescription.xml", "", heated_body_xml(version), false},
                                              {"binaries/" + platform(version) + "/heated_body.so", HEATED_BODY_BINARY, "", true}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const std::string path = dir + "/" + name + std::to_string(version) + ".fmu";
    fmi::write_archive(path, entries);
    return path;
}

struct Signals {
    std::vector<double> y, u;
};

Signals run(const sim::Scenario& s) {
    sim::PreparedRun r(s, SearchPath{});
    Signals out;
    sim::run_loop(r, [&](const sim::StepRecord& rec) {
        out.y.push_back(rec.y);
        out.u.push_back(rec.u);
    });
    return out;
}

// A scenario text with its [process] table replaced.
std::string with_process(const std::string& scenario_text, const std::string& process_table) {
    std::istringstream in(scenario_text);
    std::string line, out;
    bool skipping = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') skipping = line == "[process]";
        if (line == "[process]") out += "[process]\n" + process_table + "\n";
        if (!skipping) out += line + "\n";
    }
    return out;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ExportedProcess : public testing::TestWithParam<int> {};

// The process of a discrete scenario exported as an FMU and run as the process of the same loop: every y
// and u as the built-in run's, bit for bit; the FMU carries the noise, so the importing scenario has none.
TEST_P(ExportedProcess, ReproducesTheBuiltInLoopBitForBit) {
    const int version = GetParam();
    TempDir tmp;
    const std::string base = tmp.path + "/base.toml";
    write_text(base, read_all(std::string(SELFTUNE_EXAMPLES_DIR) + "/pole_placement.toml") + "\n");
    fmi::ScenarioExport e;
    e.scenario_file = base;
    e.fmi_version = version;
    fmi::export_process(e, tmp.path + "/plant.fmu");
    const std::string imported = tmp.path + "/imported.toml";
    write_text(imported, with_process(read_all(base), "fmu = \"plant.fmu\""));

    const sim::Scenario built_in = sim::load_scenario_file(base, {"steps=250"});
    const sim::Scenario fmu = sim::load_scenario_file(imported, {"steps=250"});
    ASSERT_EQ(fmu.process.kind, sim::ProcessKind::Fmu);
    EXPECT_EQ(fmu.process.fmu, tmp.path + "/plant.fmu"); // relative to the scenario file, printed absolute
    EXPECT_EQ(fmu.process.fmu_input, "u");
    EXPECT_EQ(fmu.process.fmu_output, "y");
    const Signals a = run(built_in), b = run(fmu);
    ASSERT_EQ(a.y.size(), 250u);
    ASSERT_EQ(b.y.size(), a.y.size());
    for (size_t k = 0; k < a.y.size(); ++k) {
        ASSERT_TRUE(same_bits(a.y[k], b.y[k])) << "y at step " << k << ": " << a.y[k] << " vs " << b.y[k];
        ASSERT_TRUE(same_bits(a.u[k], b.u[k])) << "u at step " << k << ": " << a.u[k] << " vs " << b.u[k];
    }
    // No true model: the actual loop's figures say why instead.
    sim::PreparedRun r(fmu, SearchPath{});
    const sim::Metrics m = sim::run_loop(r);
    EXPECT_FALSE(m.in_class);
    EXPECT_FALSE(m.verdict.design.actual_known);
    EXPECT_NE(m.verdict.design.actual_unknown_reason.find("FMU"), std::string::npos);
    EXPECT_TRUE(m.verdict.ok()) << m.verdict.text();
}

INSTANTIATE_TEST_SUITE_P(Fmi, ExportedProcess, testing::Values(3, 2), [](const auto& i) {
    return "fmi" + std::to_string(i.param);
});

struct LagCase {
    int version;
    int fmu_step;
};

class ForeignLag : public testing::TestWithParam<LagCase> {};

// The fixture solves K e^{-Ls} / (T s + 1) exactly for a held input; the built-in continuous process is the
// exact zero-order-hold sampling of the same transfer function, dead time of 1.5 samples and all. The two
// loops agree to rounding, whatever the communication steps per sample.
TEST_P(ForeignLag, GivesTheLoopOfTheSameContinuousProcess) {
    const LagCase c = GetParam();
    TempDir tmp;
    const std::string path = heated_body_fmu(tmp.path, c.version);
    const std::string text = read_all(std::string(SELFTUNE_EXAMPLES_DIR) + "/pole_placement.toml");
    const sim::Scenario built_in =
        sim::load_scenario(with_process(text, "num = [1.5]\nden = [8.0, 1.0]\ndead_time = 1.5"), "lag", {"steps=200"});
    const sim::Scenario fmu = sim::load_scenario(
        with_process(text, "fmu = \"" + path + "\"\nfmu_parameters = { K = 1.5, T = 8.0, L = 1.5 }\nfmu_step = " +
                               std::to_string(c.fmu_step)),
        "lag", {"steps=200"});
    EXPECT_EQ(fmu.process.fmu_input, "Q");
    EXPECT_EQ(fmu.process.fmu_output, "theta");
    const Signals a = run(built_in), b = run(fmu);
    ASSERT_EQ(b.y.size(), a.y.size());
    double worst = 0.0;
    for (size_t k = 0; k < a.y.size(); ++k) worst = std::max({worst, std::fabs(a.y[k] - b.y[k]), std::fabs(a.u[k] - b.u[k])});
    EXPECT_LT(worst, 1e-9);
    EXPECT_GT(*std::max_element(b.y.begin(), b.y.end()), 0.5); // the loop did move the plant
}

INSTANTIATE_TEST_SUITE_P(Fmi, ForeignLag, testing::Values(LagCase{3, 1}, LagCase{2, 1}, LagCase{3, 4}, LagCase{2, 3}),
                         [](const auto& i) {
                             return "fmi" + std::to_string(i.param.version) + "_steps" + std::to_string(i.param.fmu_step);
                         });

// An archive, or keys, that cannot make a process: the scenario is refused with the key and the reason.
TEST(FmuProcess, HostileArchivesAndWrongKeysAreRefusedByName) {
    TempDir tmp;
    const std::string good = heated_body_fmu(tmp.path, 3);
    const std::string xml = heated_body_xml(3);
    auto archive = [&](const std::string& name, std::vector<fmi::ArchiveEntry> entries) {
        const std::string p = tmp.path + "/" + name + ".fmu";
        fmi::write_archive(p, entries);
        return p;
    };
    const std::string bin = "binaries/x86_64-linux/heated_body.so";
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string x = xml;
        x.replace(x.find(from), from.size(), to);
        return x;
    };
    // An archive whose directory claims 4 GB for a tiny entry: refused before anything is unpacked.
    const std::string bomb = archive("bomb", {{"modelDescription.xml", "", xml, false}, {"resources/zeros", "", "0000", false}});
    {
        std::fstream f(bomb, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t cd = bytes.rfind(std::string("\x50\x4b\x01\x02", 4)); // the last central directory entry
        ASSERT_NE(cd, std::string::npos);
        f.seekp(static_cast<std::streamoff>(cd + 24));
        f.write("\xf0\xff\xff\xff", 4); // its uncompressed size
    }
    struct Row {
        std::string file, keys, message;
    };
    const std::vector<Row> rows = {
        {archive("slip", {{"modelDescription.xml", "", xml, false}, {bin, HEATED_BODY_BINARY, "", true},
                          {"resources/../../escaped.txt", "", "x", false}}),
         "", "process.fmu: " + tmp.path + "/slip.fmu: entry 'resources/../../escaped.txt' escapes the folder"},
        {archive("absolute", {{"/tmp/absolute.txt", "", "x", false}, {"modelDescription.xml", "", xml, false}}), "",
         "entry '/tmp/absolute.txt' is an absolute path"},
        {bomb, "", "unpacks to more than 1073741824 bytes (its entries declare"},
        {archive("no_binary", {{"modelDescription.xml", "", xml, false}}), "",
         "binaries/x86_64-linux/heated_body.so is missing"},
        {archive("windows", {{"modelDescription.xml", "", xml, false}, {"binaries/win64/heated_body.dll", "", "MZ", false}}),
         "", "binaries/x86_64-linux/heated_body.so is missing (the archive holds binaries for win64 only)"},
        {archive("bad_xml", {{"modelDescription.xml", "", "<fmiModelDescription fmiVersion=\"3.0\"", false},
                             {bin, HEATED_BODY_BINARY, "", true}}),
         "", tmp.path + "/bad_xml.fmu: modelDescription.xml is not well-formed XML"},
        {archive("no_start", {{"modelDescription.xml", "", replaced(" start=\"2\" min", " min"), false},
                              {bin, HEATED_BODY_BINARY, "", true}}),
         "", "does not follow the FMI rules, so its binary was not loaded: variable 'K': a start value is required"},
        {archive("model_exchange", {{"modelDescription.xml", "",
                                     replaced("<CoSimulation modelIdentifier", "<ModelExchange modelIdentifier"), false},
                                    {bin, HEATED_BODY_BINARY, "", true}}),
         "", "has no co-simulation interface (it is a model-exchange FMU"},
        {tmp.path + "/missing.fmu", "", "process.fmu: " + tmp.path + "/missing.fmu: cannot read the FMU"},
        {good, "fmu_input = \"K\"", "process.fmu_input: " + good + " has no Float64 input named 'K'; its Float64 inputs: Q"},
        {good, "fmu_parameters = { K = 1000 }", "process.fmu_parameters.K: must be at most 100 (the FMU's max), got 1000"},
        {good, "fmu_parameters = { T = 0 }", "process.fmu_parameters.T: must be at least 0.001 (the FMU's min), got 0"},
        {good, "fmu_parameters = { theta = 1 }", "'theta' is not a parameter of " + good + " (its causality is output)"},
        {good, "fmu_parameters = { mode = 1 }", "'mode' is a Int32 parameter; only Float64 parameters can be set"},
        {good, "fmu_parameters = { Kp = 1 }", "has no variable named 'Kp'; its parameters: K, T, L, stall, failAt, nanAt, mode"},
        {good, "a = [-0.5]", "process.fmu: an FMU is the whole process"},
        {good, "dead_time = 1.0", "process.dead_time: belongs to a built-in process"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file + " " + r.keys);
        const std::string text = "steps = 5\n[process]\nfmu = \"" + r.file + "\"\n" + r.keys + "\n";
        try {
            sim::load_scenario(text, "case", {});
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(tmp.path + "/../escaped.txt"));
    try {
        sim::load_scenario("[process]\nfmu_step = 2\n", "case", {});
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("process.fmu_step: belongs to an FMU process"), std::string::npos) << e.what();
    }
}

bool loaded(const std::string& name) {
    struct Search {
        std::string name;
        bool found = false;
    } s{name};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && std::string(info->dlpi_name).find(s->name) != std::string::npos) s->found = true;
            return 0;
        },
        &s);
    return s.found;
}

// The model description is checked before the binary is loaded: a non-conforming FMU never runs any of its
// code in the importing process.
TEST(FmuProcess, ANonConformingFmusBinaryIsNeverLoaded) {
    TempDir tmp;
    std::string xml = heated_body_xml(3, "unchecked_body");
    xml.replace(xml.find("causality=\"independent\""), 23, "causality=\"local\"");
    const std::string path = tmp.path + "/unchecked.fmu";
    fmi::write_archive(path, {{"modelDescription.xml", "", xml, false},
                              {"binaries/x86_64-linux/unchecked_body.so", HEATED_BODY_BINARY, "", true}});
    EXPECT_THROW(sim::load_scenario("[process]\nfmu = \"" + path + "\"\n", "case", {}), ScenarioError);
    EXPECT_FALSE(loaded("unchecked_body.so"));
}

struct FailureCase {
    int version;
    std::string parameter;
    std::string message;
};

class FailingFmu : public testing::TestWithParam<FailureCase> {};

// An FMU that fails while the loop runs (an error status, a non-finite output) ends the run at the next
// step with the call, the time and what the FMU logged.
TEST_P(FailingFmu, StopsTheRunWithItsMessage) {
    const FailureCase c = GetParam();
    TempDir tmp;
    const std::string path = heated_body_fmu(tmp.path, c.version);
    const sim::Scenario s = sim::load_scenario(
        with_process(read_all(std::string(SELFTUNE_EXAMPLES_DIR) + "/pole_placement.toml"),
                     "fmu = \"" + path + "\"\nfmu_parameters = { " + c.parameter + " = 30 }"),
        "failing", {"steps=200"});
    sim::PreparedRun r(s, SearchPath{});
    const sim::Metrics m = sim::run_loop(r);
    EXPECT_TRUE(m.verdict.failed());
    ASSERT_FALSE(m.verdict.findings().empty());
    EXPECT_EQ(m.verdict.findings().front(), "plant-failed");
    EXPECT_EQ(m.verdict.steps_run, 32); // the step after the failure, whose y is NaN, is the last
    const std::string text = m.verdict.text();
    EXPECT_NE(text.find("the FMU process failed at step 30 (t = 30 s): " + c.message), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Fmi, FailingFmu,
    testing::Values(FailureCase{3, "failAt", "fmi3DoStep returned fmi3Error on the step from t = 30 s; the FMU logged: "
                                             "[3] logStatusError: the heater element burnt out at t = 30 s"},
                    FailureCase{2, "failAt", "fmi2DoStep returned fmi2Error on the step from t = 30 s; the FMU logged: "
                                             "[3] logStatusError: the heater element burnt out at t = 30 s"},
                    FailureCase{3, "nanAt", "its output theta is nan at t = 31 s; the FMU logged no message"}),
    [](const auto& i) { return i.param.parameter + "_fmi" + std::to_string(i.param.version); });

// The command's exit status: 2 when the FMU cannot be set up, 3 when the loop with it failed, with the
// message on standard error or in the printed verdict.
TEST(FmuProcess, CommandExitsTwoForSetUpAndThreeForAFailedLoop) {
    TempDir tmp;
    const std::string path = heated_body_fmu(tmp.path, 3);
    struct Row {
        std::string keys;
        int status;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"fmu_parameters = { K = -1 }", 2, "selftune: simulate: process.fmu_parameters.K: must be at least 0"},
        {"fmu_parameters = { failAt = 12 }", 3, "verdict: plant-failed: the FMU process failed at step 12 (t = 12 s): fmi3DoStep returned fmi3Error"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        const std::string scenario = tmp.path + "/s.toml";
        write_text(scenario, "steps = 50\n[process]\nfmu = \"heated_body3.fmu\"\n" + r.keys + "\n");
        const std::string out = tmp.path + "/out.txt";
        const std::string cmd = std::string(SELFTUNE_EXE) + " simulate " + scenario + " --out " + tmp.path +
                                "/run --no-plot > " + out + " 2>&1";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), r.status);
        EXPECT_NE(read_all(out).find(r.message), std::string::npos) << read_all(out);
    }
}

class Studies : public testing::TestWithParam<bool> {};

// A sweep over a plant parameter and a comparison of designs on an FMU process: each run has its own
// instance and equals the same run made alone. An FMU that may be instantiated only once per process
// (and refuses a second live instance) runs them one at a time, whatever the jobs asked for.
TEST_P(Studies, RunOnAnFmuProcessEachAsMadeAlone) {
    const bool once_only = GetParam();
    TempDir tmp;
    std::vector<fmi::ArchiveEntry> extra;
    if (once_only) extra.push_back({"resources/single_instance", "", "", false});
    const std::string path = tmp.path + "/body.fmu";
    fmi::write_archive(path, [&] {
        std::vector<fmi::ArchiveEntry> e = {
            {"modelDescription.xml", "",
             heated_body_xml(3, "heated_body", once_only ? "canBeInstantiatedOnlyOncePerProcess=\"true\"" : ""), false},
            {"binaries/x86_64-linux/heated_body.so", HEATED_BODY_BINARY, "", true}};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }());
    sim::StudyBase base;
    base.text = with_process(read_all(std::string(SELFTUNE_EXAMPLES_DIR) + "/pole_placement.toml"),
                             "fmu = \"" + path + "\"\nfmu_parameters = { T = 8.0, L = 1.5 }");
    base.source = "study";
    base.overrides = {"steps=120"};
    const sim::SweepTable t = sim::run_sweep(base, {sim::parse_vary("process.fmu_parameters.K=0.5,1,1.5,2")}, {},
                                             SearchPath{}, 4);
    ASSERT_EQ(t.rows.size(), 4u);
    for (const sim::SweepRow& row : t.rows) {
        SCOPED_TRACE(row.values.front());
        sim::PreparedRun alone(base.scenario({"process.fmu_parameters.K=" + row.values.front()}), SearchPath{});
        const sim::Metrics m = sim::run_loop(alone);
        EXPECT_TRUE(same_bits(row.summary.values, sim::summarize(alone, m).values));
    }
    EXPECT_NE(t.rows[0].summary.values, t.rows[3].summary.values); // K reached the plant
    const sim::CompareTable c = sim::compare_designs(base.scenario(), {"pole2_m_v1", "pole2_m_v2", "ug2_back"},
                                                     SearchPath{}, 3);
    for (const sim::CompareRow& row : c.rows) EXPECT_TRUE(row.ran) << row.design << ": " << row.note;
}

INSTANTIATE_TEST_SUITE_P(Fmi, Studies, testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("once_per_process") : std::string("any_instances"); });

// `fmu info` says what a scenario writes to run the FMU as its process.
TEST(FmuProcess, InfoShowsTheProcessKeys) {
    TempDir tmp;
    const std::string path = heated_body_fmu(tmp.path, 2);
    const std::string text = fmi::describe_fmu(path, false);
    for (const char* line : {"  fmu_input = \"Q\"    # the default: its only Float64 input",
                                    "  fmu_output = \"theta\"    # the default: its only Float64 output",
                                    "  fmu_parameters = { K = 2, T = 5, L = 2.5, stall = 0, failAt = -1, nanAt = -1 }"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    const std::string json = fmi::describe_fmu(path, true);
    EXPECT_NE(json.find("\"fmu_input\": \"Q\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"K\",\n        \"start\": \"2\",\n        \"min\": 0.0,\n        \"max\": 100.0"),
              std::string::npos)
        << json;
}

// A scenario whose process is an FMU is not exported: an FMU of selftune does not carry another FMU.
TEST(FmuProcess, AScenarioWithAnFmuProcessIsNotExported) {
    TempDir tmp;
    heated_body_fmu(tmp.path, 3);
    fmi::ScenarioExport e;
    e.scenario_file = tmp.path + "/s.toml";
    write_text(e.scenario_file, "[process]\nfmu = \"heated_body3.fmu\"\n");
    for (bool controller : {false, true}) {
        try {
            controller ? fmi::export_controller(e, tmp.path + "/c.fmu") : fmi::export_process(e, tmp.path + "/p.fmu");
            ADD_FAILURE() << "exported";
        } catch (const ScenarioError& err) {
            EXPECT_NE(std::string(err.what()).find("its process is an FMU (process.fmu)"), std::string::npos) << err.what();
        }
    }
}

struct StopCase {
    int sig;
    bool command; // the selftune command (which ends its run in order), or a program of the library's own
};

class Stopped : public testing::TestWithParam<StopCase> {};

// A run stopped by SIGINT or SIGTERM while it steps the FMU ends by that signal and leaves no unpacked
// folder behind: in the command, which unwinds its run, and in a program that leaves the signals at their
// default, where the folder goes before the program ends.
TEST_P(Stopped, BySignalLeavesNoUnpackedFolder) {
    const StopCase c = GetParam();
    TempDir tmp;
    heated_body_fmu(tmp.path, 3);
    const std::string unpack = tmp.path + "/unpack";
    fs::create_directory(unpack);
    const std::string scenario = tmp.path + "/s.toml";
    // 0.05 s per step for 1000 steps: the signal comes long before the end.
    write_text(scenario, "steps = 1000\n[process]\nfmu = \"heated_body3.fmu\"\nfmu_parameters = { stall = 0.05 }\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TMPDIR", unpack.c_str(), 1);
        if (c.command) {
            const std::string out = tmp.path + "/run";
            ::execl(SELFTUNE_EXE, SELFTUNE_EXE, "simulate", scenario.c_str(), "--out", out.c_str(), "--no-plot",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        try {
            sim::PreparedRun r(sim::load_scenario_file(scenario, {}), SearchPath{});
            sim::run_loop(r);
        } catch (...) {
        }
        ::_exit(0);
    }
    // Wait (bounded) until the archive is being unpacked: its first entry is written only once the folder's
    // removal on a signal is arranged.
    bool unpacked = false;
    for (int i = 0; i < 3000 && !unpacked; ++i) {
        for (const auto& d : fs::directory_iterator(unpack))
            if (fs::exists(d.path() / "modelDescription.xml")) unpacked = true;
        if (!unpacked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(unpacked) << "the FMU was never unpacked";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_TRUE(fs::is_empty(unpack)) << "left behind: " << fs::directory_iterator(unpack)->path();
}

INSTANTIATE_TEST_SUITE_P(Fmi, Stopped,
                         testing::Values(StopCase{SIGINT, true}, StopCase{SIGTERM, true}, StopCase{SIGINT, false},
                                         StopCase{SIGTERM, false}),
                         [](const auto& i) {
                             return std::string(i.param.sig == SIGINT ? "sigint" : "sigterm") +
                                    (i.param.command ? "_command" : "_library");
                         });

} // namespace
