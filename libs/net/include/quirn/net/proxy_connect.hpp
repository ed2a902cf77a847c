// Opening the relay WebSocket: proxy choice from the environment, HTTP CONNECT through a proxy, TLS against the
// built-in trust anchors, and the WebSocket client handshake.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::proxy_connect {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace std::chrono_literals;

// Time limits of one opening; tests shrink them.
struct Timing {
    std::chrono::milliseconds proxy_connect = 10s;  // TCP connect to the proxy, name lookup included
    std::chrono::milliseconds connect_write = 10s;  // writing the CONNECT request
    std::chrono::milliseconds connect_read = 10s;   // reading the whole CONNECT answer header
    // Everything of one opening together (connect, CONNECT, TLS, WebSocket handshake): a peer that accepts the
    // connection and then stalls must not hold an attempt forever.
    std::chrono::milliseconds open_limit = 20s;
};

// Longest CONNECT answer header read before giving up.
inline constexpr std::size_t kMaxConnectResponseHeader = 16384;

// An environment variable's raw value, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// Parses an absolute URL the way browsers do for the parts this system uses: scheme and host lower-cased, the
// scheme's default port dropped, an empty path of a web scheme written as "/".
Result<urls::url> parse_absolute_url(std::string_view text);

// The proxy to use for `url`, or none; reads the environment anew on every call.
std::optional<urls::url> resolve_proxy_for_url(urls::url_view url);
std::optional<urls::url> resolve_proxy_for_url(urls::url_view url, const EnvLookup& env);

// Whether `host` must be reached without proxy under the exclusion list `no_proxy`.
bool is_no_proxy_match(std::string_view host, std::string_view no_proxy);

// The URL's port, else its scheme's default (443 for https and wss, 80 for http and ws, 21 for ftp, else 0).
std::uint16_t effective_port(urls::url_view url);

// "scheme://host:port" of a proxy URL: never user information, path or query.
std::string redacted_proxy(urls::url_view proxy);

// A text that may hold a URL, without its user information, for logs and errors, whether it parses or not. The
// authority begins after any C0 controls and blanks at the start, behind a scheme-like word (none of ":", "/", "\",
// "?", "#", "@"), its ":" and a run of "/" and "\" (tabs and line breaks in the run count with it, as browsers drop
// them), or behind such a run alone; without either it begins at the start, as curl reads a proxy written
// "user:password@host:port".
// - In a URL as browsers read it, the authority ends at the first "/", "?" or "#", and everything from its start up
//   to and including its last "@" goes, as browsers end the user information there. Slashes at the start of what
//   stays lengthen the run, and the authority behind them loses its user information too ("foo://a@//b@c" gives
//   "foo:////c").
// - In any other text a password may hold a "/", "?" or "#" typed as it is: everything from the authority's start up
//   to and including the text's last "@" goes ("https://user:pa/ss@relay.example/" gives "https://relay.example/"),
//   unless that would leave a text that reads as a URI reference (RFC 3986) unreadable, where the URL rule applies.
// Behind fewer than two slashes "./" takes the place of what went, so that what stays remains a path and no piece of
// it reads as a scheme or an authority of its own ("user:pw@10.0.0.1:8080" gives "./10.0.0.1:8080"). The rule is
// applied to its own result once more; after that it changes nothing. All else stays as it is; a text that is no URL
// may lose more than user information ("mailto:a@b" gives "./b").
std::string redact_url_text(std::string_view text);

// The proxy's answer to a CONNECT for `target` ("host:port"): its header as read, up to and including the blank
// line. The tunnel stands when the first line's status code is 200; otherwise the error names the target and that
// line ("HTTP proxy rejected CONNECT to host:port: <first line>").
Result<void> check_connect_answer(std::string_view head, std::string_view target);

// A TCP connection through which `proxy` relays bytes to host:port (HTTP CONNECT). Nothing after the answer's
// header is read from the connection.
asio::awaitable<Result<asio::ip::tcp::socket>> establish_http_connect(urls::url proxy, std::string host,
                                                                      std::uint16_t port, Timing timing = {});

// A blocking name lookup: the addresses of host:port in the order to try them. Runs on a thread of its own, which the
// opening stops waiting for at its time limit or when it is cancelled; the lookup then ends on its own later.
using NameLookup = std::function<Result<std::vector<asio::ip::tcp::endpoint>>(const std::string& host,
                                                                              std::uint16_t port)>;

// The system resolver (getaddrinfo).
Result<std::vector<asio::ip::tcp::endpoint>> system_name_lookup(const std::string& host, std::uint16_t port);

struct Opened {
    websocket::Connection connection;
    websocket::HandshakeResponse response;
};

// Opens the WebSocket to `url` (scheme ws or wss), directly or through the proxy the environment names.
asio::awaitable<Result<Opened>> connect_ws_maybe_via_proxy(std::string url, websocket::Limits limits,
                                                           Timing timing = {});
// The same with the name lookup given (absent: the system resolver); tests use it for lookups that never end.
asio::awaitable<Result<Opened>> connect_ws_maybe_via_proxy(std::string url, websocket::Limits limits, Timing timing,
                                                           NameLookup lookup);

}  // namespace quirn::proxy_connect
