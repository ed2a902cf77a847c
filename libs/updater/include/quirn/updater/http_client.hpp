// The HTTP client of update traffic (the manifest check and the package download), on libcurl.
//
//   auto client = updater::http_client(12s, runtime.blocking_pool());   // a new client for every check or download
//   auto response = co_await client->get(url);          // ends once the final answer's head arrived
//   if (response->status() == 404) ...                  // dropping the response ends the transfer
//   auto body = co_await response->read_all(updater::kManifestBodyLimit);
//   // or piece by piece, e.g. into a file:  auto piece = co_await response->next_piece();  (nullopt at the end)
//
// Every request is a GET over HTTP/1.1 with the User-Agent "quirn-support/<version>" and "Accept: */*"; no cookies
// are kept and no compressed answer is asked for. Redirects are followed, at most 10 in a row and only to http and
// https. TLS peers are checked against the compiled-in root certificates (quirn/net/trust_anchors.hpp), never
// against the system store. The proxy is chosen by proxy_connect::resolve_proxy_for_url from the environment (both
// spellings, NO_PROXY, loopback never proxied) and handed to libcurl, which reads no environment itself. Connecting
// may take 10 s; the total timeout runs from the start of the request to the end of the body.
//
// The transfer runs on the blocking pool. Abandoning a wait (its task aborted, a lost race) or dropping the response
// ends the transfer at once and closes its connection. Errors carry libcurl's own English text; callers add their
// own outer message.
#pragma once

#include "quirn/base/bytes.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::updater {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Time to establish a connection (name lookup, TCP, proxy, TLS) of every update request.
inline constexpr std::chrono::milliseconds kUpdateConnectTimeout = 10s;
// The most a manifest answer may hold.
inline constexpr std::size_t kManifestBodyLimit = std::size_t{1} << 20;
// Redirects followed in a row; one more fails the request.
inline constexpr long kMaxRedirects = 10;

namespace detail {
struct Transfer;
struct ClientConfig;
}  // namespace detail

// The standard reason phrase of a status code ("Service Unavailable" for 503), "<unknown status code>" where there
// is none.
std::string_view http_reason_phrase(unsigned status);
// The code, a blank and its reason phrase: "503 Service Unavailable".
std::string http_status_text(unsigned status);

// An answer whose head has arrived; its body is read from it. Move-only; dropping it ends the transfer.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    unsigned status() const { return status_; }
    // The answer's announced body length (none for chunked or close-delimited bodies).
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    // The next piece of the body, nullopt once it has ended completely; an error when the transfer failed (the
    // total timeout, a connection lost, a body shorter than announced).
    asio::awaitable<Result<std::optional<Bytes>>> next_piece();
    // The rest of the body. More than `limit` bytes is an error naming the limit (the transfer is ended).
    asio::awaitable<Result<std::string>> read_all(std::size_t limit);

private:
    friend class HttpClient;
    HttpResponse(std::unique_ptr<detail::Transfer> transfer, unsigned status,
                 std::optional<std::uint64_t> content_length);

    std::unique_ptr<detail::Transfer> transfer_;
    unsigned status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::optional<Error> failed_;
    bool ended_ = false;
};

class HttpClient {
public:
    // GET `url` (absolute http or https). Ends with the final answer's head (after redirects) or an error: an
    // unusable URL, name lookup, connection, proxy, TLS, too many or refused redirects, the timeouts.
    asio::awaitable<Result<HttpResponse>> get(std::string url) const;

private:
    friend Result<HttpClient> http_client(std::chrono::milliseconds total_timeout, asio::thread_pool& blocking_pool);
    explicit HttpClient(std::shared_ptr<const detail::ClientConfig> config) : config_(std::move(config)) {}
    std::shared_ptr<const detail::ClientConfig> config_;
};

// A new client whose requests end after `total_timeout` and run on `blocking_pool` (which must outlive them).
// Fails with "HTTP-Client für Update-Prüfung konnte nicht initialisiert werden" over libcurl's message.
Result<HttpClient> http_client(std::chrono::milliseconds total_timeout, asio::thread_pool& blocking_pool);

}  // namespace quirn::updater
