/*
 * Table-driven tests for quirn::text. Three trims differ in what counts as white space. ASCII case
 * folding and comparison leave all other bytes alone. escape_for_log turns any input into one
 * valid UTF-8 line. truncate_chars cuts by characters rather than bytes and marks the cut. Each
 * row is printed and named by its name field, so a failure points at its row.
 */
#include "quirn/base/text.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace quirn::text {
namespace {

// One input with the expected result of each of the three trims.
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
    // The two-argument form removes only the characters it is given, so line ends and form feeds
    // stay in that column.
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
    // Only A to Z change; non-ASCII bytes and the punctuation bordering the letter ranges stay as
    // they are.
    EXPECT_EQ(lower_ascii("Content-TYPE \xC3\x84@[`{"), "content-type \xC3\x84@[`{");
    EXPECT_TRUE(iequals_ascii("Sec-WebSocket-Protocol", "sec-websocket-protocol"));
    EXPECT_FALSE(iequals_ascii("host", "hosts"));
    EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4")) << "no Unicode folding";
    EXPECT_FALSE(iequals_ascii("@", "`")) << "neighbours of the letter ranges differ by 0x20 too";
}

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeForLog : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLog, OneLineAndUnambiguous) {
    const std::string escaped = escape_for_log(GetParam().in);
    EXPECT_EQ(escaped, GetParam().out);
    // Beyond the exact match, every output is checked to hold no C0 control or DEL byte and to be
    // valid UTF-8.
    for (const char ch : escaped) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte " << int(c) << " left in " << escaped;
    }
    EXPECT_TRUE(utf8::is_valid(escaped));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeForLog,
    ::testing::Values(
        EscapeCase{"PlainTextStays", "Sam Support <sam@example.com> 100%", "Sam Support <sam@example.com> 100%"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"ForgedLine", "boom\n[info] forged", "boom\\n[info] forged"},
        EscapeCase{"CarriageReturnAndTab", "a\r\n\tb", "a\\r\\n\\tb"},
        EscapeCase{"OtherC0AndDel", std::string("\0\x01\x1b[31m\x1f\x7f", 9), "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
        EscapeCase{"BackslashIsEscapedSoEscapesStayUnambiguous", "C:\\n\\x0a", "C:\\\\n\\\\x0a"},
        EscapeCase{"C1Controls", "a\xC2\x85" "b\xC2\x9B" "c\xC2\x80", "a\\u0085b\\u009bc\\u0080"},
        EscapeCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
        EscapeCase{"OtherUnicodeStays", "Gr\xC3\xBC\xC3\x9F \xC2\xA0\xE2\x80\xA7\xF0\x9F\x98\x80",
                   "Gr\xC3\xBC\xC3\x9F \xC2\xA0\xE2\x80\xA7\xF0\x9F\x98\x80"},
        EscapeCase{"InvalidBytesAsHex", "a\xFF" "b\xC2" "\n\xE2\x80", "a\\xffb\\xc2\\n\\xe2\\x80"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct TruncateCase {
    const char* name;
    std::string in;
    std::size_t max_chars;
    std::string out;
    friend void PrintTo(const TruncateCase& c, std::ostream* os) { *os << c.name; }
};

class TruncateChars : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateChars, CutsWholeCharactersAndMarksTheCut) {
    const auto& c = GetParam();
    // The limit includes the marker: "abcde" with 4 keeps "abc" and adds the ellipsis.
    EXPECT_EQ(truncate_chars(c.in, c.max_chars), c.out);
}

const std::string kEll = "\xE2\x80\xA6";  // …
const std::string kUmlauts = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F";  // äöüß: four characters, eight bytes
const std::string kEuro = "\xE2\x82\xAC";                        // €
const std::string kSmile = "\xF0\x9F\x98\x80";                  // U+1F600

INSTANTIATE_TEST_SUITE_P(
    Text, TruncateChars,
    ::testing::Values(TruncateCase{"Empty", "", 4, ""},
                      TruncateCase{"AsciiAtLimit", "abcd", 4, "abcd"},
                      TruncateCase{"AsciiOverLimit", "abcde", 4, "abc" + kEll},
                      TruncateCase{"TwoByteAtLimit", kUmlauts, 4, kUmlauts},
                      TruncateCase{"TwoByteOverLimit", kUmlauts + "x", 4, "\xC3\xA4\xC3\xB6\xC3\xBC" + kEll},
                      TruncateCase{"ThreeByteAtCut", "ab" + kEuro + kEuro + "c", 4, "ab" + kEuro + kEll},
                      TruncateCase{"FourByteAtLimit", "ab" + kSmile + kSmile, 4, "ab" + kSmile + kSmile},
                      TruncateCase{"FourByteAtCut", "ab" + kSmile + kSmile + "x", 4, "ab" + kSmile + kEll},
                      TruncateCase{"EllipsisInText", kEll + kEll + kEll + kEll + kEll, 4, kEll + kEll + kEll + kEll},
                      TruncateCase{"InvalidByteIsOneCharacter", "a\xFF" "bcd", 4, "a\xFF" "b" + kEll},
                      TruncateCase{"LimitOne", "ab", 1, kEll},
                      TruncateCase{"LimitZero", "ab", 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quirn::text
