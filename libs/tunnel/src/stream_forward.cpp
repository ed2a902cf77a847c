// The rules of the forwarders that need no connection: the header rules, the checked requests for the engine and
// the close mappers. HTTP streams and the engine HTTP client are in stream_forward_http.cpp, WebSocket streams in
// stream_forward_ws.cpp, the end of a forwarder's task in stream_forward_end.cpp.
#include "quirn/tunnel/detail/stream_forward.hpp"

#include "quirn/base/text.hpp"
#include "quirn/proto/helpers.hpp"

#include <algorithm>
#include <vector>

namespace quirn::tunnel::detail {

using text::iequals_ascii;
using text::lower_ascii;

// Header rules and validation --------------------------------------------------------------------

bool is_http_token(std::string_view s) {
    // An empty name is never a token. Each byte must be an ASCII letter or digit or one of the
    // listed symbols, so "X-Id" passes, while "X Id" fails on the space and any byte above 0x7E
    // fails.
    if (s.empty()) return false;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

// Only tab and the printable bytes 0x20 to 0x7E pass, so CR, LF, other control bytes and non-ASCII
// bytes are refused and a value cannot break into another header line. An empty value passes.
bool is_safe_header_value(std::string_view v) {
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// "api?x=1" becomes "/api?x=1" and an empty path becomes "/". A path that already starts with '/'
// is kept as it is.
std::string engine_path(std::string_view path_and_query) {
    if (!path_and_query.empty() && path_and_query.front() == '/') return std::string(path_and_query);
    return "/" + std::string(path_and_query);
}

// Space, control bytes and non-ASCII bytes are refused. An empty target fails, but after
// engine_path it is at least "/".
bool is_safe_request_target(std::string_view target) {
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c > 0x7E) return false;
    }
    return !target.empty();
}

proto::HeaderList engine_request_headers(const proto::HeaderList& supporter, const LocalTarget::Endpoint& target) {
    proto::HeaderList out;
    // Host comes first, always on loopback at the target's port. When there is a password,
    // authorization comes second, and engine_request reads it back at index 1.
    out.emplace_back("host", "127.0.0.1:" + std::to_string(target.port));
    if (target.password) out.emplace_back("authorization", "Bearer " + *target.password);
    // The supporter's own authorization, origin and host are dropped so they cannot replace the
    // ones set here. Hop-by-hop headers and bad names or values are dropped quietly instead of
    // failing the request, and names are lowercased.
    for (const auto& [name, value] : supporter) {
        if (proto::is_hop_by_hop_header(name)) continue;
        if (iequals_ascii(name, "authorization") || iequals_ascii(name, "origin") || iequals_ascii(name, "host")) {
            continue;
        }
        if (!is_http_token(name) || !is_safe_header_value(value)) continue;
        out.emplace_back(lower_ascii(name), value);
    }
    return out;
}

proto::HeaderList relay_response_headers(const proto::HeaderList& engine) {
    // Values are grouped by lowercased name in the order each name first appeared. For example,
    // "Set-Cookie: a", "X: 1", "set-cookie: b" comes out as set-cookie a, set-cookie b, x 1.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& [name, value] : engine) {
        std::string key = lower_ascii(name);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (it == groups.end()) {
            groups.emplace_back(std::move(key), std::vector<std::string>{});
            it = std::prev(groups.end());
        }
        it->second.push_back(value);
    }
    proto::HeaderList out;
    for (auto& [name, values] : groups) {
        // Hop-by-hop names go as a whole group. Unsafe values are dropped one by one, and the
        // other values of the same name are kept.
        if (proto::is_hop_by_hop_header(name)) continue;
        for (auto& v : values) {
            if (is_safe_header_value(v)) out.emplace_back(name, std::move(v));
        }
    }
    return out;
}

// The engine's requests ---------------------------------------------------------------------------

namespace {

// For these methods an empty request body is sent with no "content-length: 0" (see
// announce_empty).
bool method_without_body(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS" || m == "TRACE" || m == "CONNECT";
}

// The content-length the supporter announced; an error when its values disagree or are no number.
Result<std::optional<std::uint64_t>> announced_length(const proto::HeaderList& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        // The exact compare works because engine_request_headers has already lowercased the names.
        if (name != "content-length") continue;
        const std::string_view v = text::trim_ascii(value, " \t");
        // Allowing at most 19 digits keeps the value below 2^64, so stoull cannot go out of range.
        // Signs, spaces inside the number and empty values are errors.
        if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) {
            return Error("invalid content-length");
        }
        const std::uint64_t n = std::stoull(std::string(v));
        // Repeated equal values pass ("5", "5" gives 5), while "5", "6" is an error. With no
        // header the result is nullopt.
        if (length && *length != n) return Error("conflicting content-length");
        length = n;
    }
    return length;
}

}  // namespace

Result<EngineRequest> engine_request(const proto::HttpRequestHead& head, const LocalTarget::Endpoint& target) {
    if (!is_http_token(head.method)) {
        return Error::with_cause("invalid http method", Error("invalid method token"));
    }
    std::string path = engine_path(head.path_and_query);
    if (!is_safe_request_target(path)) {
        return Error::with_cause("build local http request", Error("invalid uri character"));
    }
    proto::HeaderList headers = engine_request_headers(head.headers, target);
    // Index 1 is the authorization header that engine_request_headers put second, so a password
    // with CR or LF fails the request instead of being sent.
    if (target.password && !is_safe_header_value(headers[1].second)) {
        return Error::with_cause("build local http request", Error("invalid header value"));
    }
    auto length = announced_length(headers);
    if (!length) return std::move(length).error().context("build local http request");
    EngineRequest request;
    request.head = http_client::RequestHead{head.method, std::move(path), std::move(headers)};
    request.length = *length;
    // A POST with an empty body gets "content-length: 0" from write_unsized, while a GET gets
    // none.
    request.announce_empty = !method_without_body(head.method);
    return request;
}

Result<websocket::ClientRequest> engine_ws_request(const proto::WsOpenHead& head,
                                                   const LocalTarget::Endpoint& target) {
    websocket::ClientRequest request;
    request.target = engine_path(head.path_and_query);
    // Unlike HTTP headers, a bad target, password or subprotocol fails the whole WebSocket request
    // instead of being dropped.
    if (!is_safe_request_target(request.target)) {
        return Error::with_cause("build local ws request", Error("invalid uri character"));
    }
    request.host = "127.0.0.1:" + std::to_string(target.port);
    if (target.password) {
        std::string value = "Bearer " + *target.password;
        if (!is_safe_header_value(value)) return Error("failed to parse header value");
        request.headers.emplace_back("authorization", std::move(value));
    }
    for (const auto& p : head.subprotocols) {
        if (!is_safe_header_value(p)) return Error("failed to parse header value");
    }
    request.subprotocols = head.subprotocols;
    return request;
}

// Close mappers ----------------------------------------------------------------------------------

std::optional<CloseFrame> relay_close_to_engine(const std::optional<proto::WsClosePayload>& payload) {
    // With no close payload from the relay, no close frame is passed to the engine.
    if (!payload) return std::nullopt;
    return CloseFrame{payload->code, payload->reason};
}

Bytes engine_close_payload(const std::optional<CloseFrame>& close) {
    // With no close, the payload is empty; otherwise it is the JSON of the code and reason.
    if (!close) return Bytes();
    const proto::WsClosePayload payload{close->code, close->reason};
    return Bytes::from(json::write(payload));
}

}  // namespace quirn::tunnel::detail
