#include "quirn/updater/staging.hpp"

#include "update_files.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/child_process.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/platform/executable.hpp"
#include "quirn/platform/files.hpp"
#include "quirn/updater/http_client.hpp"
#include "quirn/updater/package_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace quirn::updater {

namespace {

namespace fs = std::filesystem;

using detail::ToolStreams;
using platform::Tool;

Error system_error(int err) { return Error(std::system_category().message(err)); }

// A path as a successful result (a path converts from too many things to pick the value side on its own).
Result<fs::path> path_result(fs::path path) { return Result<fs::path>(boost::system::in_place_value, std::move(path)); }

// The work folders this process made, by version part of the name, so that a second download of the same version
// starts by removing the first one's folder.
std::mutex work_folders_mutex;
std::map<std::string, fs::path> work_folders;  // guarded by work_folders_mutex

std::string version_for_name(std::string_view version) {
    std::string out(version);
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == ' ') c = '_';
    }
    return out;
}

// A fresh private work folder: created exclusively (mkdtemp: mode 0700, a random suffix), so nothing another user
// placed in the shared temporary folder is ever reused or followed.
Result<fs::path> create_work_folder(std::string_view version) {
    const std::string name = version_for_name(version);
    {
        std::lock_guard lock(work_folders_mutex);
        if (auto earlier = work_folders.find(name); earlier != work_folders.end()) {
            detail::remove_tree(earlier->second);
            work_folders.erase(earlier);
        }
    }
    const fs::path temp = platform::temp_directory();
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec) return Error::with_cause("Temporäres Update-Verzeichnis nicht erstellbar", Error(ec.message()));
    std::string pattern = (temp / ("quirn-update-" + name + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return Error::with_cause("Temporäres Update-Verzeichnis nicht erstellbar", system_error(errno));
    fs::path folder(pattern);
    std::lock_guard lock(work_folders_mutex);
    work_folders[name] = folder;
    return path_result(std::move(folder));
}

std::string package_file_name(std::string_view filename) {
    const std::string lower = text::lower_ascii(filename);
    if (lower.ends_with(".exe")) return "package.exe";
    if (lower.ends_with(".dmg")) return "package.dmg";
    return "package.zip";
}

// Equal length and equal bytes, compared over the whole length without an early exit.
bool digests_match(std::string_view actual, std::string_view expected) {
    if (actual.size() != expected.size()) return false;
    return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

std::uint8_t percentage(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / total));
}

bool holds_executable(const fs::path& bundle) {
    std::error_code ec;
    return fs::is_regular_file(bundle / "Contents" / "MacOS" / "quirn-support", ec);
}

// Everything after the work folder and its unpack folder exist; the caller removes the work folder on failure.
asio::awaitable<Result<PreparedUpdate>> download_into(const AvailableUpdate& update, const DownloadProgress& progress,
                                                      asio::thread_pool& blocking_pool, StagingTimings timings,
                                                      const fs::path& work, const fs::path& package,
                                                      const fs::path& extracted) {
    auto client = http_client(timings.download_total, blocking_pool);
    if (!client) co_return std::move(client).error();
    auto response = co_await client->get(update.download_url);
    if (!response)
        co_return Error::with_cause("Update-Paket konnte nicht geladen werden", std::move(response).error());
    const unsigned status = response->status();
    if (status < 200 || status > 299)
        co_return Error("Download fehlgeschlagen (HTTP " + http_status_text(status) + ")");
    // The signed manifest's size bounds the package: a larger announcement is refused before the first byte, and a
    // body without one is cut off at the first piece that goes beyond it.
    constexpr const char* kLargerThanAnnounced = "Update-Datei ist größer als angekündigt";
    if (response->content_length() && *response->content_length() > update.size) co_return Error(kLargerThanAnnounced);
    const std::uint64_t total = response->content_length().value_or(update.size);

    auto file = PackageFile::create(package, blocking_pool);
    if (!file) co_return std::move(file).error();

    std::uint64_t downloaded = 0;
    int reported = -1;  // no percentage reported yet
    for (;;) {
        auto piece = co_await response->next_piece();
        if (!piece) co_return Error::with_cause("Download unterbrochen", std::move(piece).error());
        if (!*piece) break;
        const std::size_t size = (*piece)->size();
        if (size > update.size - downloaded) co_return Error(kLargerThanAnnounced);
        // Written here while the pieces before it are hashed on the blocking pool.
        auto appended = co_await file->append(std::move(**piece));
        if (!appended) co_return std::move(appended).error();
        downloaded += size;
        const std::uint8_t percent = percentage(downloaded, total);
        if (percent != reported) {
            reported = percent;
            if (progress) progress(percent);
        }
    }
    auto digest = co_await file->finish();
    if (!digest) co_return std::move(digest).error();

    const std::string expected = text::lower_ascii(text::trim(update.sha256));
    if (!digests_match(*digest, expected))
        co_return Error("Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein");

    // A named job: a closure temporary inside the co_await expression is destroyed twice by GCC 12.
    auto stage = [package, extracted] { return stage_extracted_payload(package, extracted); };
    auto staged = co_await async::run_blocking(blocking_pool, std::move(stage));
    if (!staged) co_return std::move(staged).error();
    if (*staged != package) {
        std::error_code ec;
        fs::remove(package, ec);
    }
    co_return PreparedUpdate{update.latest_version, work, std::move(*staged)};
}

// Takes the bundle out of a mounted disk image; the image is detached when this returns.
Result<fs::path> stage_disk_image(const fs::path& package, const fs::path& destination) {
    const fs::path mount_point = destination / "mnt";
    std::error_code ec;
    fs::create_directories(mount_point, ec);
    if (ec) return Error(ec.message());

    auto attached = detail::run_tool(Tool::Hdiutil,
                                     {"attach", "-nobrowse", "-readonly", "-noverify", "-mountpoint",
                                      mount_point.string(), package.string()},
                                     ToolStreams::CaptureOutput);
    if (!attached)
        return Error::with_cause("hdiutil zum Öffnen des DMG konnte nicht gestartet werden", std::move(attached).error());
    if (!attached->success()) {
        return Error("DMG-Image konnte nicht gemountet werden: " +
                     std::string(text::trim(utf8::make_valid(attached->err))));
    }
    DetachGuard detach(mount_point);

    const auto found = find_extracted_app(mount_point);
    if (!found) return Error("Quirn Support.app wurde im DMG nicht gefunden");
    const fs::path target = destination / "Quirn Support.app";
    auto copied = detail::run_tool(Tool::Ditto, {found->string(), target.string()}, ToolStreams::Inherit);
    if (!copied) return Error::with_cause("ditto zum Kopieren aus dem DMG fehlgeschlagen", std::move(copied).error());
    if (!copied->success() || !holds_executable(target)) return Error("macOS-App aus dem DMG ist unvollständig");
    return path_result(target);
}

Result<fs::path> stage_zip(const fs::path& package, const fs::path& destination) {
    auto unpacked = detail::run_tool(Tool::Ditto, {"-x", "-k", package.string(), destination.string()},
                                     ToolStreams::Inherit);
    if (!unpacked)
        return Error::with_cause("ditto zum Entpacken konnte nicht gestartet werden", std::move(unpacked).error());
    if (!unpacked->success())
        return Error("Entpacken des macOS-Updates fehlgeschlagen (" + unpacked->status.to_string() + ")");
    auto found = find_extracted_app(destination);
    if (!found) return Error("Quirn Support.app wurde im Update-Paket nicht gefunden");
    if (!holds_executable(*found)) return Error("Entpacktes macOS-Bundle ist unvollständig");
    return path_result(std::move(*found));
}

}  // namespace

DetachGuard::~DetachGuard() {
    (void)detail::run_tool(Tool::Hdiutil, {"detach", "-force", mount_point_.string()}, ToolStreams::CaptureOutput);
}

std::optional<fs::path> enclosing_app_bundle(const fs::path& executable) {
    for (fs::path p = executable;; p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
    }
}

Result<fs::path> find_macos_app_bundle() {
    auto exe = platform::executable_path();
    if (!exe) return Error::with_cause("Programmpfad konnte nicht ermittelt werden", std::move(exe).error());
    if (utf8::make_valid(exe->native()).find("/AppTranslocation/") != std::string::npos) {
        return Error(
            "App wurde aus einem temporären macOS-Quarantäne-Pfad gestartet. Bitte nach „Programme“ verschieben "
            "oder neu herunterladen.");
    }
    if (auto bundle = enclosing_app_bundle(*exe)) return path_result(std::move(*bundle));
    return Error("Auto-Update ist nur für das installierte Quirn Support.app-Bundle verfügbar.");
}

Result<fs::path> check_install_location_writable() {
    QUIRN_TRY(fs::path bundle, find_macos_app_bundle());
    const fs::path parent = bundle.parent_path();
    if (parent.empty() || parent == bundle) return Error("Übergeordneter Ordner der App nicht gefunden");
    const fs::path probe = parent / (".quirn-update-probe-" + std::to_string(::getpid()));
    const Error read_only("Zielordner (" + parent.string() +
                          ") ist schreibgeschützt. Bitte App in „Programme“ verschieben oder manuell aktualisieren.");

    // A probe left by an earlier crash of a process with this id: removed only when it is a plain file.
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(probe.c_str());
    UniqueFd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return read_only;
    constexpr std::string_view kProbeText = "ok";
    if (!detail::write_all(file.get(), reinterpret_cast<const std::uint8_t*>(kProbeText.data()), kProbeText.size()))
        return read_only;
    if (::close(file.release()) != 0) return read_only;
    (void)::unlink(probe.c_str());
    return path_result(std::move(bundle));
}

asio::awaitable<Result<PreparedUpdate>> download_and_stage_update(AvailableUpdate update, DownloadProgress progress,
                                                                  asio::thread_pool& blocking_pool) {
    co_return co_await download_and_stage_update(std::move(update), std::move(progress), blocking_pool,
                                                 StagingTimings{});
}

asio::awaitable<Result<PreparedUpdate>> download_and_stage_update(AvailableUpdate update, DownloadProgress progress,
                                                                  asio::thread_pool& blocking_pool,
                                                                  StagingTimings timings) {
    auto work = create_work_folder(update.latest_version);
    if (!work) co_return std::move(work).error();
    const fs::path package = *work / package_file_name(update.filename);
    const fs::path extracted = *work / "extracted";
    std::error_code ec;
    fs::create_directories(extracted, ec);
    if (ec) co_return Error(ec.message());  // the work folder is left to the start-up clean-up

    // Whatever ends the download but success removes the work folder: a failure, and the task's cancellation at
    // one of the waits (which throws, or destroys the waiting frame).
    struct RemoveUnlessKept {
        fs::path folder;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) detail::remove_tree(folder);
        }
    } work_folder{*work};
    auto prepared = co_await download_into(update, progress, blocking_pool, timings, *work, package, extracted);
    work_folder.keep = prepared.has_value();
    co_return prepared;
}

Result<fs::path> stage_extracted_payload(const fs::path& package, const fs::path& destination) {
    const std::string extension = package.extension().string();
    if (utf8::is_valid(extension) && text::lower_ascii(extension) == ".dmg")
        return stage_disk_image(package, destination);
    return stage_zip(package, destination);
}

std::optional<fs::path> find_extracted_app(const fs::path& folder) {
    // Links are not followed: a bundle is a folder of the package itself, never a link to one elsewhere.
    std::error_code ec;
    const fs::path fixed = folder / "Quirn Support.app";
    if (fs::is_directory(fs::symlink_status(fixed, ec))) return fixed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->path().extension() == ".app" && fs::is_directory(it->symlink_status(entry_ec))) return it->path();
    }
    return std::nullopt;
}

}  // namespace quirn::updater
