/*
 * Turns the program's arguments into a CommandLine, merges it with the loaded settings, the relay
 * environment variable and the built-in relay URL, and runs whichever headless mode was chosen.
 * scan_command_line feeds desktop_start_values for the desktop start, and install_service_config
 * for service installation. dispatch_headless_mode then runs the Windows service calls or the
 * service worker, and turns their result into an exit code. init_logging sets up a stdout logger
 * whose level comes from the SPDLOG_LEVEL environment variable.
 */
#include "quirn/app/cli.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/error.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/platform/open_files.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/service_worker/service_worker.hpp"
#include "quirn/service_worker/service_worker_update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace quirn::app {

namespace {

// Which setting a recognised argument changes; every mode-selecting argument shares ModeFlag, and
// its Mode is carried by the table row.
enum class Flag : std::uint8_t {
    Relay, DeviceId, JustUpdated, Control, AllowControl, ReadOnly, Audio, NoAudio, AutoAccept, NoAutoAccept,
    AutoUpdate, NoAutoUpdate, ModeFlag,
};

struct FlagSpec {
    std::string_view name;
    Flag flag;
    Mode mode = Mode::None;
};

// Exact argument spellings; the mode field means something only on ModeFlag rows and stays
// Mode::None elsewhere.
constexpr FlagSpec kFlags[] = {
    {"--relay", Flag::Relay},
    {"--device-id", Flag::DeviceId},
    {"--just-updated", Flag::JustUpdated},
    {"--control", Flag::Control},
    {"--allow-control", Flag::AllowControl},
    {"--read-only", Flag::ReadOnly},
    {"--audio", Flag::Audio},
    {"--no-audio", Flag::NoAudio},
    {"--auto-accept", Flag::AutoAccept},
    {"--no-auto-accept", Flag::NoAutoAccept},
    {"--auto-update", Flag::AutoUpdate},
    {"--no-auto-update", Flag::NoAutoUpdate},
    {"--service", Flag::ModeFlag, Mode::Service},
    {"--service-worker", Flag::ModeFlag, Mode::ServiceWorker},
    {"--install-service", Flag::ModeFlag, Mode::InstallService},
    {"--uninstall-service", Flag::ModeFlag, Mode::UninstallService},
    {"--start-service", Flag::ModeFlag, Mode::StartService},
    {"--stop-service", Flag::ModeFlag, Mode::StopService},
    {"--restart-service", Flag::ModeFlag, Mode::RestartService},
};

// Linear scan with a case-sensitive exact match; a null result means the argument is unknown, and
// the caller skips it.
const FlagSpec* find_flag(std::string_view arg) {
    for (const auto& f : kFlags)
        if (f.name == arg) return &f;
    return nullptr;
}

// An override of a boolean setting, when given.
void apply(Tri t, bool& setting) {
    // For example, Tri::No writes false, Tri::Yes writes true, and Tri::NotGiven keeps the loaded
    // value.
    if (t != Tri::NotGiven) setting = (t == Tri::Yes);
}

// The relay URL of the settings when it is present and not blank, as stored.
std::optional<std::string> configured_relay(const config::ClientConfig& cfg) {
    // A relay that is not valid UTF-8 counts as not blank here, because is_blank returns false for
    // it.
    if (cfg.relay_url && !is_blank(*cfg.relay_url)) return cfg.relay_url;
    return std::nullopt;
}

// The service worker on a multi-threaded runtime of its own, until it ends; the runtime is shut down afterwards.
Result<void> run_service_worker() {
    namespace asio = boost::asio;
    // Raised before the runtime and its threads exist.
    platform::raise_open_file_limit_at_start();
    try {
        async::Runtime runtime;
        service_worker::WorkerOptions options;
        options.fallback_relay_url = default_relay_url();
        options.controller.blocking_pool = &runtime.blocking_pool();
        options.make_update_routine = service_worker::update_routine_factory(
            service_worker::program_update_steps(runtime.blocking_pool()), &runtime.blocking_pool());
        // The worker coroutine runs on a strand of the runtime. done.get() blocks this thread
        // until the coroutine ends, and rethrows anything it threw into the catch below.
        auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                                   service_worker::run_service_worker_main(std::move(options)), asio::use_future);
        Result<void> outcome = done.get();
        // The runtime is stopped only after the worker's result is in hand.
        runtime.stop();
        return outcome;
    } catch (const std::exception& e) {
        // Failures building the runtime or running the worker become an Error carrying the
        // exception text.
        return Error(e.what());
    }
}

}  // namespace

// An empty text is blank, since the loop never runs, and invalid UTF-8 is never blank. utf8::next
// advances pos one code point at a time.
bool is_blank(std::string_view text) {
    if (!utf8::is_valid(text)) return false;
    for (std::size_t pos = 0; pos < text.size();)
        if (!utf8::is_whitespace(utf8::next(text, pos))) return false;
    return true;
}

// Unknown arguments are skipped, and a later flag overrides an earlier one, so "--audio
// --no-audio" ends as Tri::No and the last mode flag wins. A value flag always takes the next
// argument, even one that looks like a flag: "--relay --control" sets relay to "--control" and
// leaves control unset.
CommandLine scan_command_line(const std::vector<std::string>& args) {
    CommandLine cli;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const FlagSpec* f = find_flag(args[i]);
        if (!f) continue;
        switch (f->flag) {
        case Flag::Relay:
        case Flag::DeviceId:
        case Flag::JustUpdated: {
            // A value flag that is the last argument has nothing to take, so scanning stops with
            // what was gathered so far.
            if (i + 1 >= args.size()) return cli;
            const std::string& value = args[++i];
            // A blank value is consumed but ignored, which keeps any earlier value for the same
            // flag.
            if (is_blank(value)) break;
            auto& slot = f->flag == Flag::Relay ? cli.relay : f->flag == Flag::DeviceId ? cli.device_id : cli.just_updated;
            slot = value;
            break;
        }
        case Flag::Control: cli.control = true; break;
        case Flag::AllowControl: cli.allow_control = Tri::Yes; break;
        case Flag::ReadOnly: cli.allow_control = Tri::No; break;
        case Flag::Audio: cli.audio = Tri::Yes; break;
        case Flag::NoAudio: cli.audio = Tri::No; break;
        case Flag::AutoAccept: cli.auto_accept = Tri::Yes; break;
        case Flag::NoAutoAccept: cli.auto_accept = Tri::No; break;
        case Flag::AutoUpdate: cli.auto_update = Tri::Yes; break;
        case Flag::NoAutoUpdate: cli.auto_update = Tri::No; break;
        case Flag::ModeFlag: cli.mode = f->mode; break;
        }
    }
    return cli;
}

// The environment value is used only when it is valid UTF-8 and not blank; otherwise the built-in
// URL is used.
std::string default_relay_url() {
    const char* env = std::getenv("TELK_SUPPORT_RELAY");
    if (env) {
        const std::string_view value(env);
        if (utf8::is_valid(value) && !is_blank(value)) return std::string(value);
    }
    return std::string(kBuiltInRelayUrl);
}

// The relay comes from the command line first, then from a non-blank configured relay, then from
// the fallback. read_only is decided from --allow-control or --read-only first, then --control,
// then the negated stored default_allow_control.
DesktopStart desktop_start_values(const CommandLine& cli, config::ClientConfig loaded,
                                  std::string_view fallback_relay_url) {
    DesktopStart out;
    if (cli.relay) {
        out.relay_url = *cli.relay;
    } else if (auto configured = configured_relay(loaded)) {
        out.relay_url = std::move(*configured);
    } else {
        out.relay_url = std::string(fallback_relay_url);
    }

    // For example, with "--control --read-only" the explicit Tri::No wins, and read_only is true.
    if (cli.allow_control != Tri::NotGiven) {
        out.read_only = cli.allow_control == Tri::No;
    } else if (cli.control) {
        out.read_only = false;
    } else {
        out.read_only = !loaded.default_allow_control;
    }

    // These run after read_only is settled and write the overrides into the shared settings.
    // --control alone changes read_only but not the stored default_allow_control.
    apply(cli.auto_accept, loaded.auto_accept);
    apply(cli.allow_control, loaded.default_allow_control);
    apply(cli.audio, loaded.audio_enabled);
    apply(cli.auto_update, loaded.auto_update);
    out.shared_config = std::move(loaded);
    return out;
}

// Builds the settings handed to the service installer, always with autostart turned off.
config::ClientConfig install_service_config(const CommandLine& cli, config::ClientConfig loaded,
                                            std::string_view fallback_relay_url) {
    if (cli.relay) {
        loaded.relay_url = cli.relay;
    } else if (!configured_relay(loaded)) {
        loaded.relay_url = std::string(fallback_relay_url);
    }
    apply(cli.auto_accept, loaded.auto_accept);
    apply(cli.allow_control, loaded.default_allow_control);
    apply(cli.audio, loaded.audio_enabled);
    apply(cli.auto_update, loaded.auto_update);
    loaded.autostart = false;
    return loaded;
}

// Null gives info. All whitespace is removed and the text lowercased, so " Warn " becomes warn.
// Any unrecognised name, such as "info,net=debug", also gives info.
spdlog::level::level_enum log_level_from_filter(const char* value) {
    if (!value) return spdlog::level::info;
    std::string name(value);
    name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); }), name.end());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "trace") return spdlog::level::trace;
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warn" || name == "warning") return spdlog::level::warn;
    if (name == "error" || name == "err") return spdlog::level::err;
    if (name == "critical") return spdlog::level::critical;
    if (name == "off") return spdlog::level::off;
    return spdlog::level::info;
}

void init_logging() {
    auto logger = spdlog::stdout_logger_mt("quirn-support");
    logger->set_level(log_level_from_filter(std::getenv("SPDLOG_LEVEL")));
    // Messages at warn and above are written out at once.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(std::move(logger));
}

// Mode::None gives an empty message; dispatch_headless_mode returns before using it for that mode.
std::string_view mode_error_message(Mode mode) {
    switch (mode) {
    case Mode::Service: return "SCM service exited with error";
    case Mode::ServiceWorker: return "service worker exited with error";
    case Mode::InstallService: return "failed to install Windows service";
    case Mode::UninstallService: return "failed to uninstall Windows service";
    case Mode::StartService: return "failed to start Windows service";
    case Mode::StopService: return "failed to stop Windows service";
    case Mode::RestartService: return "failed to restart Windows service";
    case Mode::None: break;
    }
    return "";
}

// Returns the process exit code. It is 0 when no headless mode was chosen, so the caller can go on
// with the desktop start, 0 when the mode succeeded, and 1 after logging the error when it failed.
int dispatch_headless_mode(const CommandLine& cli) {
    Result<void> outcome;
    switch (cli.mode) {
    case Mode::None: return 0;
    case Mode::Service: outcome = win_service::run_scm_service_main(); break;
    case Mode::ServiceWorker: outcome = run_service_worker(); break;
    case Mode::InstallService:
        // The settings and the default relay are read at the moment of installation, then merged
        // with the command line.
        outcome = win_service::install_and_start_service(
            install_service_config(cli, config::load_client_config(), default_relay_url()));
        break;
    case Mode::UninstallService: outcome = win_service::uninstall_service(); break;
    case Mode::StartService: outcome = win_service::start_service(); break;
    case Mode::StopService: outcome = win_service::stop_service(); break;
    case Mode::RestartService: outcome = win_service::restart_service(); break;
    }
    if (outcome) return 0;
    spdlog::error("{} err={}", mode_error_message(cli.mode), outcome.error().outermost());
    return 1;
}

}  // namespace quirn::app
