// Engines for the stream tests beside the stand-in (quirn/testing/engine_standin.hpp): what its /echo saw, and an
// engine that never answers.
#pragma once

#include "quirn/base/json.hpp"
#include "quirn/telk_standin/echo_record.hpp"
#include "quirn/testing/engine_standin.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <optional>
#include <string>
#include <vector>

namespace quirn::test {

// What the engine's /echo saw.
using Echo = telk_standin::EchoRecord;

// An engine on a loopback port that accepts every connection but never reads from it or answers, until it is told
// to drain: then it reads each connection to its end and counts those the client closed.
class SilentEngine {
public:
    SilentEngine() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4096) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "silent engine cannot listen";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    SilentEngine(const SilentEngine&) = delete;
    SilentEngine& operator=(const SilentEngine&) = delete;
    ~SilentEngine() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::size_t accepted() const { return accepted_; }
    std::size_t closed() const { return closed_; }
    void drain() { draining_ = true; }

private:
    void run() {
        std::vector<int> open;
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            const bool draining = draining_;
            if (draining) {
                for (int fd : open) fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    open.push_back(c);
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const auto n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ::close(fds[i].fd);
                open.erase(std::find(open.begin(), open.end(), fds[i].fd));
                ++closed_;
            }
        }
        for (int fd : open) ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> draining_ = false;
    std::atomic<std::size_t> accepted_ = 0;
    std::atomic<std::size_t> closed_ = 0;
};

}  // namespace quirn::test
