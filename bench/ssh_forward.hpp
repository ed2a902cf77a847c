// An OpenSSH local forward as a peer for the tunnel benchmark: a private `sshd` on a free high port of 127.0.0.1
// (or of another local address, e.g. across an emulated slow line) with its own configuration, a throwaway host
// key and a throwaway client key in a temporary folder, and `ssh -N -L PORT:127.0.0.1:TARGET` from 127.0.0.1
// through it (AES-128-GCM). Both run as children of this process and end with it; the folder is removed afterwards.
#pragma once

#include "quirn/base/child_process.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quirn::bench {

class SshForward {
public:
    // The running forward from 127.0.0.1 through sshd on `sshd_address` to 127.0.0.1:`target_port`, or one line
    // saying why there is none (sshd or ssh missing, or either did not come up).
    static std::variant<std::unique_ptr<SshForward>, std::string> start(std::uint16_t target_port,
                                                                        const std::string& sshd_address = "127.0.0.1");
    SshForward(const SshForward&) = delete;
    SshForward& operator=(const SshForward&) = delete;
    // Ends ssh, then sshd once its session processes are gone, and removes the folder.
    ~SshForward();

    std::uint16_t port() const { return forward_port_; }  // where the forward listens (127.0.0.1)
    std::uint64_t server_ticks() const;  // CPU ticks of the private sshd and its session processes so far
    std::uint64_t client_ticks() const;  // CPU ticks of the ssh client so far

private:
    SshForward() = default;
    std::string dir_;
    std::optional<ChildProcess> sshd_;
    std::optional<ChildProcess> ssh_;
    std::uint16_t forward_port_ = 0;
};

}  // namespace quirn::bench
