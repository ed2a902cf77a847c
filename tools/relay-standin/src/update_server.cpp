#include "update_server.hpp"

#include "quirn/base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>

namespace quirn::relay_standin {

// Returns the first header whose name matches ASCII case-insensitively, or nullopt.
std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (text::iequals_ascii(n, name)) return v;
    }
    return std::nullopt;
}

namespace detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Frames one chunk with a hexadecimal size line; a 26-byte piece becomes "1a\r\n", the piece, then
// "\r\n".
std::string chunk(std::string_view piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return std::string(size) + std::string(piece) + "\r\n";
}

}  // namespace

asio::awaitable<HttpOutcome> write_http_answer(const HttpAnswer& answer, bool head_only,
                                               const ws_server::RawWriter& write) {
    // An endless body has no length to state, so ContentLength is turned into chunked. Any other
    // framing gets neither header, and the body then ends only when the connection closes.
    const bool chunked = answer.framing == HttpFraming::Chunked ||
                         (answer.endless && answer.framing == HttpFraming::ContentLength);
    const auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason.data(), reason.size()) +
                       "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    else if (answer.framing == HttpFraming::ContentLength) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    // Every answer closes the connection, so the reader never waits for a next request.
    head += "Connection: close\r\n\r\n";
    const bool wrote_head = co_await write(std::move(head));
    if (!wrote_head) co_return HttpOutcome::PeerGone;
    if (head_only) co_return HttpOutcome::Complete;

    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::size_t sent = 0;  // body bytes written
    bool first = true;
    // piece_size 0 sends the whole body as one piece. The max with 1 keeps the step nonzero for an
    // empty body.
    const std::size_t piece_size = answer.piece_size > 0 ? answer.piece_size : std::max<std::size_t>(answer.body.size(), 1);
    do {
        for (std::size_t offset = 0; offset < answer.body.size(); offset += piece_size) {
            std::string_view piece = std::string_view(answer.body).substr(offset, piece_size);
            bool cut = false;
            // Trims the piece so that exactly cut_after body bytes go out in total. With cut_after
            // 10 and pieces of 4, the third piece (sent 8) is trimmed to 2 and Cut is returned. A
            // chunked cut sends no terminating chunk.
            if (answer.cut_after && sent + piece.size() >= *answer.cut_after) {
                piece = piece.substr(0, *answer.cut_after - sent);
                cut = true;
            }
            // Pauses only between pieces, including across repeats of an endless body, never
            // before the first. A failed wait is ignored through as_tuple.
            if (!first && answer.pause.count() > 0) {
                pause.expires_after(answer.pause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            first = false;
            if (!piece.empty()) {
                std::string bytes = chunked ? chunk(piece) : std::string(piece);
                const bool wrote = co_await write(std::move(bytes));
                if (!wrote) co_return HttpOutcome::PeerGone;
                sent += piece.size();
            }
            if (cut) co_return HttpOutcome::Cut;
        }
    } while (answer.endless && !answer.body.empty());
    if (chunked) {
        std::string last = "0\r\n\r\n";
        const bool wrote = co_await write(std::move(last));
        if (!wrote) co_return HttpOutcome::PeerGone;
    }
    co_return HttpOutcome::Complete;
}

}  // namespace detail
}  // namespace quirn::relay_standin
