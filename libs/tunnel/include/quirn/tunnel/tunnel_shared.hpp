// Records and channels through which the session controller and the relay tunnel meet.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/bytes.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/heads.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/state/state.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace quirn::tunnel {

// How the tunnel is told to end.
enum class ShutdownMode : std::uint8_t {
    Running = 0,     // keep running
    EndSession = 1,  // send close_session to the relay, wait 150 ms, end
    Detach = 2,      // end without telling the relay
};

// Value of the displays watch.
struct DisplayState {
    std::vector<proto::DisplayInfo> displays;
    std::size_t selected = 0;

    friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

// The engine endpoint for new streams, behind the "local target lock".
class LocalTarget {
public:
    struct Endpoint {
        std::uint16_t port = 0;
        std::optional<std::string> password;  // sent as bearer token; absent: no authorization header
    };

    LocalTarget() = default;
    LocalTarget(std::uint16_t port, std::optional<std::string> password) : endpoint_{port, std::move(password)} {}

    Endpoint get() const {
        std::shared_lock lock(mutex_);
        return endpoint_;
    }
    void set(std::uint16_t port, std::optional<std::string> password) {
        std::unique_lock lock(mutex_);
        endpoint_ = Endpoint{port, std::move(password)};
    }

private:
    mutable std::shared_mutex mutex_;  // "local target lock"
    Endpoint endpoint_;
};

// Session-log callback: (level, summary, detail). Callable from any thread.
using LogCallback = std::function<void(state::LogLevel, std::string, std::optional<std::string>)>;
// Chat callback: one message from the relay. Callable from any thread.
using ChatCallback = std::function<void(proto::ChatMessage)>;

// An empty message, e.g. for the update trigger.
struct Signal {};

// Facts of this computer that every registration carries.
struct HostFacts {
    std::string os_version;
    std::string username;
    std::string local_ip;  // empty when none was found
};

// Asked on the blocking pool for every connection attempt.
using HostFactsSource = std::function<HostFacts()>;
// The supporter's Ctrl+Alt+Del request; runs on the blocking pool.
using SecureAttention = std::function<Result<void>()>;

// What the session start hands the tunnel loop.
struct TunnelConfig {
    std::string relay_url;
    async::WatchReceiver<bool> read_only;
    async::WatchReceiver<bool> auto_accept;
    async::WatchReceiver<DisplayState> displays;
    std::optional<async::MpscSender<std::size_t>> display_select_tx;
    async::WatchReceiver<proto::QualityPreset> quality;
    std::optional<async::MpscSender<proto::QualityPreset>> quality_select_tx;
    std::optional<async::MpscSender<Signal>> update_tx;
    std::shared_ptr<const LogCallback> on_log;
    std::shared_ptr<const ChatCallback> on_chat;
    std::optional<std::string> hostname;
    std::optional<std::string> device_id;
    std::string run_mode;
    std::shared_ptr<LocalTarget> local_target;
    bool elevated = false;
    HostFactsSource host_facts;        // absent: empty facts
    SecureAttention secure_attention;  // absent: the request fails
};

// Reconnect pair of one run of the tunnel loop; never stored.
struct ReconnectState {
    std::optional<std::string> session_id;
    std::optional<std::string> reconnect_token;
};

// How a relay connection ended when it did not fail.
struct ConnectionOutcome {
    enum class Kind : std::uint8_t { Shutdown, Terminated, Closed };
    Kind kind = Kind::Closed;
    std::string reason;  // Terminated: the relay's reason

    static ConnectionOutcome shutdown() { return {Kind::Shutdown, {}}; }
    static ConnectionOutcome terminated(std::string r) { return {Kind::Terminated, std::move(r)}; }
    static ConnectionOutcome closed() { return {Kind::Closed, {}}; }
};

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

}  // namespace quirn::tunnel
