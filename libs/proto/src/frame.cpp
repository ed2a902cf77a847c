/*
 * Turns tunnel frames into bytes and back: one kind byte, a four-byte big-endian stream id, then
 * the payload. decode checks the length and the kind before it builds a Frame whose payload is a
 * slice of the received message. control() fills a payload with compact JSON through the header's
 * Frame::json.
 */
#include "quirn/proto/frame.hpp"

#include "quirn/proto/control.hpp"

#include <cstdio>

namespace quirn::proto {

bool is_valid_frame_kind(std::uint8_t code) {
    // Bit c set for every valid code c: 0x01, 0x10..0x14, 0x20..0x24.
    constexpr std::uint64_t kMask = 0x1F001F0002ull;
    // The range check keeps the shift below 64. E.g. 0x12 is bit 18, which is set in the mask,
    // while 0x15 is bit 21, which is clear.
    return code <= 0x24 && ((kMask >> code) & 1u) != 0;
}

const char* frame_kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::Control: return "Control";
        case FrameKind::HttpHead: return "HttpHead";
        case FrameKind::HttpResponse: return "HttpResponse";
        case FrameKind::Data: return "Data";
        case FrameKind::End: return "End";
        case FrameKind::StreamError: return "StreamError";
        case FrameKind::WsOpen: return "WsOpen";
        case FrameKind::WsOpened: return "WsOpened";
        case FrameKind::WsText: return "WsText";
        case FrameKind::WsBinary: return "WsBinary";
        case FrameKind::WsClose: return "WsClose";
    }
    // Reached only for a value that names no enumerator.
    return "?";
}

Bytes Frame::encode() const {
    // E.g. stream_id 0x01020304 gives the bytes kind, 01, 02, 03, 04. An empty payload gives
    // exactly five bytes.
    std::vector<std::uint8_t> out(kHeaderLen + payload.size());
    out[0] = static_cast<std::uint8_t>(kind);
    out[1] = static_cast<std::uint8_t>(stream_id >> 24);
    out[2] = static_cast<std::uint8_t>(stream_id >> 16);
    out[3] = static_cast<std::uint8_t>(stream_id >> 8);
    out[4] = static_cast<std::uint8_t>(stream_id);
    if (!payload.empty()) std::copy(payload.data(), payload.data() + payload.size(), out.begin() + kHeaderLen);
    return Bytes::from(std::move(out));
}

// Same header layout as encode, but the payload is not copied.
Bytes Frame::encode_header() const {
    std::vector<std::uint8_t> out(kHeaderLen);
    out[0] = static_cast<std::uint8_t>(kind);
    out[1] = static_cast<std::uint8_t>(stream_id >> 24);
    out[2] = static_cast<std::uint8_t>(stream_id >> 16);
    out[3] = static_cast<std::uint8_t>(stream_id >> 8);
    out[4] = static_cast<std::uint8_t>(stream_id);
    return Bytes::from(std::move(out));
}

Result<Frame> Frame::decode(Bytes message) {
    const std::size_t n = message.size();
    // A four-byte message fails here. A five-byte one is a valid frame with an empty payload.
    if (n < kHeaderLen) {
        return Error("tunnel frame too short: " + std::to_string(n) + " bytes (need at least " +
                     std::to_string(kHeaderLen) + ")");
    }
    const std::uint8_t code = message[0];
    if (!is_valid_frame_kind(code)) {
        char hex[8];
        // Two lower-case hex digits, so byte 0x7f gives "unknown tunnel frame kind: 0x7f".
        std::snprintf(hex, sizeof hex, "%02x", code);
        return Error(std::string("unknown tunnel frame kind: 0x") + hex);
    }
    Frame f;
    f.kind = static_cast<FrameKind>(code);
    // Reassembles the big-endian id: bytes 00 00 01 00 give 256.
    f.stream_id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                  (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
    f.payload = message.slice(kHeaderLen);
    return f;
}

Error json_payload_too_large(std::size_t size) {
    return Error("tunnel json payload too large: " + std::to_string(size) + " bytes (at most " +
                 std::to_string(Frame::kMaxJsonPayload) + ")");
}

// Control frames always use stream 0.
Result<Frame> Frame::control(const ControlMsg& msg) { return json(FrameKind::Control, 0, msg); }

}  // namespace quirn::proto
