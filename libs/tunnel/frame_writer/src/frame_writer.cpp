#include "quirn/tunnel/frame_writer.hpp"

namespace quirn::tunnel {

boost::asio::awaitable<Result<void>> write_frames(async::MpscReceiver<proto::Frame>& rx,
                                                  const websocket::Sender& sender) {
    for (;;) {
        auto frame = co_await rx.recv();
        if (!frame) co_return ok();
        auto header = frame->encode_header();
        auto payload = std::move(frame->payload);
        auto sent = co_await sender.send_binary(std::move(header), std::move(payload));
        if (!sent) co_return sent;
    }
}

}  // namespace quirn::tunnel
