// Turning a found update into a verified application bundle in a private work folder: the installed bundle and
// its write probe, the streamed and hashed download, and the unpacking of a zip archive or a disk image.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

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

// The installed application bundle: the running executable's nearest ancestor (or itself) named "*.app".
Result<std::filesystem::path> find_macos_app_bundle();

// The installed bundle, after proving that its parent folder takes a new file.
Result<std::filesystem::path> check_install_location_writable();

// Downloads the update's package into a fresh work folder (180 s in all), checks its SHA-256 and stages the bundle
// it holds. After a failure nothing of the work folder is left.
asio::awaitable<Result<PreparedUpdate>> download_and_stage_update(AvailableUpdate update, DownloadProgress progress,
                                                                  asio::thread_pool& blocking_pool);

// Unpacks a zip package into `destination`, or copies the bundle out of a disk image ("*.dmg") into it; the staged
// bundle's path. Blocks while the tools run.
Result<std::filesystem::path> stage_extracted_payload(const std::filesystem::path& package,
                                                      const std::filesystem::path& destination);

// "Quirn Support.app" in `folder` when it is a directory, else the first directory entry named "*.app".
std::optional<std::filesystem::path> find_extracted_app(const std::filesystem::path& folder);

}  // namespace quirn::updater
