// Helpers for the network tests: running coroutines from a test, free loopback ports, a scripted HTTP proxy and a
// real tinyproxy started for one test.
#pragma once

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/child_process.hpp"
#include "quirn/testing/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quirn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `aw` on a strand of the runtime and waits for its result. The result's shared state belongs to this thread
// alone (the completion only holds a pointer to the promise), so nothing of it is left for a runtime thread to free
// after the caller went on: a test that then uses up every descriptor must not have a runtime thread doing a first
// checked call (the sanitizers need a descriptor for it).
template <class T>
T run_async(async::Runtime& rt, asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::promise<T> promise;
    std::future<T> done = promise.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), [p = &promise](std::exception_ptr e) {
            if (e) p->set_exception(e);
            else p->set_value();
        });
    } else {
        asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), [p = &promise](std::exception_ptr e, T v) {
            if (e) p->set_exception(e);
            else p->set_value(std::move(v));
        });
    }
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish in time";
        std::abort();
    }
    return done.get();
}

// A loopback port that nothing listens on right now.
inline std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A proxy that accepts one connection, records the request header and answers with canned bytes.
class ScriptedProxy {
public:
    enum class After { Close, Hold };

    ScriptedProxy(std::string answer, After after = After::Close)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, answer = std::move(answer), after] { serve(answer, after); });
    }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;
    ~ScriptedProxy() {
        stop_ = true;
        {
            // Wakes the serving thread from a blocking read; the thread alone closes its sockets.
            std::lock_guard lock(mutex_);
            if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
        }
        if (!accepted()) {
            // Still waiting in accept: a connection of our own wakes it.
            asio::io_context io;
            tcp::socket wake(io);
            boost::system::error_code ignored;
            wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
            thread_.join();
            return;
        }
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    bool accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    void serve(const std::string& answer, After after) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        {
            std::lock_guard lock(mutex_);
            accepted_ = true;
            if (!ec && !stop_) client_fd_ = socket.native_handle();
        }
        if (ec || stop_) return;
        std::string head;
        char c = 0;
        while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
            if (asio::read(socket, asio::buffer(&c, 1), ec) != 1 || ec) break;
            head.push_back(c);
        }
        {
            std::lock_guard lock(mutex_);
            request_ = head;
        }
        if (!ec) asio::write(socket, asio::buffer(answer), ec);
        if (after == After::Hold) {
            while (!stop_ && !ec) {
                asio::read(socket, asio::buffer(&c, 1), ec);
            }
        }
        {
            std::lock_guard lock(mutex_);
            client_fd_ = -1;
        }
        socket.close(ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards the three below
    std::string request_;
    int client_fd_ = -1;
    bool accepted_ = false;
};

// A real tinyproxy on a free loopback port, with its own configuration, for the length of a test.
class Tinyproxy {
public:
    static constexpr const char* kProgram = "/usr/bin/tinyproxy";

    explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt) {
        if (::access(kProgram, X_OK) != 0) {
            ADD_FAILURE() << "tinyproxy is not installed (apt package tinyproxy)";
            return;
        }
        port_ = free_port();
        const auto conf = dir_.path() / "tinyproxy.conf";
        std::string text = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Info\n"
                           "LogFile \"" + (dir_.path() / "tinyproxy.log").string() + "\"\n";
        if (basic_auth) text += "BasicAuth " + basic_auth->first + " " + basic_auth->second + "\n";
        write_file(conf, text);
        ChildProcess::Options o;
        o.argv = {kProgram, "-d", "-c", conf.string()};
        o.env = ChildProcess::current_environment();
        o.stdout_mode = ChildProcess::Stdio::File;
        o.stderr_mode = ChildProcess::Stdio::File;
        o.output_file = (dir_.path() / "tinyproxy.out").string();
        auto started = ChildProcess::spawn(o);
        if (!started) {
            ADD_FAILURE() << "cannot start tinyproxy: " << started.error().full();
            return;
        }
        proxy_.emplace(std::move(*started));
        const bool up = eventually(
            [this] {
                asio::io_context io;
                tcp::socket s(io);
                boost::system::error_code ec;
                s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
                return !ec;
            },
            5s);
        if (!up) ADD_FAILURE() << "tinyproxy did not start listening";
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;
    ~Tinyproxy() {
        if (proxy_) {
            proxy_->kill(SIGTERM);
            (void)proxy_->wait();
        }
    }

    std::string url(const std::string& credentials = "") const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
    }
    std::string log() const { return read_file(dir_.path() / "tinyproxy.log").value_or(""); }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> proxy_;
};

}  // namespace quirn::test
