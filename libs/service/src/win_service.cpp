#include "quirn/service/win_service.hpp"

#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"

namespace quirn::win_service {

namespace {

constexpr const char* kServiceOnlyOnWindows = "Windows-Dienst wird nur unter Windows unterstützt.";

Error only_on_windows() { return Error(kServiceOnlyOnWindows); }

}  // namespace

std::filesystem::path service_ipc_path() {
    return platform::temp_directory() / "quirn-support-service" / "ipc.json";
}

Result<void> run_scm_service_main() { return Error("--service ist nur unter Windows verfügbar."); }
Result<void> install_and_start_service(const config::ClientConfig&) { return only_on_windows(); }
Result<void> uninstall_service() { return only_on_windows(); }
Result<void> start_service() { return only_on_windows(); }
Result<void> stop_service() { return only_on_windows(); }
Result<void> restart_service() { return only_on_windows(); }
Result<void> run_elevated_service_command(std::string_view, const std::vector<std::string>&) {
    return only_on_windows();
}
Result<void> apply_service_binary_update(const std::filesystem::path&) {
    return Error("Service-Update ist nur unter Windows verfügbar.");
}
Result<void> trigger_secure_attention_sequence() {
    return Error("Strg+Alt+Entf (SAS) wird nur im Windows SYSTEM-Dienst unterstützt.");
}

std::vector<std::string> build_install_service_args(const config::ClientConfig& config,
                                                    std::string_view fallback_relay_url) {
    std::vector<std::string> args;
    std::string relay(fallback_relay_url);
    if (config.relay_url && utf8::is_valid(*config.relay_url)) {
        const std::string_view trimmed = text::trim(*config.relay_url);
        if (!trimmed.empty()) relay = std::string(trimmed);
    }
    if (!relay.empty()) {
        args.emplace_back("--relay");
        args.push_back(std::move(relay));
    }
    args.emplace_back(config.auto_accept ? "--auto-accept" : "--no-auto-accept");
    args.emplace_back(config.default_allow_control ? "--allow-control" : "--read-only");
    args.emplace_back(config.audio_enabled ? "--audio" : "--no-audio");
    args.emplace_back(config.auto_update ? "--auto-update" : "--no-auto-update");
    return args;
}

}  // namespace quirn::win_service
