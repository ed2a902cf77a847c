// One line of the service IPC from a socket, bounded: shared by the client (the reply) and the server (the request).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>

// Part of the service IPC, so in its namespace (quirn::service_ipc) rather than one of its own.
namespace quirn::service_ipc {

struct LineRead {
    std::optional<std::string> line;  // set on success: up to and including the line feed, or all before the end
    bool overlong = false;            // the line passed the limit; reading stopped there
    bool closed_empty = false;        // the stream ended before any byte
    boost::system::error_code error;  // any other read failure
};

// One line up to and including the first line feed, or up to the end of the stream; bytes after the line feed are
// dropped. Reads pieces of at most `chunk` bytes and stops as soon as the line would pass `limit` bytes, so the
// peer cannot make the reader hold more.
boost::asio::awaitable<LineRead> read_bounded_line(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                                                   std::size_t chunk);

}  // namespace quirn::service_ipc
