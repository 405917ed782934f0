// Every registered block against the block table, one test per block: it loads, sizes as declared, runs
// through its plug-in exactly as its design function computes, writes every output element at every call,
// and computes the same through its per-step methods as through the entry point's flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "block.hpp"
#include "catalogue.hpp"
#include "registry.hpp"
#include "selftune/catalogue.hpp"
#include "support.hpp"

using namespace selftune;

namespace {

// What the table expects of one block. The rows of kTable fill these fields by position, so
// reordering them, or adding one in the middle, silently shifts the numbers of all rows.
struct Row {
    int input_width; // with the parameters of params_for()
    int output_width;
    int params;
    int states;
    DeclaredForm form;
    // Compared as a whole word, so one extra or missing bit fails the block's test.
    uint32_t options;
};

// Short names that keep the rows of the table readable.
constexpr auto W = DeclaredForm::Width;
constexpr auto DI = DeclaredForm::Dimensions;
constexpr auto DD = DeclaredForm::DimensionsDouble;

// The block table; pole2_r and pole3_r sized with nD = 2.7, law_ahead with degrees 2, 1, 2.
const std::map<std::string, Row> kTable = {
    {"pole2_k_v1", {7, 5, 0, 0, W, 0x80002}},    {"pole2_m_v1", {7, 6, 0, 0, W, 0x80002}},
    {"pole2_k_v2", {6, 5, 0, 0, W, 0x80002}},    {"pole2_m_v2", {6, 6, 0, 0, DI, 0x80002}},
    {"pole2_r", {10, 6, 1, 0, W, 0}},            {"pole3_r", {12, 8, 1, 0, W, 0}},
    {"pole2_s", {8, 6, 0, 0, W, 0}},             {"ug2_back", {5, 5, 0, 0, DI, 0x80002}},
    {"ug2_fore", {5, 5, 0, 0, DI, 0x80002}},     {"ug2_bilin", {5, 5, 0, 0, DI, 0x80002}},
    {"ug2_integ", {5, 5, 0, 0, DI, 0x80002}},    {"ug2_four", {5, 5, 0, 0, DI, 0x80002}},
    {"ug2_deriv", {5, 6, 0, 0, W, 0x80002}},     {"ug2_kmod", {5, 6, 0, 0, W, 0x80002}},
    {"ug2_params", {5, 3, 0, 0, W, 0x80002}},    {"ug2_filt", {6, 5, 0, 0, W, 0x80002}},
    {"ug3_back", {7, 5, 0, 0, W, 0x80002}},      {"ug3_fore", {7, 5, 0, 0, W, 0x80002}},
    {"ug3_bilin", {7, 5, 0, 0, W, 0x80002}},     {"ug3_integ", {7, 5, 0, 0, W, 0x80002}},
    {"ug3_four", {7, 5, 0, 0, W, 0x80002}},      {"ug3_deriv", {7, 6, 0, 0, W, 0x80002}},
    {"ug3_kmod", {7, 6, 0, 0, W, 0x80002}},      {"ug3_params", {7, 3, 0, 0, W, 0x80002}},
    {"ug3_filt", {8, 5, 0, 0, W, 0x80002}},      {"pole2_dual", {7, 7, 0, 0, DD, 0x20080002}},
    {"pole3_dual", {9, 9, 0, 0, DD, 0x20080002}}, {"fset2_a", {4, 6, 0, 0, W, 0x80002}},
    {"fset2_b", {4, 6, 0, 0, W, 0x80002}},       {"fset3_a", {6, 6, 0, 0, DI, 0x80002}},
    {"fset3_b", {6, 6, 0, 0, DI, 0x80002}},      {"law_params", {5, 1, 3, 4, W, 0}},
    {"law_coef", {7, 1, 1, 3, W, 0}},            {"law_four", {7, 1, 1, 4, W, 0}},
    {"law_threepoly", {9, 1, 1, 3, W, 0}},       {"law_ahead", {11, 1, 4, 4, W, 0}},
};

// One value per dialog parameter, each a single element. The widths and state counts in kTable
// hold for these values, so the two change together: law_ahead's 2.9, 1.2 and 2.5 stand for
// degrees 2, 1 and 2, the fractions being dropped. A block not named here gets 0.1 for each
// parameter it declares, none when it declares none.
std::vector<ParamValue> params_for(const BlockDescriptor& d) {
    const std::string n = d.name;
    if (n == "pole2_r" || n == "pole3_r") return {{2.7}};
    if (n == "law_ahead") return {{0.1}, {2.9}, {1.2}, {2.5}};
    if (n == "law_params") return {{0.1}, {10.0}, {1.0}};
    std::vector<ParamValue> p;
    for (int i = 0; i < d.num_params; ++i) p.push_back({0.1});
    return p;
}

// A random input that keeps selectors (a set-point kind) within range: every element in (0.1, 1.9).
std::vector<double> random_input(std::mt19937_64& rng, int width) {
    // The generator comes from the caller, so successive calls give different inputs while a fixed
    // seed keeps the whole sequence repeatable.
    std::uniform_real_distribution<double> u(0.1, 1.9);
    std::vector<double> x(static_cast<size_t>(width));
    for (auto& v : x) v = u(rng);
    return x;
}

using test::same_bits;

// The names of all blocks in the registry: each test below runs once per block, named after it.
std::vector<std::string> block_names() {
    // Evaluated while GoogleTest registers the tests, before any of them runs, so the registry
    // must already be usable then.
    std::vector<std::string> names;
    for (const BlockDescriptor* d : registry()) names.emplace_back(d->name);
    return names;
}

// The test parameter is a block's name, looked up again in the registry by each test.
class EachBlock : public ::testing::TestWithParam<std::string> {
protected:
    const BlockDescriptor& descriptor() const {
        const BlockDescriptor* d = find_block(GetParam());
        // Throws because ASSERT_ macros work only in functions returning void; GoogleTest reports
        // the exception as a failure of that one test.
        if (!d) throw std::logic_error(GetParam() + " is not in the registry");
        return *d;
    }
};

// The public catalogue tells every kind of dialog parameter apart as the descriptor does (law_params' N and
// beta must be finite, which a plain "real" would hide).
TEST(Registry, PublicParameterKindsAreTheDescriptors) {
    // Read with at(), so a kind added to the descriptors but not here throws and fails the test
    // instead of passing unnoticed.
    const std::map<ParamKind, std::string> names = {{ParamKind::Real, "real"},
                                                    {ParamKind::FiniteReal, "finite_real"},
                                                    {ParamKind::SamplePeriod, "sample_period"},
                                                    {ParamKind::Count, "count"}};
    for (const BlockDescriptor* d : registry()) {
        const catalogue::Entry* e = catalogue::find(d->name);
        // The next lines read through the pointer and index the entry's parameters by the
        // descriptor's count, so both checks must end the test when they fail.
        ASSERT_NE(e, nullptr) << d->name;
        ASSERT_EQ(e->parameters.size(), static_cast<size_t>(d->num_params)) << d->name;
        for (int i = 0; i < d->num_params; ++i)
            EXPECT_EQ(catalogue::kind_name(e->parameters[static_cast<size_t>(i)].kind), names.at(d->params[i].kind))
                << d->name << " " << d->params[i].name;
    }
}

// Registry and table are compared in both directions: a block without a row fails in the first
// loop, a row without a block in the second.
TEST(Registry, NamesAreUniqueAndEachBlockIsInTheTable) {
    std::map<std::string, int> seen;
    for (const BlockDescriptor* d : registry()) {
        EXPECT_EQ(++seen[d->name], 1) << d->name;
        EXPECT_TRUE(kTable.count(d->name)) << d->name << " is not in the block table";
        // Compares addresses: the lookup must return the registry's own descriptor, not an equal
        // one.
        EXPECT_EQ(find_block(d->name), d);
    }
    EXPECT_EQ(find_block("no_such_block"), nullptr);
    for (const auto& [name, row] : kTable) EXPECT_NE(find_block(name), nullptr) << name << " is not built";
    // The two loops would still agree if a block vanished from registry and table together; the
    // fixed count catches that.
    EXPECT_EQ(registry().size(), 36u);
}

// Three computations run side by side on the same inputs: b through its methods, f through flags,
// and the descriptor's functions called directly with a state vector kept here. They must agree at
// each of 20 steps, so all three have to advance together.
TEST_P(EachBlock, LoadsSizesAndRunsAsItsDesignComputes) {
    std::mt19937_64 rng(99);
    const BlockDescriptor* d = &descriptor();
    auto it = kTable.find(d->name);
    ASSERT_NE(it, kTable.end()) << d->name << " is not in the block table";
    const Row& row = it->second;
    const auto params = params_for(*d);
    Block b(d->name, params);
    const BlockInfo& i = b.info();
    EXPECT_EQ(i.input_width, row.input_width);
    EXPECT_EQ(i.output_width, row.output_width);
    EXPECT_EQ(i.dialog_parameters, row.params);
    EXPECT_EQ(i.discrete_states, row.states);
    EXPECT_EQ(i.port_form, row.form);
    EXPECT_EQ(i.options, row.options);
    EXPECT_EQ(i.continuous_states, 0);
    EXPECT_TRUE(i.direct_feedthrough);
    EXPECT_TRUE(i.contiguous_input);
    const auto pv = first_elements(*d, params);
    EXPECT_EQ(catalogue_input_width(*d, pv), row.input_width);
    EXPECT_EQ(catalogue_num_states(*d, pv), row.states);
    EXPECT_EQ(input_names(*d, pv).size(), static_cast<size_t>(row.input_width));
    EXPECT_EQ(output_names(*d, pv).size(), static_cast<size_t>(row.output_width));

    b.negotiate();
    b.start();
    // Checked after negotiate() and start(). The 0.1 for a stateful block is the first value
    // params_for() gives it.
    EXPECT_EQ(i.sample_period, d->stateful() ? 0.1 : -1.0);
    EXPECT_EQ(i.sample_offset, 0.0);
    b.initialize();
    // The same block driven by flags alone, in step with b.
    HostSettings by_flags;
    by_flags.entry_point_only = true;
    Block f(d->name, params, {}, by_flags);
    f.negotiate();
    f.start();
    f.initialize();

    // The reference states start at zero, as the block's must after initialize(). At least one
    // element is kept so that a block without states still has a valid vector.
    std::vector<double> states(static_cast<size_t>(std::max(1, row.states)), 0.0);
    for (int step = 0; step < 20; ++step) {
        const auto x = random_input(rng, row.input_width);
        std::copy(x.begin(), x.end(), b.input().begin());
        b.outputs();
        const std::vector<double> first(b.output().begin(), b.output().end());
        // A second call without an update between must repeat the first result, so computing
        // outputs may not advance the states.
        b.outputs();
        const std::vector<double> second(b.output().begin(), b.output().end());
        std::copy(x.begin(), x.end(), f.input().begin());
        f.outputs();
        const std::vector<double> flagged(f.output().begin(), f.output().end());
        // The design function, run on two differently pre-filled output vectors: every element is
        // written, and the plug-in computes exactly what the function computes.
        std::vector<double> o1(first.size(), 1e300), o2(first.size(), -3.0);
        if (d->stateful()) {
            // A stateful block has one output, returned by value, so there is no vector to leave
            // unwritten and o2 simply takes the same number.
            o1[0] = d->law_output(x.data(), states.data(), pv.data());
            o2[0] = o1[0];
            // Must follow law_output(), which needs the states from before this step; b and f
            // likewise update after their outputs are taken.
            d->law_update(x.data(), states.data(), pv.data());
            b.update();
            f.update();
            const auto bs = b.states(), fs = f.states();
            // The reference states are not compared here; a difference in them shows through the
            // outputs of later steps.
            EXPECT_TRUE(std::equal(bs.begin(), bs.end(), fs.begin(), [](double p, double q) { return same_bits(p, q); }));
        } else {
            d->design(x.data(), o1.data(), pv.data());
            d->design(x.data(), o2.data(), pv.data());
        }
        for (size_t k = 0; k < first.size(); ++k) {
            EXPECT_TRUE(same_bits(first[k], second[k])) << "element " << k;
            EXPECT_TRUE(same_bits(first[k], flagged[k])) << "element " << k << " by flags";
            // An element the design function skips keeps its fill, 1e300 in one vector and -3.0 in
            // the other, and so differs.
            EXPECT_TRUE(same_bits(o1[k], o2[k])) << "element " << k << " not written";
            EXPECT_TRUE(same_bits(first[k], o1[k])) << "element " << k << ": plug-in " << first[k]
                                                    << ", design " << o1[k];
        }
    }
    b.terminate();
    f.terminate();
}

// The constructor must refuse the block, with the whole message matching. For pole2_r that is
// "pole2_r: expects 1 dialog parameter, got 2"; for pole2_s, which has none, "pole2_s: expects 0
// dialog parameters, got 1".
TEST_P(EachBlock, AnExtraDialogParameterDeclaresOnlyTheCount) {
    const BlockDescriptor* d = &descriptor();
    auto params = params_for(*d);
    params.push_back({1.0});
    try {
        Block b(d->name, params);
        // Reached when nothing was thrown; an exception of another type passes the handler and
        // fails the test as well.
        ADD_FAILURE() << d->name << " accepted an extra parameter";
    } catch (const HostError& e) {
        const std::string want = std::string(d->name) + ": expects " + std::to_string(d->num_params) +
                                 " dialog parameter" + (d->num_params == 1 ? "" : "s") + ", got " +
                                 std::to_string(params.size());
        EXPECT_EQ(e.what(), want);
    }
}

// The block's name becomes the last part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Registry, EachBlock, ::testing::ValuesIn(block_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
