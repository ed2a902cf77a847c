// The stand-in engine's WebSocket echo (the one translation unit with Beast's WebSocket).
#include "websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace telk_standin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessage = 256u << 20;
constexpr std::array<std::string_view, 2> kSubprotocols = {"telk.v1", "telk.v2"};

// The first offered subprotocol the stand-in supports; empty when none.
std::string choose_subprotocol(const HttpRequest& req) {
    auto it = req.find(http::field::sec_websocket_protocol);
    if (it == req.end()) return {};
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        for (auto p : kSubprotocols)
            if (item == p) return std::string(p);
    }
    return {};
}

// "close:CODE" or "close:CODE:REASON" asks the echo socket to close with that code.
std::optional<websocket::close_reason> close_request(std::string_view text) {
    if (!text.starts_with("close:")) return std::nullopt;
    text.remove_prefix(6);
    auto colon = text.find(':');
    std::string_view code_text = text.substr(0, colon);
    std::uint16_t code = 0;
    auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    if (ec != std::errc() || end != code_text.data() + code_text.size()) return std::nullopt;
    websocket::close_reason reason(code);
    if (colon != std::string_view::npos) {
        std::string_view r = text.substr(colon + 1);
        reason.reason.assign(r.data(), std::min(r.size(), reason.reason.max_size()));
    }
    return reason;
}

}  // namespace

asio::awaitable<void> serve_websocket(tcp::socket socket, HttpRequest req, Upgrade up) {
    // Without permessage-deflate support compiled in: the stand-in never offers it.
    websocket::stream<tcp::socket, false> ws(std::move(socket));
    std::string chosen = choose_subprotocol(req);
    if (up.protocol) chosen = *up.protocol;
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
        res.set(http::field::server, "telk-standin");
        if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    ws.read_message_max(kMaxMessage);
    // The handshake answer is a few hundred bytes, written synchronously once the socket can take them; Beast's
    // asynchronous HTTP writer would be the largest part of this file's compiled code. A failed wait shows up as
    // a failed handshake.
    co_await ws.next_layer().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    ws.accept(req);
    if (up.close) {
        co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(*up.close)), asio::use_awaitable);
        co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
        if (ws.got_text()) {
            std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
            if (text == "drop") {
                // Ends the TCP connection without a close handshake.
                beast::error_code ignored;
                ws.next_layer().close(ignored);
                co_return;
            }
            if (auto reason = close_request(text)) {
                co_await ws.async_close(*reason, asio::use_awaitable);
                co_return;
            }
            // "big:N" asks for one binary message of N bytes.
            if (text.starts_with("big:")) {
                std::size_t n = 0;
                const auto digits = text.substr(4);
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
                if (ec == std::errc() && end == digits.data() + digits.size() && n <= kMaxMessage) {
                    const std::string big(n, 'b');
                    ws.binary(true);
                    co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
                    continue;
                }
            }
        }
        ws.text(ws.got_text());
        co_await ws.async_write(buf.data(), asio::use_awaitable);
    }
}

}  // namespace telk_standin
