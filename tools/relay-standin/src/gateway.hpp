// The supporter gateway of the stand-in relay (internal): a loopback HTTP listener whose requests and WebSocket
// upgrades under the session's viewer path become tunnel streams to the registered client.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quirn::relay_standin::detail {

inline constexpr std::size_t kGatewayStreamQueue = 64;

// Stream id -> queue of the frames the client sends for that gateway stream. Thread-safe.
class Router {
public:
    std::pair<std::uint32_t, async::MpscReceiver<proto::Frame>> open() {
        auto [tx, rx] = async::make_mpsc<proto::Frame>(kGatewayStreamQueue);
        std::lock_guard lock(mutex_);
        const std::uint32_t id = next_++;
        routes_.emplace(id, std::move(tx));
        return {id, std::move(rx)};
    }
    void close(std::uint32_t id) {
        std::optional<async::MpscSender<proto::Frame>> dropped;  // released after the lock
        std::lock_guard lock(mutex_);
        auto it = routes_.find(id);
        if (it == routes_.end()) return;
        dropped = std::move(it->second);
        routes_.erase(it);
    }
    std::optional<async::MpscSender<proto::Frame>> route(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(id);
        if (it == routes_.end()) return std::nullopt;
        return it->second;
    }
    void close_all() {
        std::map<std::uint32_t, async::MpscSender<proto::Frame>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(routes_);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return routes_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, async::MpscSender<proto::Frame>> routes_;
    std::uint32_t next_ = 0x40000000;  // apart from the ids tests pick themselves
};

// What the gateway needs of the relay.
class GatewayHost {
public:
    virtual ~GatewayHost() = default;
    // The newest registered session's viewer path (e.g. "/s/123456789"); nullopt when none.
    virtual std::optional<std::string> viewer_path() const = 0;
    // Sends a frame on the newest registered connection; false when none is open.
    virtual boost::asio::awaitable<bool> send_to_client(proto::Frame frame) = 0;

    Router router;
};

class Gateway {
public:
    static Result<std::unique_ptr<Gateway>> start(std::shared_ptr<GatewayHost> host, std::uint16_t port);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway();
    std::uint16_t port() const;

    struct Impl;

private:
    explicit Gateway(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace quirn::relay_standin::detail
