// One HTTP/1.1 client connection over TCP: the request is written by the caller piece by piece, the answer is read
// as its head and then pieces of its body.
//
//   auto c = co_await http_client::Connection::connect(ex, endpoint);
//   co_await c->write_head({"POST", "/sink", {{"host", "..."}, {"transfer-encoding", "chunked"}}});
//   co_await c->write_chunk(piece);  ...  co_await c->write_last_chunk();
//   auto head = co_await c->read_head(false);
//   auto piece = co_await c->read_body_piece();   // Result<optional<Bytes>>: nullopt once the body is complete
//
// The request may be written by one coroutine while another reads the answer (on the same strand); close() may be
// called at any time and ends both. The caller frames the request (content-length or chunked) and checks what it
// writes: method, target and headers go out as given.
#pragma once

#include "quirn/base/bytes.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirn::http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The standard reason phrase of a status code ("Service Unavailable" for 503); empty where the code has none.
std::string_view reason_phrase(unsigned status);

// The options of a connection to a local peer: TCP_NODELAY, keep-alive probes after 90 s of silence.
void set_socket_options(tcp::socket& socket);

struct RequestHead {
    std::string method;
    std::string target;
    HeaderList headers;  // written in this order
};

struct ResponseHead {
    unsigned status = 0;
    HeaderList headers;  // as received, in order
};

namespace detail {
struct ConnectionState;
}  // namespace detail

class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    // A new connection to `endpoint` with the socket options set; the socket lives on `ex`.
    static asio::awaitable<Result<Connection>> connect(asio::any_io_executor ex, tcp::endpoint endpoint);

    // The request line and headers, and the blank line that ends them.
    asio::awaitable<Result<void>> write_head(const RequestHead& head);
    // Bytes of a body whose length the head announced, as they are.
    asio::awaitable<Result<void>> write_body(std::span<const std::uint8_t> bytes);
    // One chunk of a chunked body; an empty piece writes nothing (an empty chunk would end the body).
    asio::awaitable<Result<void>> write_chunk(std::span<const std::uint8_t> bytes);
    // The end of a chunked body.
    asio::awaitable<Result<void>> write_last_chunk();
    // Tells the peer that no more request bytes come (a body cut short).
    void shutdown_send();

    // The answer's head. Interim 1xx answers (except 101) are read past. With `head_request` the answer has no body;
    // 204, 304 and 101 answers have none either.
    asio::awaitable<Result<ResponseHead>> read_head(bool head_request);
    // The next piece of the answer's body (at most 64 KiB, never empty; large pieces are recycled transfer pieces);
    // nullopt once the body is complete.
    asio::awaitable<Result<std::optional<Bytes>>> read_body_piece();
    // After the body is complete: whether the answer leaves the connection fit for another request (keep-alive, no
    // protocol switch, nothing received beyond the answer).
    bool answer_allows_reuse() const;

    // Whether an idle connection can take a request: open, not closed by the peer and holding no unexpected bytes.
    bool still_usable() const;
    // Closes the socket; pending reads and writes end with an error. A moved-from connection ignores it.
    void close();

private:
    explicit Connection(std::unique_ptr<detail::ConnectionState> state);
    std::unique_ptr<detail::ConnectionState> s_;
};

}  // namespace quirn::http_client
