// What staging and replacement share: removing folder trees and running the macOS tools.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/platform/process.hpp"
#include "quirn/platform/tools.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace quirn::updater::detail {

// The most one run of ditto, hdiutil or xattr may take (a large bundle is copied in seconds).
inline constexpr std::chrono::milliseconds kToolRunLimit = std::chrono::minutes(30);

// Removes `path` with everything below it; links are removed, never followed. Folders without write
// permission (a bundle copied from a read-only disk image keeps its modes) are made writable first. Errors are
// ignored, a missing path included.
void remove_tree(const std::filesystem::path& path) noexcept;

// Writes all `size` bytes to `fd` (a write interrupted by a signal is repeated); the system's message on failure.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size);

enum class ToolStreams {
    Inherit,        // this process's standard streams
    CaptureOutput,  // standard output and error collected
};

// Runs the tool with `args`, waiting for it (at most `limit`). Fails with the system's message when it cannot be
// started.
Result<platform::RunOutput> run_tool(platform::Tool tool, std::initializer_list<std::string> args,
                                     ToolStreams streams, std::chrono::milliseconds limit = kToolRunLimit);

}  // namespace quirn::updater::detail
