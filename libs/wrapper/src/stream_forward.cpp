// Stream forwarding is not there yet: every stream the relay opens is answered with a StreamError frame, so the
// supporter's side fails at once instead of waiting.
#include "quirn/wrapper/stream_forward.hpp"

#include "quirn/base/async/task.hpp"

#include <boost/asio/awaitable.hpp>

namespace quirn::tunnel {

class EngineHttpClient {};

namespace {

constexpr std::string_view kNotAvailable = "stream forwarding not available";

boost::asio::awaitable<void> refuse(std::uint32_t stream_id, async::MpscSender<proto::Frame> out) {
    proto::Frame answer{proto::FrameKind::StreamError, stream_id, Bytes::copy_of(kNotAvailable)};
    co_await out.send(std::move(answer));
}

}  // namespace

std::shared_ptr<EngineHttpClient> make_engine_http_client(const boost::asio::any_io_executor&) {
    return std::make_shared<EngineHttpClient>();
}

void spawn_local_http_proxy(const boost::asio::any_io_executor& ex, std::uint32_t stream_id, proto::HttpRequestHead,
                            LocalTarget::Endpoint, std::shared_ptr<EngineHttpClient>,
                            async::MpscSender<proto::Frame> out, std::shared_ptr<StreamTable>) {
    async::spawn_detached(ex, refuse(stream_id, std::move(out)));
}

void spawn_local_ws_proxy(const boost::asio::any_io_executor& ex, std::uint32_t stream_id, proto::WsOpenHead,
                          LocalTarget::Endpoint, async::MpscSender<proto::Frame> out, std::shared_ptr<StreamTable>) {
    async::spawn_detached(ex, refuse(stream_id, std::move(out)));
}

}  // namespace quirn::tunnel
