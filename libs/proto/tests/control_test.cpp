/*
 * Pins the control message wire format with golden JSON texts, one or more per variant, each of
 * which must survive a round trip through a Control frame. Further tests cover the rules for
 * reading: key order, unknown and duplicate keys, type-only objects, exact 64-bit integers, and
 * null for optional versus plain members. A table of malformed inputs fixes the exact error text
 * before its position suffix. The last test pins the one-line debug forms.
 */
#include "quirn/proto/control.hpp"
#include "quirn/proto/frame.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quirn::proto {
namespace {

// Reused across the golden cases. kLeft lies left of and above the primary display, so its
// negative x and y check that signed coordinates survive the round trip.
const DisplayInfo kMain{69733378, 0, "Built-in Retina Display", 1512, 982, 0, 0, true};
const DisplayInfo kLeft{2, 1, "DELL U2720Q", 2560, 1440, -2560, -100, false};
// Must match DisplayInfo's member order exactly, since the payload is compared byte for byte.
constexpr const char* kMainJson =
    R"({"id":69733378,"index":0,"name":"Built-in Retina Display","width":1512,"height":982,"x":0,"y":0,"is_primary":true})";
constexpr const char* kLeftJson =
    R"({"id":2,"index":1,"name":"DELL U2720Q","width":2560,"height":1440,"x":-2560,"y":-100,"is_primary":false})";

// One golden case. Its name starts with the expected "type" value and becomes the test's name.
struct Golden {
    const char* name;
    // Prints only the name, which keeps gtest's parameter output short.
    friend void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }
    // Written through Frame::control, then compared with json.
    ControlMsg msg;
    std::string json;
};

// Rebuilt on each call. CoversEveryVariant relies on it listing every variant at least once.
std::vector<Golden> golden() {
    msg::Register reg;
    reg.reconnect_session_id = "s-1";
    reg.reconnect_token = "tok";
    reg.read_only = true;
    reg.hostname = "mac-mini";
    reg.device_id = "abc";
    reg.os = "macos";
    reg.displays = {kMain, kLeft};
    reg.selected_display = 1;
    // elevated stays false, so the full form still shows a default member written out.
    reg.auto_accept = true;
    reg.client_version = "0.5.2";
    reg.os_version = "14.4.1";
    reg.username = "anna";
    reg.run_mode = "desktop";
    reg.local_ip = "192.0.2.7";
    reg.quality_preset = QualityPreset::LowBandwidth;

    // Sets every optional, as the counterpart of heartbeat_empty, where all of them are null.
    msg::Heartbeat hb_full{1700000000000ull, false, std::vector<DisplayInfo>{kMain}, 0, QualityPreset::Balanced};

    return {
        {"register_full", reg,
         std::string(R"({"type":"register","reconnect_session_id":"s-1","reconnect_token":"tok","read_only":true,)") +
             R"("hostname":"mac-mini","device_id":"abc","os":"macos","displays":[)" + kMainJson + "," + kLeftJson +
             R"(],"selected_display":1,"elevated":false,"auto_accept":true,"client_version":"0.5.2",)" +
             R"("os_version":"14.4.1","username":"anna","run_mode":"desktop","local_ip":"192.0.2.7",)" +
             R"("quality_preset":"low_bandwidth"})"},
        {"register_default", msg::Register{},
         R"({"type":"register","reconnect_session_id":null,"reconnect_token":null,"read_only":false,"hostname":null,)"
         R"("device_id":null,"os":"","displays":[],"selected_display":0,"elevated":false,"auto_accept":false,)"
         R"("client_version":"","os_version":"","username":"","run_mode":"","local_ip":"","quality_preset":"sharp"})"},
        {"registered", msg::Registered{"sid", "123 456 789", "rt", "/s/sid", 3600, true},
         R"({"type":"registered","session_id":"sid","session_code":"123 456 789","reconnect_token":"rt",)"
         R"("viewer_path":"/s/sid","ttl_secs":3600,"reattached":true})"},
        {"heartbeat_empty", msg::Heartbeat{9007199254740993ull, {}, {}, {}, {}},
         R"({"type":"heartbeat","ts_ms":9007199254740993,"read_only":null,"displays":null,"selected_display":null,)"
         R"("quality_preset":null})"},
        {"heartbeat_full", hb_full,
         std::string(R"({"type":"heartbeat","ts_ms":1700000000000,"read_only":false,"displays":[)") + kMainJson +
             R"(],"selected_display":0,"quality_preset":"balanced"})"},
        {"heartbeat_ack", msg::HeartbeatAck{7}, R"({"type":"heartbeat_ack","ts_ms":7})"},
        {"viewer_count", msg::ViewerCount{2}, R"({"type":"viewer_count","active":2})"},
        {"update_mode", msg::UpdateMode{true}, R"({"type":"update_mode","read_only":true})"},
        {"update_auto_accept", msg::UpdateAutoAccept{false}, R"({"type":"update_auto_accept","auto_accept":false})"},
        {"update_displays", msg::UpdateDisplays{{kLeft}, 0},
         std::string(R"({"type":"update_displays","displays":[)") + kLeftJson + R"(],"selected_display":0})"},
        {"update_quality", msg::UpdateQuality{QualityPreset::Sharp}, R"({"type":"update_quality","preset":"sharp"})"},
        {"session_request", msg::SessionRequest{"r1", "Bernd Müller", "b@example.com"},
         R"({"type":"session_request","request_id":"r1","supporter_name":"Bernd Müller","supporter_email":"b@example.com"})"},
        {"session_decision", msg::SessionDecision{"r1", false},
         R"({"type":"session_decision","request_id":"r1","accepted":false})"},
        {"disconnect_viewers", msg::DisconnectViewers{}, R"({"type":"disconnect_viewers"})"},
        {"select_display", msg::SelectDisplay{3}, R"({"type":"select_display","index":3})"},
        {"select_quality", msg::SelectQuality{QualityPreset::LowBandwidth},
         R"({"type":"select_quality","preset":"low_bandwidth"})"},
        {"request_elevation", msg::RequestElevation{}, R"({"type":"request_elevation"})"},
        {"trigger_update", msg::TriggerUpdate{}, R"({"type":"trigger_update"})"},
        {"chat", msg::Chat{ChatMessage{"0011223344556677", "customer", "Anna", "Hallo \"du\"\n\t/ok", 5}},
         R"({"type":"chat","id":"0011223344556677","sender_role":"customer","sender_name":"Anna",)"
         R"("text":"Hallo \"du\"\n\t/ok","ts_ms":5})"},
        {"send_sas", msg::SendSas{}, R"({"type":"send_sas"})"},
        {"close_session", msg::CloseSession{}, R"({"type":"close_session"})"},
        {"terminate", msg::Terminate{"expired"}, R"({"type":"terminate","reason":"expired"})"},
        {"error", msg::Error{"bad \x01 thing"}, R"({"type":"error","message":"bad \u0001 thing"})"},
    };
}

// Runs once per golden case.
class ControlGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(ControlGolden, WritesExactBytesAndReadsBack) {
    const auto& g = GetParam();
    // Goes through Frame::control, so the bytes checked are a real Control payload.
    auto frame = Frame::control(g.msg);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.view(), g.json);
    // type_name must be a prefix of the case name, e.g. "heartbeat" for both heartbeat_empty and
    // heartbeat_full.
    EXPECT_EQ(g.msg.type_name(), std::string_view(g.name).substr(0, g.msg.type_name().size()));

    // Reads through decode_json, the same path a received frame takes, including its size limit.
    auto back = frame->decode_json<ControlMsg>();
    ASSERT_TRUE(back) << back.error().full();
    // The same alternative must come back, and writing it again must give the identical bytes,
    // which covers every member.
    EXPECT_EQ(back->value.index(), g.msg.value.index());
    EXPECT_EQ(json::write(*back), g.json);
}

// The case name becomes the test's suffix, so the names must be unique.
INSTANTIATE_TEST_SUITE_P(AllMessages, ControlGolden, ::testing::ValuesIn(golden()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// If a variant is added without a golden case, the set of indices ends up smaller than kVariants.
TEST(ControlGolden, CoversEveryVariant) {
    std::set<std::size_t> seen;
    for (const auto& g : golden()) seen.insert(g.msg.value.index());
    EXPECT_EQ(seen.size(), ControlMsg::kVariants);
}

// Unknown keys are skipped even when repeated, and "type" may come last.
TEST(ControlRead, KeyOrderAndUnknownKeysDoNotMatter) {
    auto m = ControlMsg::deserialize(
        R"({"reason":"x","extra":[1,2],"extra":{"a":null},"type":"terminate"})");
    ASSERT_TRUE(m) << m.error().full();
    ASSERT_TRUE(m->is<msg::Terminate>());
    EXPECT_EQ(m->get_if<msg::Terminate>()->reason, "x");
}

TEST(ControlRead, TypeOnlyObjects) {
    // A bare tag reads because all of Register's members default. It is compared through the
    // written JSON.
    auto reg = ControlMsg::deserialize(R"({"type":"register"})");
    ASSERT_TRUE(reg);
    EXPECT_EQ(json::write(*reg), json::write(ControlMsg(msg::Register{})));
    // An empty record ignores extra keys.
    auto sas = ControlMsg::deserialize(R"({"type":"send_sas","anything":[1]})");
    ASSERT_TRUE(sas);
    EXPECT_TRUE(sas->is<msg::SendSas>());
}

TEST(ControlRead, LargeIntegersAreExact) {
    // The largest u64 must come back exact. One more is refused in the too_large case.
    auto m = ControlMsg::deserialize(R"({"type":"viewer_count","active":18446744073709551615})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get_if<msg::ViewerCount>()->active, 18446744073709551615ull);
}

// null empties a std::optional. For a plain member it is an error, as the null_os and
// null_default_flag cases show.
TEST(ControlRead, NullSelectsAbsentOnlyForOptionals) {
    auto hb = ControlMsg::deserialize(R"({"type":"heartbeat","ts_ms":1,"read_only":null})");
    ASSERT_TRUE(hb);
    EXPECT_FALSE(hb->get_if<msg::Heartbeat>()->read_only.has_value());
    auto reg = ControlMsg::deserialize(R"({"type":"register","hostname":null})");
    ASSERT_TRUE(reg);
    EXPECT_FALSE(reg->get_if<msg::Register>()->hostname.has_value());
}

// One malformed input and the start of the error text it must produce.
struct BadCase {
    const char* name;
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
    const char* input;
    const char* error;  // without the position suffix
};

class ControlReadErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ControlReadErrors, NamesTheProblem) {
    // Calls deserialize directly, so these are the JSON reader's own messages with no frame
    // context added.
    auto m = ControlMsg::deserialize(GetParam().input);
    ASSERT_FALSE(m);
    // outermost() is the top message, and its " at line ..." suffix is cut off before the
    // comparison.
    const std::string text = m.error().outermost();
    EXPECT_EQ(text.substr(0, text.find(" at line ")), GetParam().error) << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
}

// The rows cover a wrong top-level type, tag problems, numbers outside u64 and null for plain
// members. Fractions, exponents and 2^64 are reported as floating point, with 1e3 shown as
// `1000.0`. Further rows cover a nested chat message and an enum name in the wrong case. The
// unknown-variant row lists every tag in declaration order, so it changes whenever a message is
// added.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlReadErrors,
    ::testing::Values(
        BadCase{"not_object", "[]", "invalid type: sequence, expected internally tagged enum ControlMsg"},
        BadCase{"missing_type", R"({"ts_ms":1})", "missing field `type`"},
        BadCase{"duplicate_type", R"({"type":"send_sas","type":5})", "duplicate field `type`"},
        BadCase{"number_tag", R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
        BadCase{"case_differs", R"({"type":"HeartbeatAck","ts_ms":1})",
                "unknown variant `HeartbeatAck`, expected one of `register`, `registered`, `heartbeat`, "
                "`heartbeat_ack`, `viewer_count`, `update_mode`, `update_auto_accept`, `update_displays`, "
                "`update_quality`, `session_request`, `session_decision`, `disconnect_viewers`, `select_display`, "
                "`select_quality`, `request_elevation`, `trigger_update`, `chat`, `send_sas`, `close_session`, "
                "`terminate`, `error`"},
        BadCase{"heartbeat_needs_ts", R"({"type":"heartbeat"})", "missing field `ts_ms`"},
        BadCase{"duplicate_field", R"({"type":"viewer_count","active":1,"active":2})", "duplicate field `active`"},
        BadCase{"negative", R"({"type":"viewer_count","active":-1})", "invalid value: integer `-1`, expected u64"},
        BadCase{"fraction", R"({"type":"viewer_count","active":1.5})",
                "invalid type: floating point `1.5`, expected u64"},
        BadCase{"exponent", R"({"type":"viewer_count","active":1e3})",
                "invalid type: floating point `1000.0`, expected u64"},
        BadCase{"too_large", R"({"type":"viewer_count","active":18446744073709551616})",
                "invalid type: floating point `18446744073709551616.0`, expected u64"},
        BadCase{"null_os", R"({"type":"register","os":null})", "invalid type: null, expected a string"},
        BadCase{"null_default_flag", R"({"type":"register","read_only":null})",
                "invalid type: null, expected a boolean"},
        BadCase{"chat_missing_role", R"({"type":"chat","id":"1","sender_name":"a","text":"b","ts_ms":1})",
                "missing field `sender_role`"},
        BadCase{"chat_nested", R"({"type":"chat","message":{"id":"1","sender_role":"customer","sender_name":"a","text":"b","ts_ms":1}})",
                "missing field `id`"},
        BadCase{"bad_preset", R"({"type":"select_quality","preset":"Sharp"})",
                "unknown variant `Sharp`, expected one of `sharp`, `balanced`, `low_bandwidth`"},
        BadCase{"display_not_object", R"({"type":"update_displays","displays":[1],"selected_display":0})",
                "invalid type: integer `1`, expected struct DisplayInfo"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Debug forms print an empty record as its bare name, optionals as Some(...) or None, strings
// quoted with escapes, and enums by their C++ enumerator names.
TEST(ControlDebug, OneLineForms) {
    EXPECT_EQ(ControlMsg(msg::DisconnectViewers{}).fmt(), "DisconnectViewers");
    EXPECT_EQ(ControlMsg(msg::HeartbeatAck{7}).fmt(), "HeartbeatAck { ts_ms: 7 }");
    // A chat wraps the ChatMessage form, and the newline in its text shows as \n.
    EXPECT_EQ(ControlMsg(msg::Chat{ChatMessage{"i", "agent", "B", "hi\n", 3}}).fmt(),
              "Chat(ChatMessage { id: \"i\", sender_role: \"agent\", sender_name: \"B\", text: \"hi\\n\", ts_ms: 3 })");
    msg::Register reg;
    reg.displays = {kLeft};
    // Every member is listed even when it has its default, in record order, with the nested
    // display in full.
    EXPECT_EQ(ControlMsg(reg).fmt(),
              "Register { reconnect_session_id: None, reconnect_token: None, read_only: false, hostname: None, "
              "device_id: None, os: \"\", displays: [DisplayInfo { id: 2, index: 1, name: \"DELL U2720Q\", "
              "width: 2560, height: 1440, x: -2560, y: -100, is_primary: false }], selected_display: 0, "
              "elevated: false, auto_accept: false, client_version: \"\", os_version: \"\", username: \"\", "
              "run_mode: \"\", local_ip: \"\", quality_preset: Sharp }");
    // The empty displays show as None, while selected_display 2 shows as Some(2).
    EXPECT_EQ(ControlMsg(msg::Heartbeat{1, true, {}, 2, QualityPreset::Balanced}).fmt(),
              "Heartbeat { ts_ms: 1, read_only: Some(true), displays: None, selected_display: Some(2), "
              "quality_preset: Some(Balanced) }");
}

}  // namespace
}  // namespace quirn::proto
