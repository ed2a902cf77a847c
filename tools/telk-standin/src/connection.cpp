// One HTTP/1.1 connection of the stand-in engine (the one translation unit with Beast's HTTP reading).
#include "connection.hpp"

#include "records.hpp"
#include "websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <vector>

namespace telk_standin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// 256 MiB cap on bodies read into a string. A larger body fails async_read, which throws out of
// serve_connection. /sink is not held to it.
constexpr std::size_t kMaxBody = 256u << 20;

std::optional<std::string> authorization_of(const http::fields& fields) {
    auto it = fields.find(http::field::authorization);
    // Only the first Authorization field is used, with its value unchanged.
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
}

// The request as the endpoints see it; the body moves over unless the request is an upgrade.
Request plain_request(HttpRequest& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.is_head = req.method() == http::verb::head;
    r.target = std::string(req.target());
    r.version = req.version();
    r.keep_alive = req.keep_alive();
    r.is_upgrade = beast::websocket::is_upgrade(req);
    r.authorization = authorization_of(req);
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // An upgrade request is later handed whole to serve_websocket, so its body stays; otherwise
    // the body moves out and `req` keeps an empty one.
    if (!r.is_upgrade) r.body = std::move(req.body());
    return r;
}

// Bare answers have no content type or body, and Content-Length 0 is set except for 204 and 304,
// which carry none. Other answers get Content-Length from prepare_payload. www_authenticate adds a
// Bearer challenge.
Response make_response(unsigned version, bool keep_alive, Answer a) {
    Response res(static_cast<http::status>(a.status), version);
    res.set(http::field::server, "telk-standin");
    if (a.bare) {
        res.keep_alive(keep_alive);
        if (a.status != 204 && a.status != 304) res.content_length(0);
        return res;
    }
    res.set(http::field::content_type, a.content_type);
    res.keep_alive(keep_alive);
    res.body() = std::move(a.body);
    res.prepare_payload();
    if (a.www_authenticate) res.set(http::field::www_authenticate, "Bearer");
    return res;
}

// Writes `res` (only its head when `head_only`) in one piece: the head as Beast writes a header, then the body as
// it is (a string body with its length goes out unchanged).
asio::awaitable<void> write_response(Wire& wire, const Response& res, bool head_only) {
    // fields::writer yields the serialized status line and header fields. The body goes out beside
    // them in the same write. A HEAD answer still states the body's Content-Length.
    const http::fields::writer head_writer(res, res.version(), res.result_int());
    const auto buffers = head_writer.get();
    std::string head;
    for (auto b : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
    co_await wire.write(head, head_only ? std::string_view() : std::string_view(res.body()));
}

// POST /sink: reads the body in pieces and keeps only its length.
asio::awaitable<After> sink(const Service& srv, tcp::socket& socket, beast::flat_buffer& buf,
                            http::request_parser<http::empty_body>& head_parser, Wire& wire) {
    // Takes over the already parsed header. Each read fills `piece`, and body().size is left as
    // the unused space.
    http::request_parser<http::buffer_body> parser(std::move(head_parser));
    std::uint64_t total = 0;
    std::vector<char> piece(64 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [ec, n] = co_await http::async_read_some(socket, buf, parser, asio::as_tuple(asio::use_awaitable));
        // need_buffer only means the piece is full, which is expected here. Any other error stops
        // without an answer or shutdown.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return After::Stop;
        // For example, if a read puts 1000 bytes into the 64 KiB piece, the space left is
        // 64*1024-1000 and total grows by 1000.
        total += piece.size() - parser.get().body().size;
    }
    Answer a;
    // Authorization is checked only after the whole body is read, so an unauthorized client still
    // uploads everything before its 401.
    if (authorized(srv, authorization_of(parser.get()))) {
        a.content_type = "application/json";
        a.body = "{\"body_len\":" + std::to_string(total) + "}";
    } else {
        a.status = 401;
        a.content_type = "text/plain";
        a.body = "unauthorized\n";
    }
    Response res = make_response(parser.get().version(), parser.get().keep_alive(), std::move(a));
    co_await write_response(wire, res, false);
    co_return res.keep_alive() ? After::Next : After::End;
}

}  // namespace

// Reads each request's header first to choose between streaming (/sink) and a string body. Read
// errors, including the client closing, throw out of the coroutine and end the connection.
asio::awaitable<void> serve_connection(const Service& srv, tcp::socket socket) {
    Wire wire(socket);
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);  // Beast reads no more than fits without growing
    for (;;) {
        http::request_parser<http::empty_body> head_parser;
        // No limit while only the header is read; the string branch sets kMaxBody itself.
        head_parser.body_limit(boost::none);
        co_await http::async_read_header(socket, buf, head_parser, asio::use_awaitable);
        After after = After::Next;
        // The raw target is compared, so "/sink?x=1" goes to respond instead.
        if (head_parser.get().target() == "/sink") {
            after = co_await sink(srv, socket, buf, head_parser, wire);
        } else {
            http::request_parser<http::string_body> parser(std::move(head_parser));
            parser.body_limit(kMaxBody);
            co_await http::async_read(socket, buf, parser, asio::use_awaitable);
            HttpRequest req = parser.release();
            const Request plain = plain_request(req);
            Reply reply = co_await respond(srv, plain, wire);
            if (auto* up = std::get_if<Upgrade>(&reply)) {
                // The socket and request now belong to the WebSocket echo; HTTP serving on this
                // connection ends.
                co_await serve_websocket(std::move(socket), std::move(req), std::move(*up));
                co_return;
            }
            if (auto* a = std::get_if<Answer>(&reply)) {
                // An end_connection answer is written whole, body included even for HEAD, and then
                // the connection ends; for example a HEAD with a bad target still gets "bad
                // target\n".
                const bool whole = a->end_connection;
                Response res = make_response(req.version(), req.keep_alive(), std::move(*a));
                co_await write_response(wire, res, plain.is_head && !whole);
                after = res.keep_alive() && !whole ? After::Next : After::End;
            } else {
                // Streamed endpoints have already written their answer and tell only how to go on.
                after = std::get<After>(reply);
            }
        }
        // Stop means the connection is unusable or already shut, so no shutdown is attempted.
        if (after == After::Stop) co_return;
        if (after == After::End) break;
    }
    beast::error_code ignored;
    // Half-closes the sending side so the client reads end-of-stream after the last answer.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace telk_standin
