// JSON heads that open, answer and close forwarded HTTP and WebSocket streams.
#pragma once

#include "quirn/base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirn::proto {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Relay to client: opens an HTTP stream.
struct HttpRequestHead {
    std::string method;
    std::string path_and_query;
    HeaderList headers;
};
QUIRN_RECORD(HttpRequestHead, (method, path_and_query, headers))

// Client to relay: the engine's response head.
struct HttpResponseHead {
    std::uint16_t status = 0;
    HeaderList headers;
};
QUIRN_RECORD(HttpResponseHead, (status, headers))

// Relay to client: opens a WebSocket stream.
struct WsOpenHead {
    std::string path_and_query;
    std::vector<std::string> subprotocols;
};
QUIRN_RECORD(WsOpenHead, (path_and_query, subprotocols))
constexpr bool json_has_default(const WsOpenHead*, std::string_view field) { return field == "subprotocols"; }

// Client to relay: the engine accepted the WebSocket.
struct WsOpenedHead {
    std::optional<std::string> subprotocol;
};
QUIRN_RECORD(WsOpenedHead, (subprotocol))

// Both ways: a WebSocket close.
struct WsClosePayload {
    std::uint16_t code = 0;
    std::string reason;
};
QUIRN_RECORD(WsClosePayload, (code, reason))
constexpr bool json_has_default(const WsClosePayload*, std::string_view field) { return field == "reason"; }

}  // namespace quirn::proto
