/*
 * Checks lossy UTF-8 repair, scalar decoding and encoding, whitespace classification, and the
 * context chain of Result errors. The repair cases run as a table, each test named by its name
 * field, and every repaired output must also pass is_valid.
 */
#include "quirn/base/error.hpp"
#include "quirn/base/utf8.hpp"

#include <gtest/gtest.h>

namespace quirn {
namespace {

struct Repair {
    const char* name;
    // Lets gtest print a failing parameter by its name rather than as raw bytes.
    friend void PrintTo(const Repair& c, std::ostream* os) { *os << c.name; }
    std::string in;
    std::string out;
};

class MakeValid : public ::testing::TestWithParam<Repair> {};

TEST_P(MakeValid, ReplacesMaximalInvalidSubparts) {
    EXPECT_EQ(utf8::make_valid(GetParam().in), GetParam().out);
    // Checks validity apart from the expected text, so a wrong table entry cannot hide invalid
    // output.
    EXPECT_TRUE(utf8::is_valid(utf8::make_valid(GetParam().in)));
}

// The sequence make_valid is expected to write in place of each invalid subpart.
const std::string R = "\xEF\xBF\xBD";

// A truncated sequence collapses to one R, even when ASCII follows, while the overlong, surrogate
// and above_max inputs get one R per byte.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeValid,
    ::testing::Values(Repair{"ascii", "abc", "abc"}, Repair{"valid_multibyte", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Repair{"lone_continuation", "a\x80" "b", "a" + R + "b"},
                      Repair{"truncated_three_byte", "\xE2\x82", R},
                      Repair{"truncated_then_ascii", "\xE2\x82z", R + "z"},
                      Repair{"overlong", "\xC0\xAF", R + R},
                      Repair{"surrogate", "\xED\xA0\x80", R + R + R},
                      Repair{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      Repair{"ff", "\xFF", R}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Utf8, ScalarIterationAndWhitespace) {
    const std::string s = "a\xC3\xBC\xF0\x9F\x98\x80";
    // next advances pos past each decoded scalar, so three calls reach s.size().
    std::size_t pos = 0;
    EXPECT_EQ(utf8::next(s, pos), U'a');
    EXPECT_EQ(utf8::next(s, pos), U'\u00FC');
    EXPECT_EQ(utf8::next(s, pos), U'\U0001F600');
    EXPECT_EQ(pos, s.size());
    std::string back;
    // Encoding the same scalars again must give back s byte for byte.
    for (char32_t c : {U'a', U'\u00FC', U'\U0001F600'}) utf8::append(back, c);
    EXPECT_EQ(back, s);
    for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u3000', U'\u2028', U'\u0085'}) EXPECT_TRUE(utf8::is_whitespace(c));
    for (char32_t c : {U'a', U'\u200B', U'\u0007', U'\uFEFF'}) EXPECT_FALSE(utf8::is_whitespace(c));
}

TEST(Error, ContextChainOutermostFirst) {
    Result<int> r = Error("connection refused");
    // Each context call wraps the previous error, so the last call becomes the outermost link.
    r = context(std::move(r), "connect relay");
    r = context(std::move(r), "Verbindung fehlgeschlagen");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "Verbindung fehlgeschlagen");
    EXPECT_EQ(r.error().root(), "connection refused");
    // full joins the chain from outermost to root with ": ".
    EXPECT_EQ(r.error().full(), "Verbindung fehlgeschlagen: connect relay: connection refused");
    EXPECT_EQ(Error::with_cause("outer", Error("inner")).chain(), (std::vector<std::string>{"outer", "inner"}));
    // On success, context keeps the value and never uses the message.
    Result<int> fine = context(Result<int>(5), "unused");
    EXPECT_EQ(*fine, 5);
}

}  // namespace
}  // namespace quirn
