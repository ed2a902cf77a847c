// Tunnel frames: one binary WebSocket message each, kind byte + big-endian stream id + payload.
#pragma once

#include "quirn/base/bytes.hpp"
#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"

#include <cstdint>
#include <string>

namespace quirn::proto {

enum class FrameKind : std::uint8_t {
    Control = 0x01,
    HttpHead = 0x10,
    HttpResponse = 0x11,
    Data = 0x12,
    End = 0x13,
    StreamError = 0x14,
    WsOpen = 0x20,
    WsOpened = 0x21,
    WsText = 0x22,
    WsBinary = 0x23,
    WsClose = 0x24,
};

bool is_valid_frame_kind(std::uint8_t code);
const char* frame_kind_name(FrameKind kind);

struct ControlMsg;

// "tunnel json payload too large: N bytes (at most M)".
Error json_payload_too_large(std::size_t size);

struct Frame {
    static constexpr std::size_t kHeaderLen = 5;
    // The largest JSON payload that decode_json reads (control messages, stream heads, WebSocket closes);
    // a larger one is refused before the JSON reader sees it.
    static constexpr std::size_t kMaxJsonPayload = std::size_t{1} << 20;  // 1 MiB

    FrameKind kind = FrameKind::Control;
    std::uint32_t stream_id = 0;
    Bytes payload;

    // The wire form; allocates exactly once.
    Bytes encode() const;
    // The wire form's first kHeaderLen bytes (kind and stream id); the payload follows them.
    Bytes encode_header() const;
    // Parses one received message; the payload shares the message's storage.
    static Result<Frame> decode(Bytes message);
    // A Control frame on stream 0 carrying the message's compact JSON.
    static Result<Frame> control(const ControlMsg& msg);

    // A frame whose payload is the record's compact JSON.
    template <class T>
    static Result<Frame> json(FrameKind kind, std::uint32_t stream_id, const T& record) {
        std::string buf;
        buf.reserve(128);
        json::write_to(buf, record);
        return Frame{kind, stream_id, Bytes::from(std::move(buf))};
    }

    // Reads the payload as the JSON form of T; the caller picks T by the kind. A payload over kMaxJsonPayload
    // fails like any other that cannot be read.
    template <class T>
    Result<T> decode_json() const {
        if (payload.size() > kMaxJsonPayload) {
            return json_payload_too_large(payload.size()).context("deserialize tunnel json payload");
        }
        return context(json::read<T>(payload.view()), "deserialize tunnel json payload");
    }
};

}  // namespace quirn::proto
