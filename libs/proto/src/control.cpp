#include "quirn/proto/control.hpp"

#include <array>

namespace quirn::proto {

namespace {

constexpr std::array<std::string_view, ControlMsg::kVariants> kTypeNames = {
    "register",          "registered",       "heartbeat",          "heartbeat_ack",  "viewer_count",
    "update_mode",       "update_auto_accept", "update_displays",  "update_quality", "session_request",
    "session_decision",  "disconnect_viewers", "select_display",   "select_quality", "request_elevation",
    "trigger_update",    "chat",             "send_sas",           "close_session",  "terminate",
    "error"};

template <std::size_t I = 0>
void emplace_by_index(ControlMsg::Variant& v, std::size_t index) {
    if constexpr (I < ControlMsg::kVariants) {
        if (index == I) {
            v.emplace<I>();
            return;
        }
        emplace_by_index<I + 1>(v, index);
    }
}

}  // namespace

const std::vector<std::string_view>& control_type_names() {
    static const std::vector<std::string_view> names(kTypeNames.begin(), kTypeNames.end());
    return names;
}

std::string_view ControlMsg::type_name() const { return kTypeNames[value.index()]; }

Result<ControlMsg> ControlMsg::deserialize(std::string_view text) { return json::read<ControlMsg>(text); }

std::string ControlMsg::fmt() const { return json::debug(*this); }

}  // namespace quirn::proto

namespace quirn::json {

using proto::ControlMsg;

Fail Codec<ControlMsg>::read(const Value& v, ControlMsg& out) {
    if (v.kind != Kind::Object) return invalid_type(v, "internally tagged enum ControlMsg");
    const Member* tag = nullptr;
    std::size_t index = 0;
    for (const auto& m : v.members) {
        if (m.key != "type") continue;
        if (tag) return duplicate_field("type", m.key_event);
        tag = &m;
        if (m.value.kind != Kind::String) return invalid_type(m.value, "variant identifier");
        const auto& names = proto::control_type_names();
        index = names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == m.value.text) {
                index = i;
                break;
            }
        }
        if (index == names.size()) return unknown_variant(m.value.text, names, m.value.event);
    }
    if (!tag) return missing_field("type", v.event);

    proto::emplace_by_index(out.value, index);
    return std::visit(
        [&](auto& variant) -> Fail {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, proto::msg::Chat>) {
                return Codec<proto::ChatMessage>::read_members(v, variant.message);
            } else {
                return Codec<V>::read_members(v, variant);
            }
        },
        out.value);
}

void Codec<ControlMsg>::write(std::string& out, const ControlMsg& m) {
    out += "{\"type\":\"";
    out += m.type_name();
    out += '"';
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, proto::msg::Chat>) {
                Codec<proto::ChatMessage>::write_members(out, variant.message, true);
            } else {
                Codec<V>::write_members(out, variant, true);
            }
        },
        m.value);
    out += '}';
}

void Codec<ControlMsg>::debug(std::string& out, const ControlMsg& m) {
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, proto::msg::Chat>) {
                out += "Chat(";
                Codec<proto::ChatMessage>::debug(out, variant.message);
                out += ')';
            } else {
                Codec<V>::debug(out, variant);
            }
        },
        m.value);
}

}  // namespace quirn::json
