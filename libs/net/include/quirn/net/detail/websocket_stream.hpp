// The steps around a Beast WebSocket stream that a handshake elsewhere needs: the WebSocket server of the stand-ins
// and tests (tools/ws-server) upgrades a stream itself and hands it over here as a Connection. Names Beast and TLS
// stream types: include it only from translation units that use Beast anyway.
#pragma once

#include "quirn/net/detail/metered_layer.hpp"
#include "quirn/net/detail/tls_layer.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <memory>

namespace quirn::websocket::detail {

// Built from a connected socket, or from a TLS layer whose handshake is done.
using PlainStream = boost::beast::websocket::stream<MeteredLayer<tcp::socket>>;
using TlsStream = boost::beast::websocket::stream<MeteredLayer<TlsLayer>>;

// Applies the message limits, the write buffer and whole-message writes to a stream before its handshake.
void apply_limits(PlainStream& w, const Limits& limits);
void apply_limits(TlsStream& w, const Limits& limits);

// A connection over a stream whose handshake is done; its reader starts at once. `ctx` is kept as long as the TLS
// stream that uses it.
Connection start_connection(PlainStream&& w, const Limits& limits);
Connection start_connection(TlsStream&& w, std::shared_ptr<boost::asio::ssl::context> ctx, const Limits& limits);

// The fields of a request or response head, in order.
HeaderList header_list(const boost::beast::http::fields& fields);

}  // namespace quirn::websocket::detail
