/*
 * Keeps the service worker's files in a private folder under the temporary folder and stubs the
 * service operations on this platform. load_service_config reads service.json only when its folder
 * and the file pass ownership and mode checks, and otherwise falls back to default settings.
 * save_service_config first makes the folder private through prepare_private_folder, then replaces
 * the file through replace_private_file. Each service command returns a fixed error, and
 * build_install_service_args turns a configuration into an installation's command line.
 */
#include "quirn/service/win_service.hpp"

#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quirn::win_service {

namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceOnlyOnWindows = "Windows-Dienst wird nur unter Windows unterstützt.";

Error only_on_windows() { return Error(kServiceOnlyOnWindows); }

Error system_error(int err) { return Error(std::system_category().message(err)); }

// Closes a descriptor at the end of a scope.
struct Fd {
    // A negative value, as a failed open returns, is kept but not closed.
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// The folder as this user's own one that nobody else may change; a link is not followed.
bool is_own_private_folder(const fs::path& folder) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder fails S_ISDIR and is refused.
    if (::lstat(folder.c_str(), &st) != 0) return false;
    // Both the group and the others write bits must be clear: mode 0755 passes, 0775 does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The content of a regular file of this user that others may not write; a link is not followed.
std::optional<std::string> read_own_file(const fs::path& path) {
    // O_NOFOLLOW makes open fail on a symbolic link. The checks below run on this same descriptor,
    // so the file that is read is the file that was checked.
    const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        // At end of file the content read so far is returned; an empty file gives an empty string.
        if (n == 0) return content;
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Error folder_error(const fs::path& folder, Error cause) {
    return Error::with_cause("Konnte Ordner " + utf8::make_valid(folder.string()) + " nicht anlegen",
                             std::move(cause));
}

}  // namespace

fs::path service_folder() { return platform::temp_directory() / "quirn-support-service"; }

fs::path service_ipc_path() { return service_folder() / "ipc.json"; }

fs::path service_config_path() { return service_folder() / "service.json"; }

config::ClientConfig load_service_config() {
    const fs::path path = service_config_path();
    // A folder that is missing, foreign or writable by others makes the file count as absent, and
    // the defaults are returned.
    if (!is_own_private_folder(path.parent_path())) return {};
    const auto text = read_own_file(path);
    if (!text || !utf8::is_valid(*text)) return {};
    // A parse failure also yields the defaults, so no error reaches the caller.
    auto parsed = config::from_json(*text);
    if (!parsed) return {};
    return *parsed;
}

Result<void> save_service_config(const config::ClientConfig& config) {
    const fs::path path = service_config_path();
    // The folder is made private before the file is written into it.
    QUIRN_CHECK(prepare_private_folder(path.parent_path()));
    // Flush::ToDisk writes the new file through to disk before it is renamed onto service.json.
    return replace_private_file(path, config::to_pretty_json(config) + "\n", platform::Flush::ToDisk);
}

Result<void> prepare_private_folder(const fs::path& folder) {
    // Missing folders above are made 0700 whatever the file-creation mask, so the folder can be made in them.
    if (folder.has_parent_path()) {
        if (auto created = platform::create_owner_folders(folder.parent_path()); !created)
            return folder_error(folder, std::move(created).error());
    }
    // EEXIST is accepted: an existing entry of any kind passes this step and is judged by the
    // checks after open.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder_error(folder, system_error(errno));
    // Checked on the opened folder, so what is checked is what gets narrowed.
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        const int err = errno;
        struct stat link {};
        // O_NOFOLLOW gives ELOOP for a link and O_DIRECTORY gives ENOTDIR for a non-folder. lstat
        // tells the two apart so the message can say which.
        if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder.c_str(), &link) == 0) {
            if (S_ISLNK(link.st_mode)) return folder_error(folder, Error("the folder is a symbolic link"));
            return folder_error(folder, Error("the path is not a folder"));
        }
        return folder_error(folder, system_error(err));
    }
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) return folder_error(folder, system_error(errno));
    // A folder owned by another user is refused before any attempt to change its mode.
    if (st.st_uid != ::geteuid()) return folder_error(folder, Error("the folder belongs to another user"));
    // All mode bits below 07777 are compared, setuid, setgid and sticky included. For example,
    // 0755 or 01700 is narrowed to 0700, while a folder already at 0700 is left untouched.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd, 0700) != 0) return folder_error(folder, system_error(errno));
    return ok();
}

Result<void> replace_private_file(const fs::path& path, std::string_view content, platform::Flush flush) {
    auto replaced = platform::replace_file(path, content, flush);
    // Only the cause of replace_file's error is passed on, so the caller sees the system's message
    // without the outer layer.
    if (!replaced) return std::move(replaced).error().cause;
    return ok();
}

// Unlike only_on_windows, this stub and the two below give their own text that names the feature.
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

// Example: a relay_url of "  X  " with auto_accept true and the other flags false gives "--relay",
// "X", "--auto-accept", "--read-only", "--no-audio", "--no-auto-update".
std::vector<std::string> build_install_service_args(const config::ClientConfig& config,
                                                    std::string_view fallback_relay_url) {
    std::vector<std::string> args;
    std::string relay(fallback_relay_url);
    // A configured URL that is not valid UTF-8, or is blank after trimming, leaves
    // fallback_relay_url in place.
    if (config.relay_url && utf8::is_valid(*config.relay_url)) {
        const std::string_view trimmed = text::trim(*config.relay_url);
        if (!trimmed.empty()) relay = std::string(trimmed);
    }
    // When both the configured URL and the fallback are empty, no --relay argument is passed at
    // all.
    if (!relay.empty()) {
        args.emplace_back("--relay");
        args.push_back(std::move(relay));
    }
    // Each of the four switches appears in exactly one of its two forms, whatever the
    // configuration holds.
    args.emplace_back(config.auto_accept ? "--auto-accept" : "--no-auto-accept");
    args.emplace_back(config.default_allow_control ? "--allow-control" : "--read-only");
    args.emplace_back(config.audio_enabled ? "--audio" : "--no-audio");
    args.emplace_back(config.auto_update ? "--auto-update" : "--no-auto-update");
    return args;
}

}  // namespace quirn::win_service
