// Forwarding of the supporter's HTTP requests and WebSocket connections to the engine, one stream each.
//
// The relay connection hands every HttpHead and WsOpen frame it reads to these functions. They register the
// stream in the connection's stream table, start its forwarder and report failures through the stream itself
// (a StreamError frame). They never wait.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/proto/frame.hpp"
#include "quirn/proto/heads.hpp"
#include "quirn/wrapper/tunnel_shared.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace quirn::tunnel {

// The pooled HTTP/1.1 client for requests to the engine on 127.0.0.1, shared by every stream of a run of the
// tunnel loop.
class EngineHttpClient;

std::shared_ptr<EngineHttpClient> make_engine_http_client(const boost::asio::any_io_executor& ex);

void spawn_local_http_proxy(const boost::asio::any_io_executor& ex, std::uint32_t stream_id,
                            proto::HttpRequestHead head, LocalTarget::Endpoint target,
                            std::shared_ptr<EngineHttpClient> client, async::MpscSender<proto::Frame> out,
                            std::shared_ptr<StreamTable> streams);

void spawn_local_ws_proxy(const boost::asio::any_io_executor& ex, std::uint32_t stream_id, proto::WsOpenHead head,
                          LocalTarget::Endpoint target, async::MpscSender<proto::Frame> out,
                          std::shared_ptr<StreamTable> streams);

}  // namespace quirn::tunnel
