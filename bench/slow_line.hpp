// The tunnel benchmark over an emulated slow line (../shared/tools/wan/wan): inside it, 10.99.0.1 and 10.99.0.2 are
// joined by a link with delay, a rate, a queue and loss, and "localhost" resolves to 10.99.0.2. Only the hop whose
// cost is measured crosses the link; the supporter and the engine stay on loopback at their own ends:
//
//   tunnel:    supporter -> gateway -> relay stand-in on 10.99.0.2 <=link=> tunnel (dials "localhost") -> engine
//   ssh -L:    supporter -> ssh -L <=link=> private sshd on 10.99.0.2 -> engine
//   separate:  supporter <=link=> plain forwarder on 10.99.0.2 -> engine (a connection of its own: the line rate)
//
// Each round over every chain, their order rotated by one from round to round: a download and an upload of the
// bulk size, a 1 KiB request on a kept connection idle and beside a running download on another stream of the same
// chain (for the separate connection: another separate connection). Medians over the rounds, each set beside the
// separate connection's figure, then min / median / max.
#pragma once

#include "ssh_forward.hpp"
#include "tcp_forward.hpp"
#include "tunnel_chains.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quirn::bench {

inline constexpr const char* kFarAddress = "10.99.0.2";  // the relay's end of the link
inline constexpr const char* kFarName = "localhost";     // resolves to kFarAddress inside wan

// Whether this network has kFarAddress, i.e. the program runs inside wan.
bool far_address_present();

struct SlowLineSettings {
    std::uint64_t bulk_bytes = 64ull << 20;
    std::size_t samples = 200;
    std::size_t rounds = 5;
    // Instead of the rounds: one relay message of this many bytes over each tunnel (0: the rounds).
    std::uint64_t message_bytes = 0;
};

class SlowLine {
public:
    // Sets up the chains across the link; false (said on standard error) when the tunnels or the forwarder do not
    // come up. Without sshd or ssh (or `with_ssh` false) the ssh column is left out.
    bool start(const Engine& engine, bool with_ssh);
    // Runs the rounds and prints the tables; false when a measure failed.
    bool run(boost::asio::io_context& io, const SlowLineSettings& s);

private:
    // SlowLineSettings::message_bytes: one relay message of `bytes` over each tunnel, then an upload of as many over
    // the separate connection (the line rate).
    bool run_message(boost::asio::io_context& io, const Target& separate, std::uint64_t bytes);

    TunnelChain ws_;
    TunnelChain wss_;
    std::unique_ptr<SshForward> ssh_;
    std::string ssh_missing_ = "left out (--no-ssh)";
    std::unique_ptr<TcpForward> separate_;
    std::string bearer_;  // the engine's, for the columns that reach it without the gateway
};

}  // namespace quirn::bench
