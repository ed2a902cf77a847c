// The Windows system-service integration. This build runs on macOS, where every operation fails at once with
// its fixed message and touches nothing.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"
#include "quirn/host/config.hpp"
#include "quirn/platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::win_service {

enum class ServiceStatus : std::uint8_t {
    NotSupported = 0,
    NotInstalled = 1,
    Stopped = 2,
    Starting = 3,
    Running = 4,
    Stopping = 5,
};
QUIRN_ENUM(ServiceStatus, NotSupported, NotInstalled, Stopped, Starting, Running, Stopping)

// The folder of the service worker's files: <temporary folder>/quirn-support-service.
std::filesystem::path service_folder();

// The service IPC endpoint file: <temporary folder>/quirn-support-service/ipc.json. Client and worker each
// compute it, so both must run with the same temporary folder.
std::filesystem::path service_ipc_path();

// The service worker's configuration: <temporary folder>/quirn-support-service/service.json.
std::filesystem::path service_config_path();

// The stored service configuration; the defaults when the file is missing, unreadable, not UTF-8 or not a valid
// settings record, and when it or its folder belongs to another user or others may write to it. Never fails, logs
// nothing.
config::ClientConfig load_service_config();

// Stores `config` in service.json in the pretty form plus a final line feed (mode 0600, through a temporary file
// beside it and a rename). Fails with "Konnte Ordner {} nicht anlegen" when the folder cannot be made private, or
// with the system's error of the write or the rename; service.json then keeps its former content and no temporary
// file is left.
Result<void> save_service_config(const config::ClientConfig& config);

// Makes `folder` this user's private folder: creates it (and missing parents, each mode 0700 whatever the
// file-creation mask: platform::create_owner_folders), then requires a real folder owned by this user and narrows it
// to mode 0700. A symbolic link, anything but a folder, or a folder of another user is refused. The error reads
// "Konnte Ordner {} nicht anlegen" over the reason.
Result<void> prepare_private_folder(const std::filesystem::path& folder);

// Replaces `path` with `content` through platform::replace_file: a new file of mode 0600 under a unique name
// "<file name>.tmp.XXXXXX" beside it, written (and with Flush::ToDisk flushed), then renamed onto `path`; temporary
// files of earlier saves that no save holds any more are removed first. On failure the system's error, and the
// temporary file is removed.
Result<void> replace_private_file(const std::filesystem::path& path, std::string_view content,
                                  platform::Flush flush = platform::Flush::No);

// Mode --service.
Result<void> run_scm_service_main();
// Mode --install-service.
Result<void> install_and_start_service(const config::ClientConfig& config);
// Mode --uninstall-service.
Result<void> uninstall_service();
// Mode --start-service.
Result<void> start_service();
// Mode --stop-service.
Result<void> stop_service();
// Mode --restart-service.
Result<void> restart_service();
// A service command run with administrator rights: the mode flag and its further arguments.
Result<void> run_elevated_service_command(std::string_view mode_flag, const std::vector<std::string>& args);
// Replaces the service's executable with the staged application bundle.
Result<void> apply_service_binary_update(const std::filesystem::path& staged_app);
// Ctrl+Alt+Del for a supporter; called on the blocking pool.
Result<void> trigger_secure_attention_sequence();

// The command-line arguments of a service installation: "--relay" and the URL (the configured one trimmed
// when it is not blank, else `fallback_relay_url` as given; neither when that is empty), then the auto-accept,
// control, audio and auto-update switches.
std::vector<std::string> build_install_service_args(const config::ClientConfig& config,
                                                    std::string_view fallback_relay_url);

}  // namespace quirn::win_service
