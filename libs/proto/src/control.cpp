/*
 * Gives the control messages their wire names and sends reading, writing and debug formatting to
 * the generic JSON codec. The ControlMsg codec is instantiated here. kTypeNames is the only name
 * table, and type_name() and tag_values() both come from it in variant order.
 */
#include "quirn/proto/control.hpp"

#include <array>

namespace quirn::proto {

namespace {

// Needs one name per variant, in ControlMsg's order, because type_name() indexes it by the active
// alternative. A longer list fails to compile.
constexpr std::array<std::string_view, ControlMsg::kVariants> kTypeNames = {
    "register",          "registered",       "heartbeat",          "heartbeat_ack",  "viewer_count",
    "update_mode",       "update_auto_accept", "update_displays",  "update_quality", "session_request",
    "session_decision",  "disconnect_viewers", "select_display",   "select_quality", "request_elevation",
    "trigger_update",    "chat",             "send_sas",           "close_session",  "terminate",
    "error"};

}  // namespace

const std::vector<std::string_view>& control_type_names() {
    // Built once on first use and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<std::string_view> names(kTypeNames.begin(), kTypeNames.end());
    return names;
}

const std::vector<std::string_view>& ControlMsg::tag_values() { return control_type_names(); }

std::string_view ControlMsg::type_name() const { return kTypeNames[value.index()]; }

Result<ControlMsg> ControlMsg::deserialize(std::string_view text) { return json::read<ControlMsg>(text); }

std::string ControlMsg::fmt() const { return json::debug(*this); }

}  // namespace quirn::proto

template struct quirn::json::Codec<quirn::proto::ControlMsg>;
