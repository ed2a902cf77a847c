// The stand-in engine's HTTP endpoints: what each path answers, apart from the HTTP and WebSocket machinery
// (no Beast here; the connection reads requests and writes answers).
#pragma once

#include "standin.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace telk_standin {

// What every connection of one stand-in shares.
struct Service {
    const Settings& settings;
    std::string expected_digest;  // SHA-256 of "Bearer <password>"; empty: nothing is accepted
};

// Constant-time check of the authorization header (the first one, if any).
bool authorized(const Service& srv, const std::optional<std::string>& authorization);

// A request as the endpoints see it.
struct Request {
    std::string method;
    bool is_head = false;
    std::string target;
    unsigned version = 11;
    bool keep_alive = true;
    bool is_upgrade = false;  // a WebSocket upgrade request
    std::optional<std::string> authorization;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A complete answer, written by the connection (only its head for HEAD requests).
struct Answer {
    unsigned status = 200;
    // A bare answer has no content type and no body, and a content-length of 0 unless the status forbids one.
    bool bare = false;
    std::string content_type;
    std::string body;
    bool www_authenticate = false;  // adds "www-authenticate: Bearer"
    // For a request that cannot be served at all: the answer goes out whole (even for HEAD) and the connection
    // ends after it, whatever keep-alive says.
    bool end_connection = false;
};

// The WebSocket echo on /ws, with the query's requests.
struct Upgrade {
    std::optional<std::string> protocol;   // ?protocol=P: named in the handshake answer, whatever was offered
    std::optional<std::uint64_t> close;    // ?close=CODE: close with CODE right after the handshake
};

// After an endpoint that wrote its answer itself: read the next request, end the connection (shutting down the
// sending side), or stop at once.
enum class After { Next, End, Stop };

using Reply = std::variant<Answer, Upgrade, After>;

// The connection's socket, for endpoints that stream their answer themselves.
class Wire {
public:
    explicit Wire(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
    // Writes `head` and then `body` in one go.
    boost::asio::awaitable<void> write(std::string_view head, std::string_view body = {});
    boost::asio::awaitable<void> pause(Millis d);
    void shutdown_both();

private:
    boost::asio::ip::tcp::socket& socket_;
};

// Serves one request: an answer for the connection to write, an upgrade, or what follows an answer already
// written through `wire`.
boost::asio::awaitable<Reply> respond(const Service& srv, const Request& req, Wire& wire);

}  // namespace telk_standin
