// The interface version: the host loads a plug-in that declares the version it speaks, and refuses one
// built against another version or declaring none, with a message naming the block and both versions.
#include <gtest/gtest.h>

#include <ostream>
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

TEST_P(InterfaceVersion, HostLoadsOnlyItsOwnVersion) {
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

const std::string kSpeaks = "this host speaks version " + std::to_string(ST_INTERFACE_VERSION);

INSTANTIATE_TEST_SUITE_P(
    Fixtures, InterfaceVersion,
    ::testing::Values(
        VersionCase{"fixture_version_current", {}},
        VersionCase{"fixture_version_other",
                    {"fixture_version_other: ", "fixture_version_other.so",
                     "built against plug-in interface version " + std::to_string(ST_INTERFACE_VERSION + 1), kSpeaks}},
        VersionCase{"fixture_version_none",
                    {"fixture_version_none: ", "fixture_version_none.so", "declares no plug-in interface version",
                     kSpeaks}}),
    [](const auto& info) { return std::string(info.param.fixture); });

} // namespace
