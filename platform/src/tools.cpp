#include "quirn/platform/tools.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#ifndef QUIRN_PLATFORM_STANDIN_DIR
#define QUIRN_PLATFORM_STANDIN_DIR ""
#endif

namespace quirn::platform {

namespace {

namespace fs = std::filesystem;

// One slot per Tool. Both tool_program and set_tool_program index the array by the enum's value
// without a range check.
constexpr std::size_t kToolCount = 7;

std::mutex overrides_mutex;
std::array<std::optional<std::string>, kToolCount> overrides;  // guarded by overrides_mutex

#if defined(__APPLE__)
// The system's own tools, always by their absolute paths: a program found through PATH could be anyone's.
std::string default_program(Tool tool) {
    switch (tool) {
        case Tool::Ioreg: return "/usr/sbin/ioreg";
        case Tool::SwVers: return "/usr/bin/sw_vers";
        case Tool::Hostname: return "/bin/hostname";
        case Tool::Open: return "/usr/bin/open";
        case Tool::Ditto: return "/usr/bin/ditto";
        case Tool::Hdiutil: return "/usr/bin/hdiutil";
        case Tool::Xattr: return "/usr/bin/xattr";
    }
    // Reached only for a value outside the listed tools.
    return "/bin/hostname";
}
#else
// The folder holding the stand-in tools: beside the running executable when they were installed
// there, else the build folder that made them.
const fs::path& standin_folder() {
    // Computed on first call as a function-local static, so it is initialized once even across
    // threads and never re-read.
    static const fs::path folder = [] {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec && fs::exists(self.parent_path() / "ioreg-standin", ec)) return self.parent_path();
        return fs::path(QUIRN_PLATFORM_STANDIN_DIR);
    }();
    return folder;
}

std::string default_program(Tool tool) {
    switch (tool) {
        case Tool::Ioreg: return (standin_folder() / "ioreg-standin").string();
        case Tool::SwVers: return (standin_folder() / "sw_vers-standin").string();
        case Tool::Open: return (standin_folder() / "open-standin").string();
        case Tool::Ditto: return (standin_folder() / "ditto-standin").string();
        case Tool::Hdiutil: return (standin_folder() / "hdiutil-standin").string();
        case Tool::Xattr: return (standin_folder() / "xattr-standin").string();
        case Tool::Hostname: break;
    }
    // Hostname is the host's real tool, found through PATH.
    return "hostname";
}
#endif

}  // namespace

std::string tool_program(Tool tool) {
    {
        std::lock_guard lock(overrides_mutex);
        // The lock covers only the lookup. The override is copied out before default_program,
        // which may touch the filesystem, runs unlocked.
        if (const auto& o = overrides[static_cast<std::size_t>(tool)]) return *o;
    }
    return default_program(tool);
}

void set_tool_program(Tool tool, std::optional<std::string> program) {
    std::lock_guard lock(overrides_mutex);
    // nullopt clears the override, so the default applies again.
    overrides[static_cast<std::size_t>(tool)] = std::move(program);
}

}  // namespace quirn::platform
