/*
 * Tests quirn::json on records and enums declared with QUIRN_RECORD and QUIRN_ENUM. write produces
 * compact JSON in field declaration order. read<T> parses text into a typed value and reports
 * failures with fixed wording ending in a line and column. parse builds an untyped json::Value
 * document, and debug renders values in a struct-like notation. The types in quirn::testrec cover
 * strings, optionals, 64- and 32-bit integers, booleans, an enum, nested records, pairs, maps and
 * an all-defaulted record. The last test bounds memory and processor time on a two-megabyte array.
 */
#include "quirn/base/json.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace quirn::testrec {

enum class Color : std::uint8_t { Red, DarkBlue };
// Variants are written in snake case (DarkBlue becomes "dark_blue"), as the tests below expect,
// while debug prints them as declared.
QUIRN_ENUM(Color, Red, DarkBlue)

struct Inner {
    std::uint32_t a = 0;
    std::int32_t b = 0;
};
// The listed order is the order fields are written in; reading accepts any key order.
QUIRN_RECORD(Inner, (a, b))

struct Rec {
    std::string name;
    std::optional<std::string> note;
    std::uint64_t count = 0;
    bool flag = false;
    Color color = Color::Red;
    std::vector<Inner> inner;
    // Each pair is written as a two-element array, and repeated keys such as "x" are kept.
    std::vector<std::pair<std::string, std::string>> headers;
};
QUIRN_RECORD(Rec, (name, note, count, flag, color, inner, headers))

struct Defaulted {
    std::string text = "dflt";
    std::uint64_t n = 7;
    std::optional<bool> maybe;
};
// Written without a default marker, a record needs every non-optional key, as the "missing" error
// case shows.
QUIRN_RECORD(Defaulted, (text, n, maybe))
QUIRN_ALL_DEFAULTED(Defaulted)

struct Empty {};
// A record with no fields; debug prints only its name.
QUIRN_RECORD(Empty, ())

}  // namespace quirn::testrec

namespace quirn {
namespace {

using json::read;
using json::write;
using testrec::Color;
using testrec::Defaulted;
using testrec::Inner;
using testrec::Rec;

Rec sample() {
    Rec r;
    // Holds a quote, a backslash, a newline, a control byte, a slash and a non-ASCII character, so
    // one value exercises every escaping rule.
    r.name = "a\"b\\c\n\x01/ü";
    r.note = std::nullopt;
    // The largest uint64_t value, which a double cannot represent exactly.
    r.count = 18446744073709551615ull;
    r.flag = true;
    r.color = Color::DarkBlue;
    r.inner = {Inner{1, -2}};
    r.headers = {{"x", "1"}, {"x", "2"}};
    return r;
}

TEST(Json, WritesCompactInDeclarationOrder) {
    EXPECT_EQ(write(sample()),
              R"({"name":"a\"b\\c\n\u0001/ü","note":null,"count":18446744073709551615,"flag":true,)"
              R"("color":"dark_blue","inner":[{"a":1,"b":-2}],"headers":[["x","1"],["x","2"]]})");
}

TEST(Json, RoundTripsAndIgnoresKeyOrderAndUnknownKeys) {
    const Rec r = sample();
    auto back = read<Rec>(write(r));
    ASSERT_TRUE(back) << back.error().full();
    // Rec has no operator==, so the round trip is compared through a second write.
    EXPECT_EQ(write(*back), write(r));

    auto shuffled = read<Rec>(
        R"( {"zzz":[1,{"q":null}],"headers":[],"inner":[],"color":"red","flag":false,"count":3,"name":"n","zzz":5} )");
    ASSERT_TRUE(shuffled) << shuffled.error().full();
    EXPECT_EQ(shuffled->count, 3u);
    EXPECT_FALSE(shuffled->note.has_value());
}

struct ErrorCase {
    const char* name;
    // Printing only the name makes a failing row show its case name.
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
    const char* input;
    const char* error;
};

class JsonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonErrors, ReportsFixedWording) {
    auto r = read<Rec>(GetParam().input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), GetParam().error);
}

// The column counts bytes of the current line up to and including the last byte read. Example: in
// the "duplicate" row, column 18 is the closing quote of the second "name". An empty input
// therefore reports column 0.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonErrors,
    ::testing::Values(
        ErrorCase{"missing", R"({"note":null,"count":1,"flag":true,"color":"red","inner":[],"headers":[]})",
                  "missing field `name` at line 1 column 73"},
        ErrorCase{"duplicate", R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
        ErrorCase{"wrong_type_string", R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        ErrorCase{"negative_unsigned", R"({"name":"","note":null,"count":-1})",
                  "invalid value: integer `-1`, expected u64 at line 1 column 33"},
        ErrorCase{"negative_zero_unsigned", R"({"name":"","note":null,"count":-0})",
                  "invalid value: integer `-0`, expected u64 at line 1 column 33"},
        ErrorCase{"fraction", R"({"name":"","note":null,"count":1.5})",
                  "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
        ErrorCase{"exponent", R"({"name":"","note":null,"count":1e3})",
                  "invalid type: floating point `1000.0`, expected u64 at line 1 column 34"},
        ErrorCase{"u64_overflow", R"({"name":"","note":null,"count":18446744073709551616})",
                  "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 51"},
        ErrorCase{"null_for_required", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        ErrorCase{"unknown_variant", R"({"name":"","note":null,"count":1,"flag":true,"color":"Red"})",
                  "unknown variant `Red`, expected one of `red`, `dark_blue` at line 1 column 58"},
        ErrorCase{"enum_number", R"({"name":"","note":null,"count":1,"flag":true,"color":1})",
                  "invalid type: integer `1`, expected enum Color at line 1 column 54"},
        ErrorCase{"not_object", R"("text")", "invalid type: string \"text\", expected struct Rec at line 1 column 6"},
        ErrorCase{"array_not_object", "[1]", "invalid type: sequence, expected struct Rec at line 1 column 3"},
        ErrorCase{"u32_range", R"({"name":"","note":null,"count":1,"flag":true,"color":"red","inner":[{"a":4294967296,"b":0}]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 83"},
        ErrorCase{"i32_range", R"({"name":"","note":null,"count":1,"flag":true,"color":"red","inner":[{"a":1,"b":-2147483649}]})",
                  "invalid value: integer `-2147483649`, expected i32 at line 1 column 90"},
        ErrorCase{"pair_length", R"({"name":"","note":null,"count":1,"flag":true,"color":"red","inner":[],"headers":[["a","b","c"]]})",
                  "invalid length 3, expected a tuple of size 2 at line 1 column 94"},
        ErrorCase{"trailing", R"({"name":"x"} x)", "trailing characters at line 1 column 14"},
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"unterminated", R"({"name":)", "EOF while parsing a value at line 1 column 8"},
        ErrorCase{"second_line", "{\n\"name\": 1}", "invalid type: integer `1`, expected a string at line 2 column 9"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An offending string is quoted up to kMaxQuotedChars characters; a longer one keeps one character fewer and "…",
// cut at a character's end, so an error text stays short however long the value. Unknown variants are quoted as they
// are, the strings of "invalid type" messages in their debug form.
TEST(Json, QuotesAtMostAShortPrefixOfAnOffendingString) {
    // Joins piece times; repeat("x", 3) gives "xxx".
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    const std::size_t n = json::kMaxQuotedChars;
    const std::string cut = "\u2026";
    struct Case {
        const char* name;
        std::string value;
        std::string as_variant;  // quoted as it is
        std::string as_debug;    // quoted in the debug form, quotes included
    };
    // Case values are counted in characters, not bytes. The Escaped case uses newlines: the
    // variant message quotes them raw, while the debug form shows each as \n.
    const std::vector<Case> cases{
        {"ExactlyTheLimit", repeat("x", n), repeat("x", n), '"' + repeat("x", n) + '"'},
        {"OneCharacterOver", repeat("x", n + 1), repeat("x", n - 1) + cut, '"' + repeat("x", n - 1) + cut + '"'},
        {"QuarterOfAMegabyte", repeat("x", 250000), repeat("x", n - 1) + cut, '"' + repeat("x", n - 1) + cut + '"'},
        {"TwoByteCharacters", repeat("\u00e4", n + 500), repeat("\u00e4", n - 1) + cut,
         '"' + repeat("\u00e4", n - 1) + cut + '"'},
        {"Escaped", repeat("\n", 2 * n), repeat("\n", n - 1) + cut, '"' + repeat("\\n", n - 1) + cut + '"'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        json::write_string(text, c.value);
        // A lone string consumes the whole text, so every error is placed at its last byte, which
        // is column text.size().
        const std::string place = " at line 1 column " + std::to_string(text.size());

        auto variant = read<Color>(text);
        ASSERT_FALSE(variant);
        EXPECT_EQ(variant.error().outermost(),
                  "unknown variant `" + c.as_variant + "`, expected one of `red`, `dark_blue`" + place);

        auto record = read<Rec>(text);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().outermost(), "invalid type: string " + c.as_debug + ", expected struct Rec" + place);
    }
}

TEST(Json, NumberAtEndOfInputHasAPosition) {
    auto r = read<std::uint8_t>("300");
    ASSERT_FALSE(r);
    // A number ending the input is still placed at its last digit.
    EXPECT_EQ(r.error().outermost(), "invalid value: integer `300`, expected u8 at line 1 column 3");
}

TEST(Json, NegativeZeroIsRefusedForUnsignedAndZeroForSigned) {
    auto u = read<std::uint8_t>("-0");
    ASSERT_FALSE(u);
    // Unsigned targets refuse a minus sign even on zero, while signed targets read -0 as 0.
    EXPECT_EQ(u.error().outermost(), "invalid value: integer `-0`, expected u8 at line 1 column 2");
    auto i = read<std::int32_t>("-0");
    ASSERT_TRUE(i) << i.error().outermost();
    EXPECT_EQ(*i, 0);
    auto zero = read<std::uint8_t>("0");
    ASSERT_TRUE(zero) << zero.error().outermost();
    EXPECT_EQ(*zero, 0);
}

TEST(Json, DefaultsOnlyForMissingKeys) {
    auto r = read<Defaulted>("{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "dflt");
    EXPECT_EQ(r->n, 7u);
    auto null_text = read<Defaulted>(R"({"text":null})");
    ASSERT_FALSE(null_text);
    // Column 12 is the last byte of null.
    EXPECT_EQ(null_text.error().outermost(), "invalid type: null, expected a string at line 1 column 12");
}

TEST(Json, TrailingWhitespaceAllowedOtherBytesNot) {
    EXPECT_TRUE(read<Defaulted>("{} \t\r\n"));
    // A vertical tab is not JSON white space, so it counts as trailing characters, as does a
    // second value.
    EXPECT_FALSE(read<Defaulted>("{}\v"));
    EXPECT_FALSE(read<Defaulted>("{}{}"));
}

TEST(Json, SixtyFourBitIntegersAreExact) {
    // 9007199254740993 is 2^53 + 1, so reading or writing through a double would change it.
    auto r = read<std::uint64_t>("9007199254740993");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9007199254740993ull);
    EXPECT_EQ(write(std::uint64_t{9007199254740993ull}), "9007199254740993");
}

TEST(Json, InvalidUtf8IsRejectedOnReadAndRepairedOnWrite) {
    // A byte that cannot start a UTF-8 sequence makes the read fail.
    EXPECT_FALSE(read<std::string>("\"\xff\""));
    // On write, the lone invalid byte and the truncated sequence at the end are each replaced by
    // the same three-byte sequence.
    EXPECT_EQ(write(std::string("a\xff" "b\xe2\x82")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(Json, NestingIsBounded) {
    // 200 nested arrays exceed the parser's depth bound, so parse fails instead of recursing that
    // deep.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = json::parse(deep);
    EXPECT_FALSE(r);
}

TEST(Json, DebugForm) {
    EXPECT_EQ(json::debug(sample()),
              "Rec { name: \"a\\\"b\\\\c\\n\\u{1}/ü\", note: None, count: 18446744073709551615, flag: true, "
              "color: DarkBlue, inner: [Inner { a: 1, b: -2 }], headers: [(\"x\", \"1\"), (\"x\", \"2\")] }");
    EXPECT_EQ(json::debug(testrec::Empty{}), "Empty");
    EXPECT_EQ(json::debug(std::optional<std::string>("\x7f\xc2\x85 \t")), "Some(\"\\u{7f}\\u{85} \\t\")");
}

TEST(Json, DocumentKeepsDuplicatesInOrder) {
    // An untyped document keeps every member, duplicates included, in text order; only typed reads
    // reject or merge duplicates.
    auto v = json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->members()[2].key(), "a");
    EXPECT_EQ(v->members()[2].value.unsigned_value(), 3u);
}

TEST(Json, MapLaterKeyReplacesEarlierAndValuesAreStillChecked) {
    using Map = std::map<std::string, Inner>;
    // The third member replaces the first "x", and std::map key order decides the output order.
    auto r = read<Map>(R"({"x":{"a":1,"b":1},"y":{"a":2,"b":2},"x":{"a":3,"b":3}})");
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at("x").a, 3u);
    EXPECT_EQ(write(*r), R"({"x":{"a":3,"b":3},"y":{"a":2,"b":2}})");
    EXPECT_EQ(json::debug(*r), R"({"x": Inner { a: 3, b: 3 }, "y": Inner { a: 2, b: 2 }})");

    auto empty = read<Map>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto replaced_bad = read<Map>(R"({"x":{"a":-1,"b":0},"x":{"a":1,"b":0}})");
    ASSERT_FALSE(replaced_bad);
    // The first "x" value is checked even though a later one would replace it; column 12 points
    // into it.
    EXPECT_EQ(replaced_bad.error().outermost(), "invalid value: integer `-1`, expected u32 at line 1 column 12");

    auto not_object = read<Map>("[]");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().outermost(), "invalid type: sequence, expected a map at line 1 column 2");
    auto null = read<Map>("null");
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().outermost(), "invalid type: null, expected a map at line 1 column 4");
}

TEST(Json, CopiesOfValuesOwnTheirContent) {
    auto doc = json::parse(R"({"list":[1,"two",{"three":[true,null,-4,5.5]}],"k":"v"})");
    ASSERT_TRUE(doc);
    // The copy must own its content, because the document it came from is replaced two lines
    // below.
    json::Value copy = *doc;
    json::Value inner = copy.find("list")->items()[2];
    doc = json::parse("null");  // the original document is gone
    ASSERT_EQ(copy.members().size(), 2u);
    EXPECT_EQ(copy.members()[1].key(), "k");
    EXPECT_EQ(copy.find("list")->items()[1].text(), "two");
    const json::Value* three = inner.find("three");
    ASSERT_NE(three, nullptr);
    ASSERT_EQ(three->items().size(), 4u);
    EXPECT_TRUE(three->items()[0].boolean());
    EXPECT_TRUE(three->items()[1].is_null());
    EXPECT_EQ(three->items()[2].integer(), -4);
    EXPECT_EQ(three->items()[3].number(), 5.5);
    // Assigning a part of the value to the value itself must leave a valid result.
    copy = copy.find("list")->items()[2];  // a part of itself
    EXPECT_EQ(copy.find("three")->items().size(), 4u);
    copy = inner;
    EXPECT_EQ(copy.find("three")->items().size(), 4u);
    // Accessors of another kind give nothing rather than reading the wrong payload.
    EXPECT_TRUE(copy.items().empty());
    EXPECT_TRUE(copy.text().empty());
    // A number asked for its members gives an empty list.
    EXPECT_TRUE(three->items()[2].members().empty());
}

// Processor time of the calling thread only, so waiting or other threads do not count.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and is a peak, so the difference below measures only growth
    // past any earlier peak.
    return usage.ru_maxrss;
}

// A large flat array costs a small node per value, and the position of an error at its end comes
// from the same pass: two 2 MiB texts of a million numbers each stay far below the 630 MB the
// earlier 128-byte nodes needed in a sanitizer build, and nothing searches the text byte by byte.
TEST(Json, LargeArrayIsCompactAndErrorsAtItsEndAreFound) {
    // These size bounds keep the node cost of a million-element array small.
    static_assert(sizeof(json::Value) <= 16);
    static_assert(sizeof(json::Member) <= 32);
    // Starting from "[0" and adding ",0" until near 2 MiB gives about a million elements.
    std::string text = "[0";
    text.reserve(2u << 20);
    while (text.size() < (2u << 20) - 8) text += ",0";
    // Each suffix adds three bytes before its offending byte: the "1" of ",-1" and the "x" of
    // ",0x" both sit at column text.size() + 3.
    const std::string column = std::to_string(text.size() + 3);
    const long before = peak_rss_kib();
    const double start = thread_cpu_seconds();

    auto typed = json::read<std::vector<std::uint8_t>>(text + ",-1]");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().outermost(), "invalid value: integer `-1`, expected u8 at line 1 column " + column);
    auto syntax = json::parse(text + ",0x]");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().outermost(), "syntax error at line 1 column " + column);

    // Processor time of this thread, so that a loaded machine does not count: a search byte by byte would take
    // hours; 0.03 s in a release build.
    EXPECT_LT(thread_cpu_seconds() - start, 20.0);
    // 250 * 1024 KiB is a ceiling of 250 MiB of peak growth.
    EXPECT_LT(peak_rss_kib() - before, 250 * 1024);
}

}  // namespace
}  // namespace quirn
