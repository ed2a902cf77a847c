// The stand-in relay's plain HTTP answers (internal): writing one scripted answer.
#pragma once

#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/awaitable.hpp>

namespace quirn::relay_standin::detail {

// Writes `answer` through `write` (no body for HEAD) and tells how it ended: Complete, Cut or PeerGone.
boost::asio::awaitable<HttpOutcome> write_http_answer(const HttpAnswer& answer, bool head_only,
                                                      const ws_server::RawWriter& write);

}  // namespace quirn::relay_standin::detail
