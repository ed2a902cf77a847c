// The header rules of the forwarders, the close mappers and the end of a forwarder's task. HTTP streams and the
// engine HTTP client are in stream_forward_http.cpp, WebSocket streams in stream_forward_ws.cpp.
#include "quirn/tunnel/stream_forward.hpp"

#include "stream_forward_detail.hpp"

#include "quirn/base/text.hpp"
#include "quirn/proto/helpers.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

namespace quirn::tunnel {

namespace asio = boost::asio;
using proto::Frame;
using proto::FrameKind;

namespace detail {

Frame text_frame(FrameKind kind, std::uint32_t id, std::string_view text) {
    return Frame{kind, id, Bytes::copy_of(text)};
}

asio::awaitable<void> finish_stream(std::string_view what, std::uint32_t stream_id, Result<void> result,
                                    StreamTable& streams, std::uint64_t generation, async::MpscSender<Frame>& out) {
    streams.remove_if_generation(stream_id, generation);
    if (result) co_return;
    const std::string err = result.error().outermost();
    spdlog::debug("local {} forward failed stream_id={} err={}", what, stream_id, text::escape_for_log(err));
    auto failure = text_frame(FrameKind::StreamError, stream_id, err);
    co_await out.send(std::move(failure));
}

}  // namespace detail

using text::iequals_ascii;
using text::lower_ascii;

// Header rules and validation --------------------------------------------------------------------

bool is_http_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
    }
    return true;
}

bool is_safe_header_value(std::string_view v) {
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string engine_path(std::string_view path_and_query) {
    if (!path_and_query.empty() && path_and_query.front() == '/') return std::string(path_and_query);
    return "/" + std::string(path_and_query);
}

bool is_safe_request_target(std::string_view target) {
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c > 0x7E) return false;
    }
    return !target.empty();
}

proto::HeaderList engine_request_headers(const proto::HeaderList& supporter, const LocalTarget::Endpoint& target) {
    proto::HeaderList out;
    out.emplace_back("host", "127.0.0.1:" + std::to_string(target.port));
    if (target.password) out.emplace_back("authorization", "Bearer " + *target.password);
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
        if (proto::is_hop_by_hop_header(name)) continue;
        for (auto& v : values) {
            if (is_safe_header_value(v)) out.emplace_back(name, std::move(v));
        }
    }
    return out;
}

// Close mappers ----------------------------------------------------------------------------------

std::optional<CloseFrame> relay_close_to_engine(const std::optional<proto::WsClosePayload>& payload) {
    if (!payload) return std::nullopt;
    return CloseFrame{payload->code, payload->reason};
}

Bytes engine_close_payload(const std::optional<CloseFrame>& close) {
    if (!close) return Bytes();
    const proto::WsClosePayload payload{close->code, close->reason};
    return Bytes::from(json::write(payload));
}

}  // namespace quirn::tunnel
