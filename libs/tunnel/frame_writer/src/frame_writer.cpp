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

boost::asio::awaitable<Result<void>> write_frames(detail::OutboundReceiver& rx, const websocket::Sender& sender) {
    using Clock = detail::SendRate::Clock;
    detail::SendRate meter;
    // Until a rate is known the socket holds little unsent: on a slow line the first figures are then the line's,
    // not the pace at which an empty send buffer fills.
    std::size_t unsent = detail::kUnsentFloor;
    sender.limit_unsent(unsent);
    for (;;) {
        std::optional<proto::Frame> frame;
        bool waited = false;
        auto next = rx.try_recv();
        if (next.closed()) co_return ok();
        if (next.ok()) {
            frame = next.take_value();
        } else {
            waited = true;
            frame = co_await rx.recv();
            if (!frame) co_return ok();
        }
        const std::size_t bytes = frame->payload.size() + proto::Frame::kHeaderLen;
        const auto start = Clock::now();
        auto header = frame->encode_header();
        auto payload = std::move(frame->payload);
        frame.reset();
        auto sent = co_await sender.send_binary(std::move(header), std::move(payload));
        if (!sent) co_return sent;
        auto rate = meter.wrote(bytes, start, Clock::now(), waited);
        if (!rate) continue;
        rx.set_rate(*rate);
        // The socket's limit changes only when it is off by more than an eighth.
        const std::size_t want = detail::unsent_bound_at(*rate);
        if (want > unsent + unsent / 8 || want + want / 8 < unsent) {
            sender.limit_unsent(want);
            unsent = want;
        }
    }
}

}  // namespace quirn::tunnel
