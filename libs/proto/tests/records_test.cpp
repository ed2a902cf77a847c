/*
 * Checks the JSON forms of the protocol records: exact written bytes with keys in declaration
 * order, round trips, header lists, defaults for missing keys, and a table of reader error
 * messages compared up to their position suffix.
 */
#include "quirn/proto/control.hpp"
#include "quirn/proto/heads.hpp"
#include "quirn/proto/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quirn::proto {
namespace {

// Exact bytes of every record written on its own.
TEST(RecordsGolden, WritesExactBytes) {
    // Empty strings and zero values are written, not left out.
    EXPECT_EQ(json::write(ChatMessage{"a", "customer", "Anna", "", 0}),
              R"({"id":"a","sender_role":"customer","sender_name":"Anna","text":"","ts_ms":0})");
    EXPECT_EQ(json::write(DisplayInfo{1, 0, "Main", 1920, 1080, -1920, 0, true}),
              R"({"id":1,"index":0,"name":"Main","width":1920,"height":1080,"x":-1920,"y":0,"is_primary":true})");
    // An enum value is written as its snake_case string.
    EXPECT_EQ(json::write(QualityPreset::LowBandwidth), R"("low_bandwidth")");
    EXPECT_EQ(json::write(HttpResponseHead{204, {}}), R"({"status":204,"headers":[]})");
    // Headers are an array of two-element arrays, so repeated names stay separate and in order.
    EXPECT_EQ(json::write(HttpResponseHead{200, {{"set-cookie", "a"}, {"set-cookie", "b"}}}),
              R"({"status":200,"headers":[["set-cookie","a"],["set-cookie","b"]]})");
    // An empty subprotocol is written as null rather than left out.
    EXPECT_EQ(json::write(WsOpenedHead{}), R"({"subprotocol":null})");
    EXPECT_EQ(json::write(WsClosePayload{1000, ""}), R"({"code":1000,"reason":""})");
    EXPECT_EQ(json::write(HttpRequestHead{"GET", "/a?b=1", {{"x", "1"}}}),
              R"({"method":"GET","path_and_query":"/a?b=1","headers":[["x","1"]]})");
    EXPECT_EQ(json::write(WsOpenHead{"/ws", {"a", "b"}}), R"({"path_and_query":"/ws","subprotocols":["a","b"]})");
}

TEST(RecordsGolden, ChatInControlMessageMatchesStandaloneOrder) {
    const ChatMessage m{"id1", "supporter", "Bernd", "hi", 42};
    const std::string alone = json::write(m);
    const std::string in_msg = json::write(ControlMsg(msg::Chat{m}));
    // The control message writes its "type" tag first, then the chat fields in the standalone
    // order; substr(1) drops the standalone object's opening brace.
    EXPECT_EQ(in_msg, R"({"type":"chat",)" + alone.substr(1));
}

TEST(Records, DisplayInfoRoundTripsNegativeOrigin) {
    const DisplayInfo d{7, 2, "Links", 2560, 1440, -1920, -5, false};
    auto back = json::read<DisplayInfo>(json::write(d));
    ASSERT_TRUE(back);
    // Negative x and y come back unchanged.
    EXPECT_EQ(*back, d);
}

TEST(Records, HeaderOrderAndRepeatsAreKept) {
    // The unknown key "extra" is ignored, and the repeated header name a keeps both pairs in
    // order.
    auto head = json::read<HttpRequestHead>(
        R"({"method":"POST","path_and_query":"/x","headers":[["a","1"],["b","2"],["a","3"]],"extra":true})");
    ASSERT_TRUE(head);
    ASSERT_EQ(head->headers.size(), 3u);
    EXPECT_EQ(head->headers[2], (std::pair<std::string, std::string>{"a", "3"}));
}

// A missing subprotocols gives an empty list and a missing reason an empty string; an explicit
// null is rejected, as the error table shows.
TEST(Records, HeadDefaultsApplyOnlyToMissingKeys) {
    auto ws = json::read<WsOpenHead>(R"({"path_and_query":"/ws"})");
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->subprotocols.empty());
    auto close = json::read<WsClosePayload>(R"({"code":1000})");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->reason, "");
}

struct BadRecord {
    const char* name;
    friend void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }
    // Type-erased, so one table can hold readers of different record types.
    std::function<Result<void>(std::string_view)> reader;
    const char* input;
    const char* error;
};

template <class T>
std::function<Result<void>(std::string_view)> reader_of() {
    // Captures nothing; the decoded record is dropped and only its error is kept.
    return [](std::string_view text) -> Result<void> {
        auto r = json::read<T>(text);
        if (!r) return r.error();
        return {};
    };
}

class RecordErrors : public ::testing::TestWithParam<BadRecord> {};

TEST_P(RecordErrors, Rejects) {
    auto r = GetParam().reader(GetParam().input);
    ASSERT_FALSE(r);
    const std::string text = r.error().outermost();
    // Cuts the text at " at line " so the expected messages do not depend on position; without
    // that suffix, find gives npos and the whole text is compared.
    EXPECT_EQ(text.substr(0, text.find(" at line ")), GetParam().error) << text;
}

// 4294967296 is one past the largest u32, and 70000 is over the largest u16; fractions are refused
// rather than truncated. The repeated name is reported even though required fields are missing,
// and an empty object reports id, the first declared field. Enum names must match exactly in case
// and underscore, and a number is not taken as an enum.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordErrors,
    ::testing::Values(
        BadRecord{"chat_missing_ts", reader_of<ChatMessage>(), R"({"id":"1","sender_role":"a","sender_name":"b","text":"c"})",
                  "missing field `ts_ms`"},
        BadRecord{"chat_not_object", reader_of<ChatMessage>(), R"("x")", "invalid type: string \"x\", expected struct ChatMessage"},
        BadRecord{"display_id_range", reader_of<DisplayInfo>(),
                  R"({"id":4294967296,"index":0,"name":"a","width":1,"height":1,"x":0,"y":0,"is_primary":true})",
                  "invalid value: integer `4294967296`, expected u32"},
        BadRecord{"display_repeated_name", reader_of<DisplayInfo>(), R"({"id":1,"name":"a","name":"b"})",
                  "duplicate field `name`"},
        BadRecord{"display_missing_first", reader_of<DisplayInfo>(), R"({})", "missing field `id`"},
        BadRecord{"preset_capital", reader_of<QualityPreset>(), R"("Sharp")",
                  "unknown variant `Sharp`, expected one of `sharp`, `balanced`, `low_bandwidth`"},
        BadRecord{"preset_hyphen", reader_of<QualityPreset>(), R"("low-bandwidth")",
                  "unknown variant `low-bandwidth`, expected one of `sharp`, `balanced`, `low_bandwidth`"},
        BadRecord{"preset_number", reader_of<QualityPreset>(), "1", "invalid type: integer `1`, expected enum QualityPreset"},
        BadRecord{"ws_subprotocols_null", reader_of<WsOpenHead>(), R"({"path_and_query":"/","subprotocols":null})",
                  "invalid type: null, expected a sequence"},
        BadRecord{"close_code_range", reader_of<WsClosePayload>(), R"({"code":70000})",
                  "invalid value: integer `70000`, expected u16"},
        BadRecord{"close_code_missing", reader_of<WsClosePayload>(), R"({"reason":"x"})", "missing field `code`"},
        BadRecord{"close_code_fraction", reader_of<WsClosePayload>(), R"({"code":1000.5})",
                  "invalid type: floating point `1000.5`, expected u16"},
        BadRecord{"header_triple", reader_of<HttpRequestHead>(),
                  R"({"method":"GET","path_and_query":"/","headers":[["a","b","c"]]})",
                  "invalid length 3, expected a tuple of size 2"},
        BadRecord{"header_missing", reader_of<HttpRequestHead>(), R"({"method":"GET","path_and_query":"/"})",
                  "missing field `headers`"},
        BadRecord{"head_not_object", reader_of<WsOpenHead>(), "[]", "invalid type: sequence, expected struct WsOpenHead"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quirn::proto
