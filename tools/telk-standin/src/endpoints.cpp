// The stand-in engine's HTTP endpoints.
#include "endpoints.hpp"

#include "records.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace telk_standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// 4 GiB cap on /bulk's n.
constexpr std::uint64_t kMaxBulk = std::uint64_t{4} << 30;

// The whole value must be decimal digits fitting in 64 bits. "12x", "", "-1" or an overflow give
// nullopt, and callers then fall back to their defaults. Only the first parameter with `key`
// counts.
std::optional<std::uint64_t> query_number(const boost::urls::url_view& u, std::string_view key) {
    auto it = u.params().find(key);
    if (it == u.params().end()) return std::nullopt;
    std::string v = (*it).value;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// Escapes the five HTML-special characters so the title shows as text in the page.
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

Answer text(unsigned status, std::string_view type, std::string body) {
    Answer a;
    a.status = status;
    a.content_type = type;
    a.body = std::move(body);
    return a;
}

// Used after a streamed answer is already written: keep the connection only when the client asked
// for keep-alive.
After after_streamed(const Request& req) { return req.keep_alive ? After::Next : After::End; }

// N bytes "abc...zabc...", in pieces whose length is a multiple of 26, so the pattern runs on across them.
asio::awaitable<Reply> bulk(const Request& req, std::uint64_t n, Wire& wire) {
    // The refusal goes back as an ordinary Answer, before anything is written.
    if (n > kMaxBulk) co_return text(400, "text/plain", "too large\n");
    std::string head = "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ncontent-type: application/octet-stream\r\n"
                       "content-length: " + std::to_string(n) + "\r\n\r\n";
    co_await wire.write(head);
    if (!req.is_head) {
        // 26*2520 = 65520 bytes, a multiple of 26, so every piece starts at 'a'. For n = 70000 the
        // pieces are 65520 and 4480 bytes, and the pattern runs on unbroken. A HEAD gets only the
        // head, with Content-Length n.
        std::string piece(26 * 2520, '\0');
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
        for (std::uint64_t left = n; left > 0;) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            co_await wire.write(std::string_view(piece.data(), k));
            left -= k;
        }
    }
    co_return after_streamed(req);
}

// A chunked answer of `parts` chunks of `size` bytes, `delay` apart, with a trailer.
asio::awaitable<Reply> chunked(const Request& req, std::uint64_t parts, std::size_t size, Millis delay, Wire& wire) {
    co_await wire.write("HTTP/1.1 200 OK\r\nserver: telk-standin\r\ntransfer-encoding: chunked\r\n"
                        "trailer: x-done\r\n\r\n");
    // With parts=3 and size=5 the chunks carry "00000", "11111" and "22222". parts=0 sends only
    // the last chunk and trailer. The delay applies between chunks only.
    for (std::uint64_t i = 0; i < parts; ++i) {
        if (i > 0 && delay.count() > 0) co_await wire.pause(delay);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        std::string chunk = line + std::string(size, static_cast<char>('0' + i % 10)) + "\r\n";
        co_await wire.write(chunk);
    }
    co_await wire.write("0\r\nx-done: yes\r\n\r\n");
    co_return after_streamed(req);
}

// An interim 103 answer before the final one.
asio::awaitable<Reply> interim(const Request& req, Wire& wire) {
    // The interim and final answers go out in one write, and the final body is the 5 bytes
    // "final".
    co_await wire.write("HTTP/1.1 103 Early Hints\r\nlink: </style.css>\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ncontent-length: 5\r\n\r\nfinal");
    co_return after_streamed(req);
}

// Promises n bytes, sends `send` of them, then closes the connection.
asio::awaitable<Reply> cutoff(std::uint64_t n, std::uint64_t send, Wire& wire) {
    // With the defaults n=1024 and send=512, the head promises 1024 bytes and 512 'c' bytes
    // follow. Both directions are then shut, and Stop keeps serve_connection from reading or
    // shutting down again.
    std::string raw = "HTTP/1.1 200 OK\r\nserver: telk-standin\r\ncontent-type: application/octet-stream\r\n"
                      "content-length: " + std::to_string(n) + "\r\n\r\n";
    raw.append(static_cast<std::size_t>(send), 'c');
    co_await wire.write(raw);
    wire.shutdown_both();
    co_return After::Stop;
}

}  // namespace

// Allows everything when basic_auth is off. It refuses everything when no digest is expected or
// the request has no Authorization. Otherwise it compares the SHA-256 hex of the whole header
// value with expected_digest using CRYPTO_memcmp.
bool authorized(const Service& srv, const std::optional<std::string>& authorization) {
    if (!srv.settings.basic_auth) return true;
    if (srv.expected_digest.empty()) return false;
    if (!authorization) return false;
    // Both sides are hashed to equal length first.
    std::string got = sha256_hex(*authorization);
    return got.size() == srv.expected_digest.size() &&
           CRYPTO_memcmp(got.data(), srv.expected_digest.data(), got.size()) == 0;
}

// Head and body go out as two buffers of one async_write; a failed write throws to the caller.
asio::awaitable<void> Wire::write(std::string_view head, std::string_view body) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(socket_, parts, asio::use_awaitable);
}

asio::awaitable<void> Wire::pause(Millis d) {
    asio::steady_timer timer(socket_.get_executor(), d);
    co_await timer.async_wait(asio::use_awaitable);
}

void Wire::shutdown_both() {
    boost::system::error_code ignored;
    // Errors are ignored because the connection is being abandoned anyway.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

// Routes by decoded path in a fixed order. A target that fails to parse is refused and the
// connection closes. /healthz answers before authorization, so probes need no credentials. Every
// other path, upgrades included, needs authorization. Unknown paths get 404.
asio::awaitable<Reply> respond(const Service& srv, const Request& req, Wire& wire) {
    auto target = boost::urls::parse_origin_form(req.target);
    if (!target) {
        Answer bad = text(400, "text/plain", "bad target\n");
        bad.end_connection = true;
        co_return bad;
    }
    const std::string path = target->path();

    if (path == "/healthz") {
        co_return srv.settings.fault.never_ready ? text(503, "text/plain", "starting\n")
                                                 : text(200, "text/plain", "ok\n");
    }
    if (!authorized(srv, req.authorization)) {
        Answer denied = text(401, "text/plain", "unauthorized\n");
        denied.www_authenticate = true;
        co_return denied;
    }
    if (req.is_upgrade) {
        if (path != "/ws") co_return text(404, "text/plain", "not found\n");
        Upgrade up;
        // The optional protocol parameter is passed through as is; close is a number, or nullopt
        // when absent or not a whole number.
        if (auto it = target->params().find("protocol"); it != target->params().end()) up.protocol = (*it).value;
        up.close = query_number(*target, "close");
        co_return up;
    }
    if (path == "/") co_return text(200, "text/html; charset=utf-8", page(srv.settings));
    if (path == "/api/info") co_return text(200, "application/json", info_json(srv.settings));
    // Matches "/echo" and paths under "/echo/", but not "/echoes".
    if (path == "/echo" || path.starts_with("/echo/")) {
        EchoRequest e{req.method, req.target, req.headers, req.body};
        co_return text(200, "application/json", echo_json(e));
    }
    if (path == "/bulk") co_return co_await bulk(req, query_number(*target, "n").value_or(0), wire);
    if (path == "/status") {
        // An answer with this status and no body.
        Answer bare;
        // For example "/status?code=204" gives a 204 with no body and no Content-Length.
        bare.status = static_cast<unsigned>(query_number(*target, "code").value_or(200));
        bare.bare = true;
        co_return bare;
    }
    if (path == "/chunked") {
        const auto parts = query_number(*target, "parts").value_or(3);
        const auto size = static_cast<std::size_t>(query_number(*target, "size").value_or(5));
        const auto delay = Millis(query_number(*target, "delay_ms").value_or(0));
        co_return co_await chunked(req, parts, size, delay, wire);
    }
    if (path == "/interim") co_return co_await interim(req, wire);
    if (path == "/cutoff") {
        const std::uint64_t n = query_number(*target, "n").value_or(1024);
        // send defaults to half of n and never exceeds n; "n=10&send=50" sends 10 bytes.
        const std::uint64_t send = std::min<std::uint64_t>(query_number(*target, "send").value_or(n / 2), n);
        co_return co_await cutoff(n, send, wire);
    }
    co_return text(404, "text/plain", "not found\n");
}

}  // namespace telk_standin
