// The stand-in engine as a child process on a free loopback port, for the stream tests.
#pragma once

#include "quirn/base/child_process.hpp"
#include "quirn/base/json.hpp"
#include "quirn/telk_standin/echo_record.hpp"

#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quirn::test {

inline const std::string kEnginePassword = "0123456789abcdef0123456789abcdef";

class EngineStandin {
public:
    explicit EngineStandin(std::vector<std::string> extra_args = {}) {
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const std::uint16_t port = free_port();
            ChildProcess::Options o;
            o.argv = {telk_standin::program_path(), "--addr=127.0.0.1", "--port=" + std::to_string(port),
                      "--enable-basic-auth=true", "--title=Stand-in"};
            o.argv.insert(o.argv.end(), extra_args.begin(), extra_args.end());
            o.env = ChildProcess::current_environment();
            ChildProcess::set_env(o.env, "TELK_PASSWORD", kEnginePassword);
            o.stderr_mode = ChildProcess::Stdio::Null;
            auto child = ChildProcess::spawn(o);
            if (!child) {
                ADD_FAILURE() << "cannot start the stand-in engine: " << child.error().outermost();
                return;
            }
            // Ready once it answers; a stand-in that ended (its port was taken meanwhile) is tried again on another.
            bool up = false;
            eventually(
                [&] {
                    if (child->try_wait()) return true;
                    up = raw_http::request(port, "GET", "/healthz").status == 200;
                    return up;
                },
                30s);
            if (up) {
                child_.emplace(std::move(*child));
                port_ = port;
            }
        }
        if (port_ == 0) ADD_FAILURE() << "the stand-in engine did not start";
    }

    std::uint16_t port() const { return port_; }

private:
    std::optional<ChildProcess> child_;
    std::uint16_t port_ = 0;
};

// What the engine's /echo saw.
using Echo = telk_standin::EchoRecord;

}  // namespace quirn::test
