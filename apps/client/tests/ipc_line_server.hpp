// A service worker stand-in on 127.0.0.1 for the commands' service-mode paths.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quirn::app::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A service worker stand-in on 127.0.0.1: every connection's request line is recorded and answered with the
// same reply line.
class IpcLineServer {
public:
    // The port is read before the serving thread starts, so port() is valid as soon as
    // construction returns. Binding to port 0 lets the system pick a free loopback port. The
    // acceptor relies on io_ being declared and built before it.
    explicit IpcLineServer(std::string reply_line)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), reply_(std::move(reply_line)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    IpcLineServer(const IpcLineServer&) = delete;
    IpcLineServer& operator=(const IpcLineServer&) = delete;
    // The flag is set before the wake-up connection, so the serve loop sees it as soon as accept
    // returns and quits without recording that connection. Connect errors are ignored.
    ~IpcLineServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // Wakes the blocking accept.
        asio::io_context io;
        tcp::socket wake(io);
        boost::system::error_code ignored;
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, so callers can read it while the serving thread keeps
    // appending.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Connections are handled one at a time. The stop flag is checked after every accept, before
    // anything is read. A failed accept is skipped. A failed or short read still records whatever
    // arrived, and the reply is still sent. The recorded line keeps its '\n' and may hold bytes
    // read past it. The reply is written exactly as given, with no newline added.
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            if (ec) continue;
            std::string line;
            asio::read_until(socket, asio::dynamic_buffer(line), '\n', ec);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            asio::write(socket, asio::buffer(reply_), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string reply_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards the members below
    bool stop_ = false;
    std::vector<std::string> requests_;
};

}  // namespace quirn::app::test
