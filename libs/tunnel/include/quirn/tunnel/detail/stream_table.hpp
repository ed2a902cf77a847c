// The stream table of one relay connection: where the relay's frames of each open stream go (the stream's inlet
// and its abort), shared by the frame dispatch and the stream forwarders.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/bytes.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/heads.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace quirn::tunnel::detail {

// One WebSocket message between the relay and the engine.
struct WsMessage {
    enum class Kind : std::uint8_t { Text, Binary, Close };
    Kind kind = Kind::Text;
    Bytes data;                                  // Text, Binary
    std::optional<proto::WsClosePayload> close;  // Close (absent: close without a payload)
};

// One item of an HTTP request-body queue: a chunk or the error that ended the body.
using BodyItem = Result<Bytes>;

// Tells a forwarder that the relay gave its stream up (a StreamError from the relay, its id opened again,
// the end of the relay connection), so that it stops talking to the engine and sends nothing more. Thread-safe.
class StreamAbort {
public:
    void fire() { tx_.send(true); }
    bool fired() const { return tx_.get(); }
    async::WatchReceiver<bool> subscribe() const { return tx_.subscribe(); }

private:
    async::WatchSender<bool> tx_{false};
};

class QueueBudget;

// The relay's side of one stream's queue. Frames that find the queue full wait here, in order, for the stream's
// own delivery task, so the relay connection does not wait for one stream's engine; `held` counts the bytes of the
// stream's frames that the engine side has not released yet (waiting here, queued, or being written). A copyable
// handle: the queue closes once the last handle and the delivery task are gone, after everything that waits here.
template <class T>
class StreamInlet {
public:
    struct State {
        explicit State(async::MpscSender<T> q) : queue(std::move(q)) {}
        std::mutex mutex;
        async::MpscSender<T> queue;
        std::deque<T> waiting;     // oldest first
        bool delivering = false;   // a delivery task works through `waiting`
        std::shared_ptr<QueueBudget> held;  // made by the dispatch with the stream's first frame; only it reads this
    };

    StreamInlet() = default;
    StreamInlet(async::MpscSender<T> queue)  // NOLINT(google-explicit-constructor): a queue is an inlet
        : s_(queue ? std::make_shared<State>(std::move(queue)) : nullptr) {}

    // Absent once the stream's input ended (the relay's End) or for a default handle: frames are dropped.
    const std::shared_ptr<State>& state() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    std::shared_ptr<State> s_;
};

// Where the relay's frames of one open stream go.
struct LocalStreamSink {
    struct Http {
        StreamInlet<BodyItem> body_tx;       // queue capacity 64
        std::shared_ptr<StreamAbort> abort;  // absent: nothing to tell
    };
    struct Ws {
        StreamInlet<WsMessage> message_tx;   // queue capacity 256
        std::shared_ptr<StreamAbort> abort;  // absent: nothing to tell
    };
    std::variant<Http, Ws> sink;
    std::uint64_t generation = 0;  // a reused stream id gets a new entry with a new generation
};

// Stream id -> sink, behind the "streams lock". Shared by one relay connection and its forwarders.
class StreamTable {
public:
    // Inserts or replaces; returns the generation of the new entry. A replaced stream is aborted: the relay has
    // given its id to a new stream.
    std::uint64_t insert(std::uint32_t id, std::variant<LocalStreamSink::Http, LocalStreamSink::Ws> sink) {
        std::optional<LocalStreamSink> replaced;
        std::uint64_t gen = 0;
        {
            std::lock_guard lock(mutex_);
            gen = ++next_generation_;
            auto& slot = entries_[id];
            if (slot.generation != 0) replaced = std::move(slot);
            slot = LocalStreamSink{std::move(sink), gen};
        }
        if (replaced) fire(*replaced);
        return gen;
    }
    std::optional<LocalStreamSink> get(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // Removes the entry: an HTTP request body ends normally, a WebSocket stream's queue closes.
    void remove(std::uint32_t id) { take(id, std::nullopt); }
    // The relay's End: an HTTP request body ends normally, but the entry stays until its forwarder is done, so
    // that a later StreamError can still stop it; a WebSocket entry is removed (its queue closes).
    void end(std::uint32_t id) {
        std::optional<LocalStreamSink> dropped;  // released after the lock
        std::optional<StreamInlet<BodyItem>> body;
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        if (auto* http = std::get_if<LocalStreamSink::Http>(&it->second.sink); http && http->abort) {
            body = std::move(http->body_tx);
            http->body_tx = StreamInlet<BodyItem>();
            return;
        }
        dropped = std::move(it->second);
        entries_.erase(it);
    }
    // Removes the entry and aborts its stream (the relay's StreamError, a stalled stream).
    void abort(std::uint32_t id) {
        if (auto dropped = take(id, std::nullopt)) fire(*dropped);
    }
    // abort(), but only if the entry is still the one with this generation (the id was not opened again since).
    void abort_if_generation(std::uint32_t id, std::uint64_t generation) {
        if (auto dropped = take(id, generation)) fire(*dropped);
    }
    // Removes the entry only if it is still the one with this generation.
    void remove_if_generation(std::uint32_t id, std::uint64_t generation) { take(id, generation); }
    // Removes every entry and aborts every stream (the end of the relay connection).
    void clear() {
        std::map<std::uint32_t, LocalStreamSink> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(entries_);
        }
        for (auto& [id, entry] : dropped) fire(entry);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    // Takes the entry out (only the one with `generation`, when given); the caller releases it after the lock.
    std::optional<LocalStreamSink> take(std::uint32_t id, std::optional<std::uint64_t> generation) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || (generation && it->second.generation != *generation)) return std::nullopt;
        std::optional<LocalStreamSink> taken(std::move(it->second));
        entries_.erase(it);
        return taken;
    }

    static void fire(const LocalStreamSink& entry) {
        std::visit(
            [](const auto& sink) {
                if (sink.abort) sink.abort->fire();
            },
            entry.sink);
    }

    mutable std::mutex mutex_;  // "streams lock"
    std::map<std::uint32_t, LocalStreamSink> entries_;
    std::uint64_t next_generation_ = 0;
};

}  // namespace quirn::tunnel::detail
