// Small value records of the protocol that travel far beyond the tunnel.
#pragma once

#include "quirn/base/json.hpp"

#include <cstdint>
#include <string>

namespace quirn::proto {

// One chat line; the customer's own lines have sender_role "customer".
struct ChatMessage {
    std::string id;
    std::string sender_role;
    std::string sender_name;
    std::string text;
    std::uint64_t ts_ms = 0;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
QUIRN_RECORD(ChatMessage, (id, sender_role, sender_name, text, ts_ms))

// One display of the customer's computer; the primary display comes first in a list.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::uint64_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool is_primary = false;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};
QUIRN_RECORD(DisplayInfo, (id, index, name, width, height, x, y, is_primary))

// Streaming quality of the engine; Sharp is the default.
enum class QualityPreset : std::uint8_t { Sharp = 0, Balanced = 1, LowBandwidth = 2 };
QUIRN_ENUM(QualityPreset, Sharp, Balanced, LowBandwidth)

}  // namespace quirn::proto
