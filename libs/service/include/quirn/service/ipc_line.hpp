// One line of the service IPC from a socket, bounded: shared by the client (the reply) and the server (the request).
#pragma once

#include "quirn/base/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Part of the service IPC, so in its namespace (quirn::service_ipc) rather than one of its own.
namespace quirn::service_ipc {

struct LineRead {
    std::optional<std::string> line;  // set on success: up to and including the line feed, or all before the end
    bool overlong = false;            // the line passed the limit; reading stopped there
    bool closed_empty = false;        // the stream ended before any byte
    boost::system::error_code error;  // any other read failure
    // The permits taken from the reader's shared room for the pieces beyond the first; they go back with the result
    // (the line is the memory they stand for).
    std::vector<async::Semaphore::Permit> room;
};

// One line up to and including the first line feed, or up to the end of the stream; bytes after the line feed are
// dropped. Reads pieces of at most `chunk` bytes and stops as soon as the line would pass `limit` bytes, so the
// peer cannot make the reader hold more.
//
// The socket is put in non-blocking mode: bytes that have arrived are read at once, without a wait of their own.
// The first buffer is taken only once the socket has bytes to read, so a peer that sends nothing costs none. With
// `room`, every piece of `chunk` bytes after the first takes one permit of it before it is allocated and waits while
// none is free: readers sharing `room` hold one piece each plus what its permits allow.
boost::asio::awaitable<LineRead> read_bounded_line(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                                                   std::size_t chunk, async::Semaphore* room = nullptr);

}  // namespace quirn::service_ipc
