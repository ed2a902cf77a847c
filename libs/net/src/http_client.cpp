// The HTTP/1.1 client connection: requests written with plain socket writes, answers read with Beast's parser.
#include "quirn/net/http_client.hpp"

#include "quirn/net/chunk_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace quirn::http_client {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Completions yield the error code in a tuple instead of throwing, so every failure below turns
// into a Result error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Seconds a connection must be idle before the kernel starts keep-alive probes (TCP_KEEPIDLE).
constexpr int kKeepAliveIdleSecs = 90;
// Size of each body piece handed out, and of the read buffer reserved before a head is read.
constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kHeaderLimit = 64u << 10;

Error write_error(const error_code& ec) { return Error(ec.message()); }

}  // namespace

namespace detail {

// Held through a unique_ptr by Connection, so the socket and parser keep their address while the
// Connection is moved.
struct ConnectionState {
    explicit ConnectionState(const asio::any_io_executor& ex) : socket(ex) {}

    tcp::socket socket;
    // The answer being read: the parser, the bytes read past what it took, the body piece being filled. All three
    // go once the answer is complete, so an idle connection holds no buffers.
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::shared_ptr<std::uint8_t[]> piece;
    unsigned status = 0;
    bool reusable = false;

    void answer_complete() {
        // Reuse needs the peer's keep-alive, a status other than 101 (after which the socket
        // carries another protocol), and no bytes read past this answer, since such bytes would
        // belong to no request.
        reusable = parser->keep_alive() && status != 101 && buffer.size() == 0;
        parser.reset();
        buffer = beast::flat_buffer();
        piece.reset();
    }
};

}  // namespace detail

std::string_view reason_phrase(unsigned status) {
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return {};
    const auto phrase = http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

// Failures are ignored: the connection works without these options, only with Nagle delays or
// later detection of a dead peer.
void set_socket_options(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int idle = kKeepAliveIdleSecs;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

Connection::Connection() = default;
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : s_(std::move(state)) {}

asio::awaitable<Result<Connection>> Connection::connect(asio::any_io_executor ex, tcp::endpoint endpoint) {
    auto state = std::make_unique<detail::ConnectionState>(ex);
    auto [ec] = co_await state->socket.async_connect(endpoint, kTuple);
    if (ec) co_return Error(ec.message());
    set_socket_options(state->socket);
    co_return Connection(std::move(state));
}

asio::awaitable<Result<void>> Connection::write_head(const RequestHead& head) {
    // Headers go out in the order given; framing headers such as Content-Length or
    // Transfer-Encoding are not added here and must come from the caller.
    std::string text = head.method + " " + head.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    auto [ec, n] = co_await asio::async_write(s_->socket, asio::buffer(text), kTuple);
    if (ec) co_return write_error(ec);
    co_return ok();
}

asio::awaitable<Result<void>> Connection::write_body(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return ok();
    auto [ec, n] = co_await asio::async_write(s_->socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return write_error(ec);
    co_return ok();
}

asio::awaitable<Result<void>> Connection::write_chunk(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return ok();
    char size_line[24];
    // The size is written in hex, so 300 bytes give "12c\r\n"; an empty span returned early above,
    // because a zero-size chunk would end the body.
    const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
    const std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(len)),
                                                  asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(s_->socket, parts, kTuple);
    if (ec) co_return write_error(ec);
    co_return ok();
}

asio::awaitable<Result<void>> Connection::write_last_chunk() {
    // The last chunk with no trailers; after it the request body is complete.
    auto [ec, n] = co_await asio::async_write(s_->socket, asio::buffer("0\r\n\r\n", 5), kTuple);
    if (ec) co_return write_error(ec);
    co_return ok();
}

void Connection::shutdown_send() {
    if (!s_) return;
    error_code ignored;
    s_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<Result<ResponseHead>> Connection::read_head(bool head_request) {
    auto& s = *s_;
    // Cleared first, so a read that fails leaves the connection marked as not reusable.
    s.reusable = false;
    // Beast reads at most what the buffer holds without growing (512 bytes at first): room for large reads.
    s.buffer.reserve(kReadChunk);
    for (;;) {
        // A fresh parser for each head, because an interim 1xx answer is a complete message: after
        // a 100 Continue, the loop reads the next head from the same buffer, while 101 is kept as
        // the final answer.
        s.parser.emplace();
        s.parser->header_limit(kHeaderLimit);
        // No body limit, because the body is handed out piece by piece through read_body_piece
        // rather than held whole.
        s.parser->body_limit(boost::none);
        // An answer to HEAD has no body even when it announces a length, so the parser must not
        // wait for one.
        if (head_request) s.parser->skip(true);
        auto [ec, n] = co_await http::async_read_header(s.socket, s.buffer, *s.parser, kTuple);
        if (ec) co_return Error(ec.message());
        s.status = s.parser->get().result_int();
        if (s.status >= 100 && s.status < 200 && s.status != 101) continue;
        break;
    }
    ResponseHead head;
    head.status = s.status;
    for (const auto& field : s.parser->get()) {
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    co_return head;
}

asio::awaitable<Result<std::optional<Bytes>>> Connection::read_body_piece() {
    auto& s = *s_;
    // No parser means the answer is already complete, or no head was read, so the body stream
    // reads as ended.
    if (!s.parser) co_return std::optional<Bytes>();
    while (!s.parser->is_done()) {
        // Read into a buffer that is not zero-filled; it becomes the piece without a copy.
        if (!s.piece) s.piece = chunk_pool::take(kReadChunk);
        auto& body = s.parser->get().body();
        // buffer_body writes into data and lowers size by what it wrote, so the bytes received are
        // kReadChunk minus the size left.
        body.data = s.piece.get();
        body.size = kReadChunk;
        auto [ec, n] = co_await http::async_read_some(s.socket, s.buffer, *s.parser, kTuple);
        // need_buffer only says the piece is full, which ends this read and is not a failure.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return Error(ec.message());
        const std::size_t got = kReadChunk - s.parser->get().body().size;
        // A read may consume only framing, such as chunk-size lines, and yield no body bytes; the
        // loop reads on.
        if (got == 0) continue;
        // For example, 10 KiB (under 16 KiB) is copied and the buffer kept for the next read; 20
        // KiB hands the buffer itself to the caller, and the next read takes a new one.
        if (got < kReadChunk / 4) {
            // A small piece gets storage of its own size; the buffer is used again.
            co_return std::optional<Bytes>(Bytes::from(std::vector<std::uint8_t>(s.piece.get(), s.piece.get() + got)));
        }
        co_return std::optional<Bytes>(Bytes::adopt(std::move(s.piece), got));
    }
    // Reached once the parser is done: releases the buffers and settles reuse, and later calls
    // return nullopt because the parser is gone.
    s.answer_complete();
    co_return std::optional<Bytes>();
}

// Meaningful only after read_body_piece has returned nullopt for the answer; read_head clears it.
bool Connection::answer_allows_reuse() const { return s_ && s_->reusable; }

bool Connection::still_usable() const {
    if (!s_ || !s_->socket.is_open()) return false;
    char byte = 0;
    // An idle connection should have nothing to read: EAGAIN means open and quiet, 0 means the
    // peer closed, and a byte means unexpected data, so only EAGAIN counts as usable.
    const auto n = ::recv(s_->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::close() {
    if (!s_) return;
    error_code ignored;
    s_->socket.close(ignored);
}

}  // namespace quirn::http_client
