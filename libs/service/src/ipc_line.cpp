#include "quirn/service/ipc_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quirn::service_ipc {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The line's bytes: whole pieces of `chunk` bytes filled in order, so growing never copies and what is held is
// known to the piece.
struct Pieces {
    std::size_t chunk;
    std::vector<std::unique_ptr<char[]>> held;
    std::size_t size = 0;  // bytes of the line so far

    std::size_t free_in_last() const { return held.size() * chunk - size; }
    char* end() { return held.back().get() + (chunk - free_in_last()); }

    std::string join(std::size_t length) const {
        std::string out;
        out.reserve(length);
        for (std::size_t i = 0; out.size() < length; ++i)
            out.append(held[i].get(), std::min(chunk, length - out.size()));
        return out;
    }
};

}  // namespace

asio::awaitable<LineRead> read_bounded_line(asio::ip::tcp::socket& socket, std::size_t limit, std::size_t chunk,
                                            async::Semaphore* room) {
    LineRead out;
    Pieces line{chunk, {}};
    // Bytes that have arrived are read at once, without a trip through the runtime's queue for every piece.
    boost::system::error_code mode_ec;
    socket.non_blocking(true, mode_ec);
    const bool read_at_once = !mode_ec;
    for (;;) {
        if (line.held.empty()) {
            // A silent peer is waited for without a buffer.
            auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
            if (wait_ec) {
                out.error = wait_ec;
                co_return out;
            }
        } else if (line.free_in_last() == 0 && room != nullptr) {
            out.room.push_back(co_await room->acquire());
        }
        if (line.free_in_last() == 0) line.held.push_back(std::make_unique_for_overwrite<char[]>(chunk));
        // One byte past the limit at most: enough to tell a line of exactly `limit` bytes from a longer one.
        const std::size_t want = std::min(line.free_in_last(), limit + 1 - line.size);
        char* begin = line.end();
        boost::system::error_code ec = asio::error::would_block;
        std::size_t n = 0;
        if (read_at_once) n = socket.read_some(asio::buffer(begin, want), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [read_ec, read_n] = co_await socket.async_read_some(asio::buffer(begin, want), kTuple);
            ec = read_ec;
            n = read_n;
        }
        if (n > 0) {
            const void* newline = std::memchr(begin, '\n', n);
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1 : n;
            if (take > limit - line.size) {
                out.overlong = true;
                co_return out;
            }
            line.size += take;
            if (newline != nullptr) {
                out.line = line.join(line.size);
                co_return out;
            }
        }
        if (ec == asio::error::eof) {
            if (line.size == 0) out.closed_empty = true;
            else out.line = line.join(line.size);
            co_return out;
        }
        if (ec) {
            out.error = ec;
            co_return out;
        }
    }
}

}  // namespace quirn::service_ipc
