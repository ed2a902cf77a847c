/*
 * Table tests for reading a version triple out of text and for deciding whether a version is newer
 * than the program's own "0.5.2". The rows fix these rules: surrounding ASCII and Unicode blanks
 * are trimmed; any number of leading "v" or "V" are stripped; anything after "-" or "+" that
 * follows the third number is ignored; exactly three parts of ASCII decimal digits are needed; a
 * part above the uint64 range is refused. Text that yields no triple never counts as newer.
 */
#include "quirn/updater/versions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quirn::updater {
namespace {

// Each row holds the expected triple, or nullopt when `parse_semver` must refuse the text.
struct VersionCase {
    const char* name;
    std::string text;
    std::optional<VersionTriple> triple;
    bool newer_than_current = false;  // against "0.5.2"
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class VersionRule : public ::testing::TestWithParam<VersionCase> {};

// Both checks run on every row, so an unparsable row also confirms that it is not treated as
// newer.
TEST_P(VersionRule, ReadsTheTripleAndComparesWithTheProgramVersion) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_semver(c.text), c.triple);
    EXPECT_EQ(is_newer_version("0.5.2", c.text), c.newer_than_current);
}

// The largest uint64 value, 2^64 − 1. "Largest" accepts it, while one more, in "Overflow", must be
// refused.
constexpr std::uint64_t kMax = 18446744073709551615ull;

INSTANTIATE_TEST_SUITE_P(
    Table, VersionRule,
    ::testing::Values(
        VersionCase{"Same", "0.5.2", VersionTriple{0, 5, 2}, false},
        VersionCase{"LeadingV", "v0.5.2", VersionTriple{0, 5, 2}, false},
        VersionCase{"EveryLeadingVOfBothCases", "vV1.2.3", VersionTriple{1, 2, 3}, true},
        VersionCase{"BlanksAround", " \t0.5.2\n", VersionTriple{0, 5, 2}, false},
        VersionCase{"UnicodeBlanksAround", "\u3000v0.6.0\u00a0", VersionTriple{0, 6, 0}, true},
        VersionCase{"BlankAfterV", "v 0.6.0", std::nullopt, false},
        VersionCase{"HotfixSuffixIgnored", "0.5.2-hotfix", VersionTriple{0, 5, 2}, false},
        VersionCase{"BuildSuffixIgnored", "0.5.3+build.7", VersionTriple{0, 5, 3}, true},
        VersionCase{"NumbersNotText", "0.5.10", VersionTriple{0, 5, 10}, true},
        VersionCase{"PreReleaseOfNewerCounts", "0.6.0-rc.1", VersionTriple{0, 6, 0}, true},
        VersionCase{"Older", "0.4.99", VersionTriple{0, 4, 99}, false},
        VersionCase{"MajorWins", "1.0.0", VersionTriple{1, 0, 0}, true},
        VersionCase{"TwoParts", "0.6", std::nullopt, false},
        VersionCase{"FourParts", "0.6.0.1", std::nullopt, false},
        VersionCase{"EmptyPart", "0..6", std::nullopt, false},
        VersionCase{"TrailingDot", "0.6.0.", std::nullopt, false},
        VersionCase{"LeadingZeros", "00.06.010", VersionTriple{0, 6, 10}, true},
        VersionCase{"Largest", "18446744073709551615.0.0", VersionTriple{kMax, 0, 0}, true},
        VersionCase{"Overflow", "18446744073709551616.0.0", std::nullopt, false},
        VersionCase{"PlusStartsTheSuffix", "0.+6.0", std::nullopt, false},
        VersionCase{"SuffixWithoutDash", "0.6.0rc1", std::nullopt, false},
        VersionCase{"InnerBlank", "0. 6.0", std::nullopt, false},
        VersionCase{"FullWidthDigits", "\uff10.\uff16.\uff10", std::nullopt, false},
        VersionCase{"OnlyV", "v", std::nullopt, false},
        VersionCase{"Empty", "", std::nullopt, false},
        VersionCase{"OnlySuffix", "-1.2.3", std::nullopt, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// When the current version itself does not parse, nothing is newer. A current version with a
// suffix, such as "v0.5.2-dev", still reads as 0.5.2, so 0.5.3 is newer.
TEST(VersionRule, CurrentWithoutVersionNeverSeesANewerOne) {
    EXPECT_FALSE(is_newer_version("dev", "9.9.9"));
    EXPECT_FALSE(is_newer_version("0.5", "9.9.9"));
    EXPECT_TRUE(is_newer_version("v0.5.2-dev", "0.5.3"));
}

}  // namespace
}  // namespace quirn::updater
