// The plug-in interface: the host loads a plug-in of its own major version and a minor no newer than its
// own (a plug-in built for an older minor steps as it always did), and refuses a newer minor, another major
// or no version, with a message naming the block and both versions. Every operation of the interface
// header says in which phases a block may use it.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "block.hpp"
#include "selftune/sfunction.h"

using namespace selftune;

namespace {

struct VersionCase {
    const char* fixture;
    std::vector<std::string> message; // parts of the refusal; empty: the plug-in loads and runs
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.fixture; }

class InterfaceVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterfaceVersion, HostLoadsItsMajorUpToItsMinor) {
    const VersionCase& c = GetParam();
    const SearchPath fixtures{{SELFTUNE_FIXTURES_DIR}};
    std::string error;
    try {
        Block b(c.fixture, {}, fixtures);
        b.start();
        b.initialize();
        b.input()[0] = 1.5;
        b.outputs();
        EXPECT_EQ(b.output()[0], 3.0);
    } catch (const HostError& e) {
        error = e.what();
    }
    if (c.message.empty()) {
        EXPECT_EQ(error, "");
        return;
    }
    ASSERT_FALSE(error.empty()) << c.fixture << " was loaded";
    for (const std::string& part : c.message) EXPECT_NE(error.find(part), std::string::npos) << error;
}

std::string version(int major, int minor) { return std::to_string(major) + "." + std::to_string(minor); }

const std::string kSpeaks =
    "this host speaks version " + version(ST_INTERFACE_VERSION_MAJOR, ST_INTERFACE_VERSION_MINOR);
const std::string kBuiltAgainst = "built against plug-in interface version ";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, InterfaceVersion,
    ::testing::Values(
        VersionCase{"fixture_version_current", {}}, VersionCase{"fixture_version_flags_only", {}},
        VersionCase{"fixture_version_older_minor", {}},
        VersionCase{"fixture_version_newer_minor",
                    {"fixture_version_newer_minor: ", "fixture_version_newer_minor.so",
                     kBuiltAgainst + version(ST_INTERFACE_VERSION_MAJOR, ST_INTERFACE_VERSION_MINOR + 1), kSpeaks}},
        VersionCase{"fixture_version_other_major",
                    {"fixture_version_other_major: ", kBuiltAgainst + version(ST_INTERFACE_VERSION_MAJOR + 1, 0),
                     kSpeaks}},
        VersionCase{"fixture_version_none",
                    {"fixture_version_none: ", "fixture_version_none.so", "declares no plug-in interface version",
                     kSpeaks}}),
    [](const auto& info) { return std::string(info.param.fixture); });

// Each function the header declares, and each flag, is tagged on its line with the phases of an
// instance's life in which a block may use it, from the one vocabulary.
TEST(InterfaceHeader, EveryOperationAndFlagSaysWhenItMayBeUsed) {
    std::ifstream header(SELFTUNE_INTERFACE_HEADER);
    ASSERT_TRUE(header) << SELFTUNE_INTERFACE_HEADER;
    const std::regex declaration(R"(^\s*(static inline )?[A-Za-z_][\w\s\*]*\b(st_\w+|mx\w+|\(\*st_\w+\))\s*\()");
    const std::regex flag(R"(^\s*ST_FLAG_\w+ = )");
    const std::regex tag(R"(\[(registration|negotiation|start|step|tuning|terminate|any)\])");
    const std::regex any_tag(R"(\[([a-z]+)\])");
    const std::set<std::string> vocabulary = {"registration", "negotiation", "start", "step",
                                              "tuning", "terminate", "any", "threading"};
    int operations = 0;
    std::string line;
    while (std::getline(header, line)) {
        for (auto it = std::sregex_iterator(line.begin(), line.end(), any_tag); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(vocabulary.count((*it)[1].str())) << "a tag outside the vocabulary: " << line;
        if (!std::regex_search(line, declaration) && !std::regex_search(line, flag)) continue;
        ++operations;
        EXPECT_TRUE(std::regex_search(line, tag)) << "no phase tag: " << line;
    }
    EXPECT_GT(operations, 60);
}

} // namespace
