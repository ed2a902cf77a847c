// A scripted line server on 127.0.0.1 in place of the service worker's IPC endpoint.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quirn::test {

// Serves one connection after the other: records each request line, then answers every one alike, with the reply
// line, a close without a reply, or silence until the end of the test.
class IpcLineServer {
public:
    // AnswerThenSilent: writes the reply and keeps the connection open until the end of the test.
    enum class After { Answer, Close, Silent, AnswerThenSilent };

    explicit IpcLineServer(std::string reply_line) : IpcLineServer(After::Answer, std::move(reply_line)) {}
    explicit IpcLineServer(After after, std::string reply_line = {})
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          after_(after),
          reply_(std::move(reply_line)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    IpcLineServer(const IpcLineServer&) = delete;
    IpcLineServer& operator=(const IpcLineServer&) = delete;
    ~IpcLineServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            // Wakes a blocking read; the serving thread alone closes its socket.
            if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
        }
        changed_.notify_all();
        // Wakes the blocking accept.
        boost::asio::io_context io;
        tcp::socket wake(io);
        boost::system::error_code ignored;
        wake.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ignored);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    // The bytes each connection sent up to its line end, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The first connection's request, once the server has read its line (none if none came within `limit`).
    std::optional<std::string> request(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return !requests_.empty(); })) return std::nullopt;
        return requests_.front();
    }

private:
    using tcp = boost::asio::ip::tcp;

    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                if (ec) continue;
                client_fd_ = socket.native_handle();
            }
            std::string line;
            boost::asio::read_until(socket, boost::asio::dynamic_buffer(line), '\n', ec);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            changed_.notify_all();
            if (after_ == After::Answer || after_ == After::AnswerThenSilent)
                boost::asio::write(socket, boost::asio::buffer(reply_), ec);
            if (after_ == After::Silent || after_ == After::AnswerThenSilent) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stop_; });
            }
            {
                std::lock_guard lock(mutex_);
                client_fd_ = -1;
            }
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    const After after_;
    const std::string reply_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards the members below
    mutable std::condition_variable changed_;
    bool stop_ = false;
    int client_fd_ = -1;
    std::vector<std::string> requests_;
};

}  // namespace quirn::test
