// Co-simulation FMUs of the blocks: every block exports in both FMI versions and passes `fmu check`; driven
// by our importer it reproduces the block run through the host bit for bit; parameters set through FMI are
// checked by the block; unsafe archives are refused; the checker finds broken model descriptions.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "checker.hpp"
#include "importer.hpp"
#include "selftune/catalogue.hpp"
#include "selftune/fmi.hpp"
#include "support.hpp"

using namespace selftune;
using namespace selftune::fmi;
using selftune::test::same_bits;

namespace {

struct TempDir : test::TempDir {
    TempDir() : test::TempDir("selftune-test-fmi") {}
};

// Parameter values every block accepts (law_ahead's degrees 2, 1, 2; nD = 2).
std::vector<ParamValue> params_for(const catalogue::Entry& e) {
    std::vector<ParamValue> p;
    for (const catalogue::Parameter& q : e.parameters) {
        if (q.name == "T0") p.push_back({0.5});
        else if (q.name == "N") p.push_back({10.0});
        else if (q.name == "beta") p.push_back({1.0});
        else if (q.name == "nQ") p.push_back({1.0});
        else p.push_back({2.0});
    }
    return p;
}

// Inputs near a plausible operating point: a stable process model for the synthesis blocks, design
// targets, and small coefficients and signals for the laws, drawn from the test's own engine.
std::vector<double> inputs_for(const std::vector<std::string>& names, std::mt19937& rng) {
    std::vector<double> x;
    for (const std::string& n : names) {
        const double d = test::uniform(rng, -0.02, 0.02);
        if (n == "a1") x.push_back(-1.5 + d);
        else if (n == "a2") x.push_back(0.56 + d);
        else if (n == "a3") x.push_back(-0.05 + d);
        else if (n == "b1") x.push_back(0.05 + d);
        else if (n == "b2") x.push_back(0.04 + d);
        else if (n == "b3") x.push_back(0.01 + d);
        else if (n == "T0") x.push_back(1.0);
        else if (n == "N") x.push_back(10.0);
        else if (n == "xi") x.push_back(0.8);
        else if (n == "omega") x.push_back(0.2);
        else if (n == "kind") x.push_back(0.0);
        else if (n == "kappa") x.push_back(1.0);
        else if (n == "KP" || n == "TI") x.push_back(1.0 + d);
        else x.push_back(test::uniform(rng, -0.5, 0.5));
    }
    return x;
}

struct Case {
    std::string block;
    int version;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.block << " FMI " << c.version; }
std::string case_name(const testing::TestParamInfo<Case>& i) {
    return i.param.block + "_fmi" + std::to_string(i.param.version);
}
std::vector<Case> every_block() {
    std::vector<Case> out;
    for (const catalogue::Entry& e : catalogue::entries())
        for (int v : {3, 2}) out.push_back({e.name, v});
    return out;
}

std::string export_to(const std::string& dir, const std::string& block, int version,
                      const std::vector<ParamValue>& params) {
    BlockExport e;
    e.block = block;
    e.params = params;
    e.fmi_version = version;
    const std::string out = dir + "/" + block + "_" + std::to_string(version) + ".fmu";
    export_block(e, out);
    return out;
}

class EveryBlock : public testing::TestWithParam<Case> {};

// The FMU passes every check, and an importer that sets the inputs, reads the outputs and steps gets the
// block's own outputs step by step, bit for bit, with a block failure at the same step; two instances
// driven in turn stay independent.
TEST_P(EveryBlock, ExportsPassesCheckAndRunsAsTheBlock) {
    const Case c = GetParam();
    const catalogue::Entry& entry = *catalogue::find(c.block);
    const std::vector<ParamValue> params = params_for(entry);
    TempDir tmp;
    const std::string path = export_to(tmp.path, c.block, c.version, params);
    const std::vector<std::string> problems = check_fmu(path);
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);

    Block ref = test::started(c.block, params);
    const std::vector<std::string> in_names = catalogue::input_names(ref);
    const std::vector<std::string> out_names = catalogue::output_names(ref);
    const double T = ref.info().sample_period > 0 ? ref.info().sample_period : 1.0;

    Fmu fmu(path);
    std::vector<uint32_t> in_vr, out_vr;
    for (const std::string& n : in_names) in_vr.push_back(fmu.value_reference(n));
    for (const std::string& n : out_names) out_vr.push_back(fmu.value_reference(n));
    FmuInstance a(fmu, "a"), b(fmu, "b");
    for (FmuInstance* i : {&a, &b}) {
        i->enter_initialization(0.0);
        i->exit_initialization();
    }
    std::mt19937 rng(21);
    for (int k = 0; k < 12; ++k) {
        const std::vector<double> x = inputs_for(in_names, rng);
        std::copy(x.begin(), x.end(), ref.input().begin());
        std::vector<double> want;
        bool ref_failed = false;
        try {
            ref.outputs();
            want.assign(ref.output().begin(), ref.output().end());
            if (ref.info().has_state) ref.update();
        } catch (const HostError&) {
            ref_failed = true;
        }
        // Instance b gets other inputs first, then is stepped with them: a must not see them.
        b.set(in_vr, std::vector<double>(x.size(), 0.25));
        a.set(in_vr, x);
        std::vector<double> got;
        bool fmu_failed = false;
        try {
            got = a.get(out_vr);
            a.do_step(k * T, T);
        } catch (const FmuCallError&) {
            fmu_failed = true;
        }
        ASSERT_EQ(fmu_failed, ref_failed) << "step " << k;
        if (ref_failed) break;
        EXPECT_TRUE(same_bits(got, want)) << "step " << k << ": " << testing::PrintToString(got) << " vs "
                                          << testing::PrintToString(want);
        try {
            b.get(out_vr);
            b.do_step(k * T, T);
        } catch (const FmuCallError&) {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fmi, EveryBlock, testing::ValuesIn(every_block()), case_name);

// The timing contract on a law with state: outputs read at a communication point are those for the
// inputs just set and the current state, read again unchanged; after doStep and before new inputs they
// stay those of the last sample hit; new inputs give the next sample's outputs.
TEST(FmiTiming, OutputsOnDemandUpdateInDoStepHeldUntilNewInputs) {
    TempDir tmp;
    const std::vector<ParamValue> params{{0.5}};
    const std::string path = export_to(tmp.path, "law_coef", 3, params);
    Block ref = test::started("law_coef", params);
    Fmu fmu(path);
    std::vector<uint32_t> in_vr;
    for (const char* n : {"e", "q0", "q1", "q2", "p1", "p2", "u_prev"}) in_vr.push_back(fmu.value_reference(n));
    const uint32_t u = fmu.value_reference("u");
    FmuInstance f(fmu, "timing");
    f.enter_initialization(0.0);
    f.exit_initialization();
    const std::vector<std::vector<double>> xs = {{1, 1.5, -1, 0.25, -1, 0, 0}, {0.5, 1.5, -1, 0.25, -1, 0, 1.5},
                                                 {-0.25, 1.5, -1, 0.25, -1, 0, 1.25}};
    double held = 0.0;
    for (size_t k = 0; k < xs.size(); ++k) {
        f.set(in_vr, xs[k]);
        const double first = f.get(u), again = f.get(u);
        const double want = test::step(ref, xs[k]);
        EXPECT_TRUE(same_bits(first, want)) << k;
        EXPECT_TRUE(same_bits(again, want)) << k;
        f.do_step(0.5 * static_cast<double>(k), 0.5);
        held = f.get(u);
        EXPECT_TRUE(same_bits(held, want)) << "after doStep " << k;
    }
    // A step of two sample periods is two sample hits with the inputs held.
    f.set(in_vr, xs[0]);
    f.do_step(1.5, 1.0);
    const double two = f.get(u);
    test::step(ref, xs[0]);
    const double want_two = test::step(ref, xs[0]);
    EXPECT_TRUE(same_bits(two, want_two));
    // Not a whole number of periods: refused.
    EXPECT_EQ(f.try_do_step(2.5, 0.3), 3);
}

// Parameters set through FMI are checked as the block checks them at sizing: a refused value gives an
// error status and the block's own message in the log; a parameter that fixes the FMU's widths cannot
// change them, and a fixed one cannot change while stepping.
TEST(FmiParameters, RefusedWithTheBlocksMessage) {
    struct Row {
        std::string block;
        std::vector<ParamValue> params;
        std::string name;
        double value;
        bool running;
        std::string message; // empty: accepted
    };
    const std::vector<Row> rows = {
        {"law_coef", {{0.5}}, "T0", 0.25, false, ""},
        {"law_coef", {{0.5}}, "T0", NAN, false, "law_coef: parameter 1 (T0) must be a positive sample period"},
        {"law_coef", {{0.5}}, "T0", 0.0, false, "law_coef: parameter 1 (T0) must be a positive sample period"},
        {"law_coef", {{0.5}}, "T0", 0.25, true, "T0 is fixed"}, // the law runs at the period it started with
        {"law_params", {{0.5}, {10.0}, {1.0}}, "N", 5.0, true, ""},
        {"law_params", {{0.5}, {10.0}, {1.0}}, "N", INFINITY, true, "law_params: parameter 2 (N)"},
        {"pole2_r", {{2.0}}, "nD", 2.5, false, ""},
        {"pole2_r", {{2.0}}, "nD", 3.0, false, "changes the block's port widths"},
        {"pole2_r", {{2.0}}, "nD", 2.0, true, "nD is fixed"},
    };
    TempDir tmp;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.block + " " + r.name + " = " + std::to_string(r.value));
        Fmu fmu(export_to(tmp.path, r.block, 3, r.params));
        FmuInstance f(fmu, "params");
        if (r.running) {
            f.enter_initialization(0.0);
            f.exit_initialization();
        }
        const int status = f.try_set(fmu.value_reference(r.name), r.value);
        if (r.message.empty()) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(f.messages().empty());
        } else {
            EXPECT_EQ(status, 3);
            ASSERT_FALSE(f.messages().empty());
            EXPECT_NE(f.messages().back().find(r.message), std::string::npos) << f.messages().back();
        }
    }
}

// Archives built entry by entry with libzip, to show what the importer refuses before writing a byte.
struct Entry {
    std::string name;
    std::string data;
    uint32_t unix_mode = 0100644;
};
void make_zip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    for (const Entry& e : entries) {
        zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW);
        ASSERT_GE(i, 0) << e.name;
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

TEST(FmiArchive, UnsafeArchivesAreRefusedAndLeaveNothing) {
    struct Row {
        std::vector<Entry> entries;
        uint64_t limit;
        std::string reason; // empty: unpacks
    };
    const std::string big(4096, 'x');
    const std::vector<Row> rows = {
        {{{"modelDescription.xml", "<x/>"}, {"resources/a.txt", "a"}}, 1 << 20, ""},
        {{{"../escape.txt", "x"}}, 1 << 20, "escapes the folder"},
        {{{"resources/../../escape.txt", "x"}}, 1 << 20, "escapes the folder"},
        {{{"/etc/absolute.txt", "x"}}, 1 << 20, "is an absolute path"},
        {{{"link", "/etc/passwd", 0120777}}, 1 << 20, "is a symbolic link"},
        {{{"dir\\file.txt", "x"}}, 1 << 20, "backslash"},
        {{{"a.txt", big}, {"b.txt", big}}, 6000, "unpacks to more than 6000 bytes"},
    };
    TempDir tmp;
    // The archives unpack below TMPDIR: a folder of this test's own, so that what other tests running at the
    // same time create in the system's temporary folder does not count as left behind.
    const std::string unpack_root = tmp.path + "/unpack";
    std::filesystem::create_directory(unpack_root);
    const char* const old_tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", unpack_root.c_str(), 1);
    struct RestoreTmpdir {
        const char* old;
        std::string saved;
        ~RestoreTmpdir() { old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR"); }
    } restore{old_tmpdir, saved_tmpdir};
    int n = 0;
    for (const Row& r : rows) {
        const std::string zip = tmp.path + "/case" + std::to_string(n++) + ".zip";
        make_zip(zip, r.entries);
        SCOPED_TRACE(r.entries.front().name);
        const auto before = std::distance(std::filesystem::directory_iterator(unpack_root),
                                          std::filesystem::directory_iterator{});
        if (r.reason.empty()) {
            UnpackedArchive u(zip, r.limit);
            EXPECT_TRUE(std::filesystem::is_regular_file(u.dir() + "/resources/a.txt"));
            EXPECT_EQ(std::filesystem::status(u.dir()).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all);
            continue;
        }
        try {
            UnpackedArchive u(zip, r.limit);
            ADD_FAILURE() << "unpacked";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(tmp.path + "/escape.txt"));
        const auto after = std::distance(std::filesystem::directory_iterator(unpack_root),
                                         std::filesystem::directory_iterator{});
        EXPECT_EQ(after, before) << "a temporary folder was left behind";
    }
}

// Each row breaks one rule in an exported model description; the checker names it.
TEST(FmiCheck, BrokenModelDescriptionsAreReported) {
    TempDir tmp;
    const std::string path3 = export_to(tmp.path, "law_coef", 3, {{0.5}});
    const std::string path2 = export_to(tmp.path, "law_coef", 2, {{0.5}});
    const std::string md3 = Fmu(path3).description().version == 3 ? [&] {
        UnpackedArchive u(path3);
        std::ifstream in(u.dir() + "/modelDescription.xml");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }() : "";
    std::string md2;
    {
        UnpackedArchive u(path2);
        std::ifstream in(u.dir() + "/modelDescription.xml");
        std::stringstream s;
        s << in.rdbuf();
        md2 = s.str();
    }
    ASSERT_TRUE(check_model_description(md3).empty()) << testing::PrintToString(check_model_description(md3));
    ASSERT_TRUE(check_model_description(md2).empty()) << testing::PrintToString(check_model_description(md2));
    struct Row {
        int version;
        std::string from, to, problem;
    };
    const std::vector<Row> rows = {
        {3, "name=\"q1\"", "name=\"q0\"", "the name is used twice"},
        {3, "valueReference=\"4\"", "valueReference=\"3\"", "value reference 3 is used twice"},
        {3, "causality=\"output\" variability=\"discrete\" initial=\"calculated\"",
         "causality=\"output\" variability=\"discrete\" initial=\"calculated\" start=\"0\"", "a start value is not allowed"},
        {3, "causality=\"parameter\" variability=\"fixed\"", "causality=\"parameter\" variability=\"discrete\"",
         "causality parameter with variability discrete is not allowed"},
        {3, "    <Output valueReference=\"9\"/>\n", "", "output 'u' is not listed among the outputs"},
        {3, "    <InitialUnknown valueReference=\"9\"/>\n", "", "'u' is missing from the initial unknowns"},
        {3, "<Output valueReference=\"9\"/>", "<Output valueReference=\"2\"/><Output valueReference=\"9\"/>",
         "'e' is listed as an output but is not one"},
        {3, "causality=\"independent\"", "causality=\"local\"", "0 independent variables"},
        {3, " start=\"0.5\"", "", "a start value is required"},
        {3, "modelIdentifier=\"law_coef\"", "modelIdentifier=\"1law\"", "is not a C identifier"},
        {3, "<Output valueReference=\"9\"/>", "<Output valueReference=\"99\"/>", "valueReference 99 names no variable"},
        {2, "causality=\"input\" variability=\"discrete\"", "causality=\"input\" variability=\"discrete\" initial=\"exact\"",
         "initial=\"exact\" is not allowed for causality input"},
        {2, "causality=\"parameter\" variability=\"fixed\"", "causality=\"parameter\"",
         "a parameter must state its variability"},
        {2, "<Unknown index=\"10\"/>\n    </InitialUnknowns>", "<Unknown index=\"11\"/>\n    </InitialUnknowns>",
         "index 11 names no variable"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.to);
        std::string md = r.version == 3 ? md3 : md2;
        const size_t at = md.find(r.from);
        ASSERT_NE(at, std::string::npos) << r.from;
        md.replace(at, r.from.size(), r.to);
        const std::vector<std::string> problems = check_model_description(md);
        bool found = false;
        for (const std::string& p : problems) found = found || p.find(r.problem) != std::string::npos;
        EXPECT_TRUE(found) << testing::PrintToString(problems);
    }
}

} // namespace
