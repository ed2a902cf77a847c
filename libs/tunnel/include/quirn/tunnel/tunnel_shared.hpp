// Records and channels through which the session controller and the relay tunnel meet.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/state/state.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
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

}  // namespace quirn::tunnel
