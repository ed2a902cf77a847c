// Every proxy variable unset for the length of a test, so the machine's own settings do not leak in.
#pragma once

#include "quirn/testing/support.hpp"

#include <optional>

namespace quirn::test {

struct CleanProxyEnv {
    ScopedEnv http{"HTTP_PROXY", std::nullopt}, http_lower{"http_proxy", std::nullopt},
        https{"HTTPS_PROXY", std::nullopt}, https_lower{"https_proxy", std::nullopt}, all{"ALL_PROXY", std::nullopt},
        all_lower{"all_proxy", std::nullopt}, no{"NO_PROXY", std::nullopt}, no_lower{"no_proxy", std::nullopt};
};

}  // namespace quirn::test
