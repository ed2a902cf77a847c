// Frame::decode must never crash, and re-encoding a decoded frame gives the message back.
#include "quirn/proto/frame.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = quirn::Bytes::from(std::vector<std::uint8_t>(data, data + size));
    auto frame = quirn::proto::Frame::decode(message);
    if (frame && !(frame->encode() == message)) std::abort();
    return 0;
}
