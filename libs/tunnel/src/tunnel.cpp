// The tunnel loop: one relay connection after the other, with back-off, until a shutdown request or the relay's
// terminate.
#include "tunnel_parts.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace quirn::tunnel {

namespace asio = boost::asio;
using proto::ControlMsg;
using state::SessionSnapshot;

asio::awaitable<Result<void>> run_tunnel_loop(TunnelConfig config, async::WatchReceiver<ShutdownMode> shutdown,
                                              std::optional<async::WatchSender<SessionSnapshot>> snapshot,
                                              std::optional<async::MpscReceiver<ControlMsg>> control_rx,
                                              Options options) {
    return detail::run_tunnel_loop_with_hooks(std::move(config), std::move(shutdown), std::move(snapshot),
                                              std::move(control_rx), std::move(options), detail::Hooks{});
}

}  // namespace quirn::tunnel

namespace quirn::tunnel::detail {

using state::ConnectionPhase;
using state::LogLevel;

namespace {

constexpr const char* kLostSummary = "Verbindung zum Support-Server unterbrochen";
constexpr const char* kTerminatedSummary = "Verbindung vom Server beendet";

void log_entry(const TunnelConfig& config, LogLevel level, std::string summary, std::optional<std::string> detail) {
    if (config.on_log && *config.on_log) (*config.on_log)(level, std::move(summary), std::move(detail));
}

// Logs and publishes how one connection ended; true when the loop ends with it. A lost registered connection
// starts the back-off anew.
bool connection_ended(const TunnelConfig& config, Publisher& snapshot, const Result<ConnectionOutcome>& result,
                      std::chrono::milliseconds& delay, const Timing& timing) {
    if (!result) {
        const std::string err = result.error().outermost();
        spdlog::warn("tunnel error; reconnecting err={} retry_secs={}", text::escape_for_log(err),
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        log_entry(config, LogLevel::Warn, kLostSummary, err);
        publish(snapshot, [](SessionSnapshot& s) {
            s.phase = ConnectionPhase::Reconnecting;
            s.last_error = kLostSummary;
        });
        return false;
    }
    switch (result->kind) {
        case ConnectionOutcome::Kind::Closed:
            delay = timing.backoff_initial;
            spdlog::warn("tunnel connection closed; attempting reconnect");
            publish(snapshot, [](SessionSnapshot& s) {
                s.phase = ConnectionPhase::Reconnecting;
                s.active_viewers = 0;
            });
            return false;
        case ConnectionOutcome::Kind::Terminated:
            log_entry(config, LogLevel::Warn, kTerminatedSummary, result->reason);
            publish(snapshot, [](SessionSnapshot& s) {
                s.phase = ConnectionPhase::Stopped;
                s.active_viewers = 0;
                s.last_error = kTerminatedSummary;
            });
            return true;
        case ConnectionOutcome::Kind::Shutdown:
            publish(snapshot, [](SessionSnapshot& s) {
                s.phase = ConnectionPhase::Stopped;
                s.active_viewers = 0;
            });
            return true;
    }
    return false;
}

}  // namespace

asio::awaitable<Result<void>> run_tunnel_loop_with_hooks(TunnelConfig config,
                                                         async::WatchReceiver<ShutdownMode> shutdown,
                                                         Publisher snapshot,
                                                         std::optional<async::MpscReceiver<ControlMsg>> control_rx,
                                                         Options options, Hooks hooks) {
    websocket::install_crypto_provider();
    auto urls = derive_relay_urls(config.relay_url);
    if (!urls) co_return std::move(urls).error();
    const std::string ws_url = urls->first;
    const std::string http_base = urls->second;
    const std::string shown_url = proxy_connect::redact_url_text(ws_url);
    ReconnectState reconnect;
    auto delay = options.timing.backoff_initial;
    auto client = make_engine_http_client(async::base_executor(co_await asio::this_coro::executor));

    for (;;) {
        if (shutdown.get() != ShutdownMode::Running || shutdown.is_closed()) co_return ok();
        const ConnectionPhase phase = reconnect.session_id ? ConnectionPhase::Reconnecting : ConnectionPhase::Connecting;
        publish(snapshot, [phase](SessionSnapshot& s) { s.phase = phase; });
        spdlog::info("connecting outbound tunnel to relay relay={}", shown_url);

        auto result = co_await run_single_connection(config, ws_url, http_base, client, reconnect, shutdown, snapshot,
                                                     control_rx, options, hooks);
        if (connection_ended(config, snapshot, result, delay, options.timing)) co_return ok();

        // Back-off: the delay, cut short by any change of the shutdown watch.
        auto woke = co_await async::with_timeout(shutdown.changed(), delay);
        if (woke && (!*woke || shutdown.get() != ShutdownMode::Running)) co_return ok();
        delay = std::min(2 * delay, options.timing.backoff_max);
    }
}

}  // namespace quirn::tunnel::detail
