// The supporter gateway's HTTP side: the request head of every supporter connection, and plain requests as
// streams to the client.
#include "gateway_impl.hpp"
#include "gateway_ws.hpp"

#include "quirn/base/text.hpp"
#include "quirn/net/chunk_pool.hpp"
#include "quirn/proto/heads.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <cstdio>

namespace quirn::relay_standin::detail {

namespace {

constexpr std::size_t kReadChunk = 64u << 10;

// The reason phrase comes from Beast's status table, so 502 gives "HTTP/1.1 502 Bad Gateway\r\n".
std::string status_line(unsigned status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return !ec;
}

// The request's head as the stream's opening head.
proto::HttpRequestHead request_head(const http::request<http::buffer_body>& req, std::string path) {
    proto::HttpRequestHead head;
    head.method = std::string(req.method_string());
    head.path_and_query = std::move(path);
    for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return head;
}

// The request body to the client, streamed as it arrives; false when the request failed (the client is told) or the
// client is gone.
asio::awaitable<bool> forward_request_body(Gateway::Impl& g, tcp::socket& sock, beast::flat_buffer& buffer,
                                           http::request_parser<http::buffer_body>& parser, std::uint32_t id) {
    // A request without a body is already done after its head, so the loop body never runs. Each
    // read fills a fresh 64 KiB pool chunk, and the parser lowers body().size by what it wrote.
    // need_buffer only means the chunk is full.
    while (!parser.is_done()) {
        auto chunk = chunk_pool::take(kReadChunk);
        parser.get().body().data = chunk.get();
        parser.get().body().size = kReadChunk;
        auto [ec, n] = co_await http::async_read_some(sock, buffer, parser, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            // The body is cut short, so the client gets a StreamError rather than an End and knows
            // the request is incomplete.
            auto abort = Frame{FrameKind::StreamError, id, Bytes::copy_of("supporter request failed")};
            co_await g.send(std::move(abort));
            co_return false;
        }
        // got is the count written into the chunk. If 1000 body bytes arrived, 65536 - 64536 =
        // 1000. A read that only consumed framing, such as a chunk-size line, gives 0 and sends
        // nothing.
        const std::size_t got = kReadChunk - parser.get().body().size;
        if (got == 0) continue;
        // The chunk moves into the frame, so the bytes are not copied, and the next pass takes a
        // new chunk.
        auto data = Frame{FrameKind::Data, id, Bytes::adopt(std::move(chunk), got)};
        const bool sent = co_await g.send(std::move(data));
        if (!sent) co_return false;
    }
    co_return true;
}

// How the answer goes to the supporter: its head as written, and how its body follows.
struct AnswerFraming {
    std::string head;
    bool no_body = false;
    bool chunked = false;  // no length given: the body is sent chunked
};

// The answer's headers are written as the client gave them. A HEAD request, a 1xx status, 204 and
// 304 carry no body. Any other answer without content-length is sent chunked, so a 200 with no
// length gets "transfer-encoding: chunked" added.
AnswerFraming answer_framing(const proto::HttpResponseHead& answer, bool is_head, bool keep_alive) {
    AnswerFraming out;
    bool has_length = false;
    out.head = status_line(answer.status);
    for (const auto& [name, value] : answer.headers) {
        if (text::iequals_ascii(name, "content-length")) has_length = true;
        out.head += name + ": " + value + "\r\n";
    }
    out.no_body = is_head || answer.status < 200 || answer.status == 204 || answer.status == 304;
    out.chunked = !has_length && !out.no_body;
    if (out.chunked) out.head += "transfer-encoding: chunked\r\n";
    if (!keep_alive) out.head += "connection: close\r\n";
    out.head += "\r\n";
    return out;
}

// The answer's body frames to the supporter, up to the stream's end; false when the stream was cut off or the
// supporter went away (the client is told).
asio::awaitable<bool> forward_answer_body(Gateway::Impl& g, tcp::socket& sock, GatewayStream& stream,
                                          const AnswerFraming& framing) {
    // Frames keep being read even when no body may be written, so the stream drains to its End.
    // Empty payloads are skipped because, in chunked mode, a zero-size chunk would end the body
    // early.
    for (;;) {
        auto f = co_await stream.rx.recv();
        if (!f || f->kind == FrameKind::StreamError) co_return false;  // cut off: the supporter sees it
        if (f->kind == FrameKind::End) break;
        if (f->kind != FrameKind::Data || f->payload.empty() || framing.no_body) continue;
        error_code ec;
        if (framing.chunked) {
            char size_line[24];
            // The size is in hex, so 4096 bytes gives "1000\r\n". The 24-byte buffer fits 16 hex
            // digits, CRLF and the terminator.
            const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", f->payload.size());
            const std::array<asio::const_buffer, 3> parts{
                asio::buffer(size_line, static_cast<std::size_t>(len)),
                asio::buffer(f->payload.data(), f->payload.size()), asio::buffer("\r\n", 2)};
            std::tie(ec, std::ignore) = co_await asio::async_write(sock, parts, kTuple);
        } else {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(sock, asio::buffer(f->payload.data(), f->payload.size()), kTuple);
        }
        if (ec) {
            auto abort = Frame{FrameKind::StreamError, stream.id, Bytes::copy_of("supporter went away")};
            co_await g.send(std::move(abort));
            co_return false;
        }
    }
    // The zero-size last chunk with an empty trailer ends a chunked body.
    if (framing.chunked && !co_await write_all(sock, "0\r\n\r\n")) co_return false;
    co_return true;
}

// One HTTP request as one stream; whether the connection can take the next request.
asio::awaitable<bool> serve_http(std::shared_ptr<Gateway::Impl> g, tcp::socket& sock, beast::flat_buffer& buffer,
                                 http::request_parser<http::buffer_body>& parser, std::string path) {
    // The route is opened before the opening frame is sent, so client frames for this id already
    // have a queue. The route closes when stream goes out of scope on any return. A false result
    // makes the caller shut the connection.
    const auto& req = parser.get();
    const bool is_head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    auto head = request_head(req, std::move(path));
    GatewayStream stream(*g->host);
    auto opening = Frame::json(FrameKind::HttpHead, stream.id, head);
    if (!co_await open_stream(*g, sock, std::move(opening))) co_return false;
    if (!co_await forward_request_body(*g, sock, buffer, parser, stream.id)) co_return false;
    auto end = Frame{FrameKind::End, stream.id, Bytes()};
    // The answer is awaited whatever this send returns; the client ends the stream anyway.
    co_await g->send(std::move(end));

    // The answer.
    auto first = co_await stream.rx.recv();
    // The stream ended before any answer arrived, so a 502 goes out and the connection closes.
    if (!first) {
        co_await simple_answer(sock, 502, "stream ended without answer\n", {}, true);
        co_return false;
    }
    // The request body has been fully read at this point, so a keep-alive connection stays usable
    // after the 502.
    if (first->kind == FrameKind::StreamError) {
        const std::string text = "stream error: " + std::string(first->payload.view()) + "\n";
        co_await simple_answer(sock, 502, text, {}, !keep_alive);
        co_return keep_alive;
    }
    // An unexpected first frame drops the connection without writing any answer.
    if (first->kind != FrameKind::HttpResponse) co_return false;
    auto answer = first->decode_json<proto::HttpResponseHead>();
    if (!answer) {
        co_await simple_answer(sock, 502, "unreadable answer head\n", {}, true);
        co_return false;
    }
    const AnswerFraming framing = answer_framing(*answer, is_head, keep_alive);
    if (!co_await write_all(sock, framing.head)) co_return false;
    if (!co_await forward_answer_body(*g, sock, stream, framing)) co_return false;
    co_return keep_alive;
}

}  // namespace

asio::awaitable<bool> simple_answer(tcp::socket& s, unsigned status, std::string_view text,
                                    std::string_view extra_headers, bool close) {
    // content-length is always set, so the answer is framed even when the connection stays open.
    // Each extra header must end in CRLF, as in "location: /s/1/\r\n".
    std::string raw = status_line(status) + "content-type: text/plain; charset=utf-8\r\ncontent-length: " +
                      std::to_string(text.size()) + "\r\n" + std::string(extra_headers) +
                      (close ? "connection: close\r\n" : "") + "\r\n" + std::string(text);
    co_return co_await write_all(s, raw);
}

asio::awaitable<bool> open_stream(Gateway::Impl& g, tcp::socket& sock, Result<Frame> opening) {
    // An opening frame that could not be built returns false without writing anything to the
    // supporter.
    if (!opening) co_return false;
    const bool opened = co_await g.send(std::move(*opening));
    if (!opened) co_await simple_answer(sock, 502, "no client connected\n", {}, true);
    co_return opened;
}

asio::awaitable<void> serve_supporter(std::shared_ptr<Gateway::Impl> g, std::shared_ptr<tcp::socket> sock) {
    // One buffer serves every request on the connection, so bytes read past one request are kept
    // for the next.
    beast::flat_buffer buffer;
    buffer.reserve(kReadChunk);  // Beast reads no more than fits without growing
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(64u << 10);
        // The request body is streamed in chunks, so only the head is capped, at 64 KiB.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(*sock, buffer, parser, kTuple);
        if (ec) co_return;
        const auto& req = parser.get();
        const std::string target(req.target());
        // The viewer path is read again for each request, so a newer session changes which paths
        // pass.
        const auto prefix = g->host->viewer_path();
        if (!prefix) {
            co_await simple_answer(*sock, 503, "no support session\n", {}, true);
            co_return;
        }
        if (target == *prefix) {
            co_await simple_answer(*sock, 308, "", "location: " + *prefix + "/\r\n", true);
            co_return;
        }
        // With the prefix "/s/1", "/s/1/app?x=1" passes with path "/app?x=1". "/s/12" fails here
        // because the trailing slash must match too.
        if (target.compare(0, prefix->size() + 1, *prefix + "/") != 0) {
            co_await simple_answer(*sock, 404, "not a path of this session\n", {}, true);
            co_return;
        }
        std::string path = target.substr(prefix->size());
        // Only the head is copied into the upgrade request. serve_ws then owns the connection,
        // which never returns to HTTP.
        if (ws::is_upgrade(req)) {
            http::request<http::empty_body> upgrade;
            upgrade.base() = req.base();
            co_await serve_ws(g, sock, std::move(upgrade), std::move(path));
            co_return;
        }
        const bool keep = co_await serve_http(g, *sock, buffer, parser, std::move(path));
        if (!keep) {
            error_code ignored;
            // Shutting down both directions lets the supporter see that the connection has ended.
            sock->shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

}  // namespace quirn::relay_standin::detail
