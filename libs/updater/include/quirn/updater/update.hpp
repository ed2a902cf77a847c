// What an update check finds, and the fixed values of the update traffic.
#pragma once

#include "quirn/base/version.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quirn::updater {

// The key of this build's package in a manifest's artifacts.
inline constexpr std::string_view kPlatformKey = "macos-arm64";

// A newer update found by a check; lives only in memory.
struct AvailableUpdate {
    std::string current_version{version::kVersion};
    std::string latest_version;  // the manifest's version as received
    std::string notes;           // "" when the manifest gives none
    std::string released_at;     // "" when the manifest gives none
    std::string download_url;    // absolute, serialised
    std::string filename;
    std::string sha256;  // hexadecimal, A-F in lower case
    std::uint64_t size = 0;

    friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

}  // namespace quirn::updater
