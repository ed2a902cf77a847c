// Relay URLs: the tunnel's WebSocket URL and HTTP base from the configured relay URL, the supporter URL, and the
// WebSocket limits of the relay connection.
#include "tunnel_parts.hpp"

#include "quirn/net/web_url.hpp"

#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quirn::tunnel {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Result<std::pair<std::string, std::string>> derive_relay_urls(std::string_view relay_url) {
    auto parsed = web_url::parse(relay_url);
    if (!parsed) {
        return std::move(parsed).error().context("invalid --relay url: " + proxy_connect::redact_url_text(relay_url));
    }
    const std::string scheme(parsed->scheme());
    std::string ws_scheme;
    std::string http_scheme;
    if (scheme == "ws" || scheme == "http") {
        ws_scheme = "ws";
        http_scheme = "http";
    } else if (scheme == "wss" || scheme == "https") {
        ws_scheme = "wss";
        http_scheme = "https";
    } else {
        return Error("unsupported relay scheme: " + scheme);
    }

    boost::urls::url http = *parsed;
    http.set_scheme(http_scheme);
    std::string path(http.encoded_path());
    while (ends_with(path, "/tunnel")) path.resize(path.size() - 7);
    web_url::set_path(http, path.empty() ? "/" : path);

    boost::urls::url ws = *parsed;
    ws.set_scheme(ws_scheme);
    std::string wpath(ws.encoded_path());
    if (!ends_with(wpath, "/tunnel")) {
        while (!wpath.empty() && wpath.back() == '/') wpath.pop_back();
        web_url::set_path(ws, wpath + "/tunnel");
    }
    return std::pair<std::string, std::string>(std::string(ws.buffer()), std::string(http.buffer()));
}

std::string join_viewer_url(std::string_view http_base, std::string_view viewer_path) {
    const std::string base = proxy_connect::redact_url_text(http_base);
    auto parsed = web_url::parse_uri(base);
    if (!parsed || (!parsed->has_query() && !parsed->has_fragment())) {
        std::string_view b(base);
        while (!b.empty() && b.back() == '/') b.remove_suffix(1);
        return std::string(b) + std::string(viewer_path);
    }
    // The viewer path joins the base's path; the base's query (and fragment) follow it.
    std::string head = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
    std::string_view path = parsed->encoded_path();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    head += path;
    const auto [vp, v_query, v_fragment] = web_url::split_path_query_fragment(viewer_path);
    std::string out = head + std::string(vp);
    std::string query;
    if (v_query) query = std::string(*v_query);
    if (parsed->has_query()) {
        if (v_query) query += "&";
        query += std::string(parsed->encoded_query());
    }
    if (v_query || parsed->has_query()) out += "?" + query;
    if (v_fragment) out += "#" + std::string(*v_fragment);
    else if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
    return out;
}

}  // namespace quirn::tunnel

namespace quirn::tunnel::detail {

websocket::Limits relay_ws_limits(const Timing& timing) {
    websocket::Limits l;
    l.max_message_size = kMaxRelayMessage;
    l.max_frame_size = kMaxRelayMessage;
    l.read_buffer = 128u << 10;
    l.write_buffer = 128u << 10;
    // A larger message ends only its stream: the reader drops it and keeps the frame header.
    l.oversize = websocket::Oversize::Report;
    l.oversize_head = proto::Frame::kHeaderLen;
    // Dropping is bounded: a relay cannot keep the connection reading one endless message, nor can it keep the
    // connection in one message, dropped or not, by trickling into it.
    l.oversize_ceiling = kRelayMessageCeiling;
    // The reader's waits behind our writes, to answer the relay's pings, are given to a message for what one frame
    // of ours takes at the floor rate at most (8 s).
    const std::uint64_t rate = std::max<std::uint64_t>(timing.relay_floor_rate, 1);
    const std::chrono::milliseconds frame_time((std::uint64_t{l.write_buffer} * 1000 + rate - 1) / rate);
    l.pace = websocket::MessagePace{timing.relay_lost_after, timing.relay_floor_rate, frame_time};
    return l;
}

}  // namespace quirn::tunnel::detail
