// A plain TCP forwarder for the tunnel benchmark: listens on one local address and joins every connection it accepts
// to 127.0.0.1:TARGET, each a separate pair of sockets (no shared queue, TCP_NODELAY on both). On the slow line it
// lets the supporter reach the engine across the link on a connection of its own, the reference for the line rate.
// It runs on a thread of its own and ends with its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace quirn::bench {

class TcpForward {
public:
    // The running forwarder, or one line saying why there is none.
    static std::variant<std::unique_ptr<TcpForward>, std::string> start(const std::string& listen_address,
                                                                       std::uint16_t target_port);
    TcpForward(const TcpForward&) = delete;
    TcpForward& operator=(const TcpForward&) = delete;
    ~TcpForward();

    std::uint16_t port() const;  // where it listens

private:
    struct State;
    explicit TcpForward(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

}  // namespace quirn::bench
