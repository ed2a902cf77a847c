#include "quirn/base/text.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace quirn::text {
namespace {

struct TrimCase {
    const char* name;
    std::string in;
    std::string unicode;     // trim
    std::string ascii;       // trim_ascii
    std::string blank_tab;   // trim_ascii(s, " \t")
    friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, EachTrimRemovesOnlyItsOwnWhiteSpace) {
    const auto& c = GetParam();
    EXPECT_EQ(trim(c.in), c.unicode);
    EXPECT_EQ(trim_ascii(c.in), c.ascii);
    EXPECT_EQ(trim_ascii(c.in, " \t"), c.blank_tab);
}

const std::string kNbsp = "\xC2\xA0";          // U+00A0
const std::string kIdeographic = "\xE3\x80\x80";  // U+3000

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(TrimCase{"Empty", "", "", "", ""},
                      TrimCase{"OnlyBlanks", " \t ", "", "", ""},
                      TrimCase{"InnerSpaceKept", " a b ", "a b", "a b", "a b"},
                      TrimCase{"LineEndsAndFormFeeds", "\r\n\va\f\n", "a", "a", "\r\n\va\f\n"},
                      TrimCase{"UnicodeSpace", kNbsp + "a" + kIdeographic, "a", kNbsp + "a" + kIdeographic,
                               kNbsp + "a" + kIdeographic},
                      TrimCase{"InvalidBytesAreText", " \xFF" "a\x80 ", "\xFF" "a\x80", "\xFF" "a\x80",
                               "\xFF" "a\x80"},
                      TrimCase{"InvalidBytesBesideUnicodeSpace", kNbsp + "\xFF" + kNbsp, "\xFF",
                               kNbsp + "\xFF" + kNbsp, kNbsp + "\xFF" + kNbsp}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AsciiCase, OnlyAsciiLettersFold) {
    EXPECT_EQ(lower_ascii("Content-TYPE \xC3\x84@[`{"), "content-type \xC3\x84@[`{");
    EXPECT_TRUE(iequals_ascii("Sec-WebSocket-Protocol", "sec-websocket-protocol"));
    EXPECT_FALSE(iequals_ascii("host", "hosts"));
    EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4")) << "no Unicode folding";
    EXPECT_FALSE(iequals_ascii("@", "`")) << "neighbours of the letter ranges differ by 0x20 too";
}

}  // namespace
}  // namespace quirn::text
