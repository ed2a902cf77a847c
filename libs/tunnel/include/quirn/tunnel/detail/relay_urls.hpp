// The WebSocket limits of the relay connection (relay_urls.cpp), from the tunnel's timing.
#pragma once

#include "quirn/net/websocket.hpp"
#include "quirn/tunnel/tunnel.hpp"

namespace quirn::tunnel::detail {

// Messages of up to kMaxRelayMessage, a larger one read on and dropped up to kRelayMessageCeiling (both in
// stream_forward.hpp); frames of 128 KiB either way; every message under way held to `relay_floor_rate`, at most
// `relay_lost_after` behind, the reader's waits behind our writes given to it for what one frame of ours takes at
// that rate (8 s with the system's timing).
websocket::Limits relay_ws_limits(const Timing& timing = {});

}  // namespace quirn::tunnel::detail
