// Results of sending into and receiving from the queues of this library (Mpsc, Oneshot).
#pragma once

#include "quirn/base/error.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace quirn::async {

enum class SendStatus : std::uint8_t {
    Ok,
    Full,    // only from try_send: no room right now
    Closed,  // the receiver is gone or closed the queue; nothing will be received any more
};

// The outcome of a send. A value that was not sent is handed back.
template <class T>
class SendResult {
public:
    SendResult() = default;  // Ok
    static SendResult failed(SendStatus status, T value) {
        SendResult r;
        r.status_ = status;
        r.value_.emplace(std::move(value));
        return r;
    }

    SendStatus status() const { return status_; }
    bool ok() const { return status_ == SendStatus::Ok; }
    bool full() const { return status_ == SendStatus::Full; }
    bool closed() const { return status_ == SendStatus::Closed; }
    explicit operator bool() const { return ok(); }

    // The value that was not sent; empty after a successful send.
    std::optional<T>& value() { return value_; }
    std::optional<T> take_value() { return std::exchange(value_, std::nullopt); }

    // "channel full" or "channel closed" for a failed send.
    Error error() const { return Error(status_ == SendStatus::Full ? "channel full" : "channel closed"); }
    // The outcome without the value.
    Result<void> result() const {
        if (ok()) return quirn::ok();
        return error();
    }

private:
    SendStatus status_ = SendStatus::Ok;
    std::optional<T> value_;
};

enum class RecvStatus : std::uint8_t {
    Ok,
    Empty,   // nothing there yet
    Closed,  // nothing there and nothing will come
};

// The outcome of a receive that does not wait.
template <class T>
class TryRecvResult {
public:
    TryRecvResult() = default;  // Empty
    static TryRecvResult closed_empty() {
        TryRecvResult r;
        r.status_ = RecvStatus::Closed;
        return r;
    }
    static TryRecvResult received(T value) {
        TryRecvResult r;
        r.status_ = RecvStatus::Ok;
        r.value_.emplace(std::move(value));
        return r;
    }

    RecvStatus status() const { return status_; }
    bool ok() const { return status_ == RecvStatus::Ok; }
    bool empty() const { return status_ == RecvStatus::Empty; }
    bool closed() const { return status_ == RecvStatus::Closed; }
    explicit operator bool() const { return ok(); }

    std::optional<T>& value() { return value_; }
    std::optional<T> take_value() { return std::exchange(value_, std::nullopt); }

private:
    RecvStatus status_ = RecvStatus::Empty;
    std::optional<T> value_;
};

}  // namespace quirn::async
