// Turning a found update into a verified application bundle in a private work folder: the installed bundle and
// its write probe, the streamed and hashed download, and the unpacking of a zip archive or a disk image.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quirn::updater {

namespace asio = boost::asio;

// A downloaded, verified and unpacked update, ready to replace the installed bundle.
struct PreparedUpdate {
    std::string version;                 // the update's latest_version
    std::filesystem::path work_dir;      // the work folder of this update
    std::filesystem::path staged_app;    // the staged bundle inside the work folder
};

// Called with the download percentage (0 to 100) whenever it changes, from the downloading task.
using DownloadProgress = std::function<void(std::uint8_t percent)>;

// The time limit of a download; tests shrink it.
struct StagingTimings {
    // From sending the request to the end of the package's body.
    std::chrono::milliseconds download_total = std::chrono::seconds(180);
};

// Owns the mount point of an attached disk image: detaches the image ("hdiutil detach -force") when it goes,
// whatever the tool answers.
class DetachGuard {
public:
    explicit DetachGuard(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {}
    DetachGuard(const DetachGuard&) = delete;
    DetachGuard& operator=(const DetachGuard&) = delete;
    ~DetachGuard();

private:
    std::filesystem::path mount_point_;
};

// The nearest of `executable` and its ancestors whose extension is exactly ".app", if any.
std::optional<std::filesystem::path> enclosing_app_bundle(const std::filesystem::path& executable);

// The installed application bundle: the running executable's nearest ancestor (or itself) named "*.app"
// (platform::executable_path, which tests replace). Refused when the program runs from a quarantine copy
// ("/AppTranslocation/" in its path) or outside any bundle.
Result<std::filesystem::path> find_macos_app_bundle();

// The installed bundle, after proving that its parent folder takes a new file (".quirn-update-probe-{pid}", created
// exclusively and never through a link; a leftover regular file of that name is removed first).
Result<std::filesystem::path> check_install_location_writable();

// Downloads the update's package into a fresh work folder (180 s in all), checks its SHA-256 and stages the bundle
// it holds. After a failure, and when the calling task is aborted, nothing of the work folder is left.
//
// The work folder is private: "quirn-update-{version}-{pid}-{random}" in the temporary folder, created anew with mode
// 0700 (the version with '/', '\' and ' ' turned into '_'); an earlier work folder of the same version made by this
// process is removed first. The HTTP transfer, the package's digest (PackageFile) and the staging's tools run on
// `blocking_pool`.
asio::awaitable<Result<PreparedUpdate>> download_and_stage_update(AvailableUpdate update, DownloadProgress progress,
                                                                  asio::thread_pool& blocking_pool);
asio::awaitable<Result<PreparedUpdate>> download_and_stage_update(AvailableUpdate update, DownloadProgress progress,
                                                                  asio::thread_pool& blocking_pool,
                                                                  StagingTimings timings);

// Unpacks a zip package into `destination`, or copies the bundle out of a disk image ("*.dmg") into it; the staged
// bundle's path. Blocks while the tools run.
Result<std::filesystem::path> stage_extracted_payload(const std::filesystem::path& package,
                                                      const std::filesystem::path& destination);

// "Quirn Support.app" in `folder` when it is a directory, else the first directory entry named "*.app".
std::optional<std::filesystem::path> find_extracted_app(const std::filesystem::path& folder);

}  // namespace quirn::updater
