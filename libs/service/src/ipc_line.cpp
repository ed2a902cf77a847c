#include "quirn/service/ipc_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <vector>

namespace quirn::service_ipc {

namespace asio = boost::asio;

asio::awaitable<LineRead> read_bounded_line(asio::ip::tcp::socket& socket, std::size_t limit, std::size_t chunk) {
    LineRead out;
    std::string line;
    std::vector<char> buffer(chunk);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            const char* begin = buffer.data();
            const void* newline = std::memchr(begin, '\n', n);
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1 : n;
            if (take > limit - line.size()) {
                out.overlong = true;
                co_return out;
            }
            line.append(begin, take);
            if (newline != nullptr) {
                out.line = std::move(line);
                co_return out;
            }
        }
        if (ec == asio::error::eof) {
            if (line.empty()) out.closed_empty = true;
            else out.line = std::move(line);
            co_return out;
        }
        if (ec) {
            out.error = ec;
            co_return out;
        }
    }
}

}  // namespace quirn::service_ipc
