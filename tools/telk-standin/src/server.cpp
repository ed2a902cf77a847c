// The stand-in engine's HTTP and WebSocket service (the one translation unit with Beast).
#include "records.hpp"
#include "standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <charconv>
#include <exception>
#include <memory>

namespace telk_standin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t kMaxBody = 256u << 20;
constexpr std::array<std::string_view, 2> kSubprotocols = {"telk.v1", "telk.v2"};

struct Server {
    const Settings& settings;
    std::string expected_digest;  // SHA-256 of "Bearer <password>"; empty: nothing is accepted
};

// Constant-time check of the authorization header: both sides are hashed to equal length first.
bool authorized(const Server& srv, const http::fields& req) {
    if (!srv.settings.basic_auth) return true;
    if (srv.expected_digest.empty()) return false;
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string got = sha256_hex(std::string_view(it->value().data(), it->value().size()));
    return got.size() == srv.expected_digest.size() &&
           CRYPTO_memcmp(got.data(), srv.expected_digest.data(), got.size()) == 0;
}

Response answer(const Request& req, http::status status, std::string_view type, std::string body) {
    Response res(status, req.version());
    res.set(http::field::server, "telk-standin");
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::optional<std::uint64_t> query_number(const boost::urls::url_view& u, std::string_view key) {
    auto it = u.params().find(key);
    if (it == u.params().end()) return std::nullopt;
    std::string v = (*it).value;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string page(const Settings& s) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(s.title) +
           "</title></head>\n<body><h1>" + html_escape(s.title) +
           "</h1><p id=\"status\">connecting</p>\n<script>\n"
           "const url = new URL('ws', location.href);\n"
           "url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';\n"
           "const ws = new WebSocket(url);\n"
           "const status = document.getElementById('status');\n"
           "ws.onopen = () => { status.textContent = 'open'; ws.send('hello'); };\n"
           "ws.onmessage = (e) => { status.textContent = 'echo: ' + e.data; };\n"
           "ws.onclose = (e) => { status.textContent = 'closed ' + e.code; };\n"
           "</script></body></html>\n";
}

std::string choose_subprotocol(const Request& req) {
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

asio::awaitable<void> serve_websocket(beast::tcp_stream stream, Request req, boost::urls::url_view target) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    std::string chosen = choose_subprotocol(req);
    if (auto it = target.params().find("protocol"); it != target.params().end()) chosen = (*it).value;
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
        res.set(http::field::server, "telk-standin");
        if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    ws.read_message_max(kMaxBody);
    co_await ws.async_accept(req, asio::use_awaitable);
    if (auto code = query_number(target, "close")) {
        co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(*code)), asio::use_awaitable);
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
                beast::get_lowest_layer(ws).socket().close(ignored);
                co_return;
            }
            if (auto reason = close_request(text)) {
                co_await ws.async_close(*reason, asio::use_awaitable);
                co_return;
            }
        }
        ws.text(ws.got_text());
        co_await ws.async_write(buf.data(), asio::use_awaitable);
    }
}

asio::awaitable<void> serve_connection(const Server& srv, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);  // Beast reads no more than fits without growing
    for (;;) {
        http::request_parser<http::empty_body> head_parser;
        head_parser.body_limit(boost::none);
        co_await http::async_read_header(stream, buf, head_parser, asio::use_awaitable);
        const bool is_sink = head_parser.get().target() == "/sink";
        if (is_sink) {
            // Reads the body in pieces and keeps only its length.
            http::request_parser<http::buffer_body> sink(std::move(head_parser));
            std::uint64_t total = 0;
            std::vector<char> piece(64 * 1024);
            while (!sink.is_done()) {
                sink.get().body().data = piece.data();
                sink.get().body().size = piece.size();
                auto [ec, n] = co_await http::async_read_some(stream, buf, sink, asio::as_tuple(asio::use_awaitable));
                if (ec == http::error::need_buffer) ec = {};
                if (ec) co_return;
                total += piece.size() - sink.get().body().size;
            }
            Request sink_req;
            sink_req.version(sink.get().version());
            sink_req.keep_alive(sink.get().keep_alive());
            bool ok = authorized(srv, sink.get());
            Response res = ok ? answer(sink_req, http::status::ok, "application/json",
                                       "{\"body_len\":" + std::to_string(total) + "}")
                              : answer(sink_req, http::status::unauthorized, "text/plain", "unauthorized\n");
            const bool keep = res.keep_alive();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!keep) break;
            continue;
        }
        http::request_parser<http::string_body> parser(std::move(head_parser));
        parser.body_limit(kMaxBody);
        co_await http::async_read(stream, buf, parser, asio::use_awaitable);
        Request req = parser.release();

        auto target = boost::urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
        if (!target) {
            co_await http::async_write(stream, answer(req, http::status::bad_request, "text/plain", "bad target\n"),
                                       asio::use_awaitable);
            break;
        }
        std::string path = target->path();

        Response res;
        if (path == "/healthz") {
            res = srv.settings.fault.never_ready
                      ? answer(req, http::status::service_unavailable, "text/plain", "starting\n")
                      : answer(req, http::status::ok, "text/plain", "ok\n");
        } else if (!authorized(srv, req)) {
            res = answer(req, http::status::unauthorized, "text/plain", "unauthorized\n");
            res.set(http::field::www_authenticate, "Bearer");
        } else if (websocket::is_upgrade(req)) {
            if (path == "/ws") {
                co_await serve_websocket(std::move(stream), std::move(req), *target);
                co_return;
            }
            res = answer(req, http::status::not_found, "text/plain", "not found\n");
        } else if (path == "/") {
            res = answer(req, http::status::ok, "text/html; charset=utf-8", page(srv.settings));
        } else if (path == "/api/info") {
            res = answer(req, http::status::ok, "application/json", info_json(srv.settings));
        } else if (path == "/echo" || path.starts_with("/echo/")) {
            EchoRequest e;
            e.method = std::string(req.method_string());
            e.target = std::string(req.target());
            for (const auto& field : req) e.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            e.body = req.body();
            res = answer(req, http::status::ok, "application/json", echo_json(e));
        } else if (path == "/bulk") {
            std::uint64_t n = query_number(*target, "n").value_or(0);
            if (n > kMaxBody) {
                res = answer(req, http::status::bad_request, "text/plain", "too large\n");
            } else {
                // Streamed in pieces whose length is a multiple of 26, so the pattern runs on across them.
                std::string head = "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ncontent-type: application/octet-stream\r\n"
                                   "content-length: " + std::to_string(n) + "\r\n\r\n";
                co_await asio::async_write(stream.socket(), asio::buffer(head), asio::use_awaitable);
                if (req.method() != http::verb::head) {
                    std::string piece(26 * 2520, '\0');
                    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
                    for (std::uint64_t left = n; left > 0;) {
                        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
                        co_await asio::async_write(stream.socket(), asio::buffer(piece.data(), k), asio::use_awaitable);
                        left -= k;
                    }
                }
                if (!req.keep_alive()) break;
                continue;
            }
        } else if (path == "/status") {
            // An answer with this status and no body.
            const auto code = static_cast<unsigned>(query_number(*target, "code").value_or(200));
            res = Response(static_cast<http::status>(code), req.version());
            res.set(http::field::server, "telk-standin");
            res.keep_alive(req.keep_alive());
            if (code != 204 && code != 304) res.content_length(0);
        } else if (path == "/chunked") {
            // A chunked answer of `parts` chunks of `size` bytes, `delay_ms` apart, with a trailer.
            const auto parts = query_number(*target, "parts").value_or(3);
            const auto size = static_cast<std::size_t>(query_number(*target, "size").value_or(5));
            const auto delay = std::chrono::milliseconds(query_number(*target, "delay_ms").value_or(0));
            std::string head = "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ntransfer-encoding: chunked\r\n"
                               "trailer: x-done\r\n\r\n";
            co_await asio::async_write(stream.socket(), asio::buffer(head), asio::use_awaitable);
            asio::steady_timer pause(stream.socket().get_executor());
            for (std::uint64_t i = 0; i < parts; ++i) {
                if (i > 0 && delay.count() > 0) {
                    pause.expires_after(delay);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", size);
                std::string chunk = line + std::string(size, static_cast<char>('0' + i % 10)) + "\r\n";
                co_await asio::async_write(stream.socket(), asio::buffer(chunk), asio::use_awaitable);
            }
            std::string last = "0\r\nx-done: yes\r\n\r\n";
            co_await asio::async_write(stream.socket(), asio::buffer(last), asio::use_awaitable);
            if (!req.keep_alive()) break;
            continue;
        } else if (path == "/interim") {
            // An interim 103 answer before the final one.
            std::string raw = "HTTP/1.1 103 Early Hints\r\nlink: </style.css>\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ncontent-length: 5\r\n\r\nfinal";
            co_await asio::async_write(stream.socket(), asio::buffer(raw), asio::use_awaitable);
            if (!req.keep_alive()) break;
            continue;
        } else if (path == "/cutoff") {
            // Promises n bytes, sends `send` of them, then closes the connection.
            std::uint64_t n = query_number(*target, "n").value_or(1024);
            std::uint64_t send = std::min<std::uint64_t>(query_number(*target, "send").value_or(n / 2), n);
            std::string raw = "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ncontent-type: application/octet-stream\r\n"
                              "content-length: " + std::to_string(n) + "\r\n\r\n";
            raw.append(static_cast<std::size_t>(send), 'c');
            co_await asio::async_write(stream.socket(), asio::buffer(raw), asio::use_awaitable);
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        } else {
            res = answer(req, http::status::not_found, "text/plain", "not found\n");
        }
        const bool keep = res.keep_alive();
        if (req.method() == http::verb::head) {
            http::response_serializer<http::string_body> head_only(res);
            co_await http::async_write_header(stream, head_only, asio::use_awaitable);
        } else {
            co_await http::async_write(stream, res, asio::use_awaitable);
        }
        if (!keep) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds an accepted connection open without ever reading from it.
asio::awaitable<void> hold(tcp::socket socket) {
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> accept_loop(const Server& srv, tcp::acceptor acceptor) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // answers go out in several writes
        auto ex = acceptor.get_executor();
        if (srv.settings.fault.hang) {
            asio::co_spawn(ex, hold(std::move(socket)), asio::detached);
        } else {
            asio::co_spawn(ex, serve_connection(srv, std::move(socket)), [](std::exception_ptr) {});
        }
    }
}

}  // namespace

int run_server(const Settings& settings, const std::function<void()>& on_listening) {
    Server srv{settings, settings.password.empty() ? std::string() : sha256_hex("Bearer " + settings.password)};
    asio::io_context io(1);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(settings.addr, ec);
    if (ec || !address.is_loopback()) {
        write_stderr("telk-standin: refusing to listen on " + settings.addr + ": not a loopback address\n");
        return 2;
    }
    tcp::endpoint endpoint(address, settings.port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        write_stderr("telk-standin: failed to bind " + settings.addr + ":" + std::to_string(settings.port) + ": " +
                     ec.message() + "\n");
        return 1;
    }
    write_stderr("telk-standin: instance " + std::to_string(settings.instance) + " listening on " + settings.addr +
                 ":" + std::to_string(acceptor.local_endpoint().port()) + " (pid " + std::to_string(::getpid()) +
                 ")\n");
    on_listening();
    asio::co_spawn(io, accept_loop(srv, std::move(acceptor)), asio::detached);
    io.run();
    return 0;
}

}  // namespace telk_standin
