// Release versions as the update check compares them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quirn::updater {

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// "MAJOR.MINOR.PATCH" after removing white space at both ends and every leading 'v' or 'V'; anything from the first
// '-' or '+' on is ignored. Each part is a non-empty run of decimal digits that fits 64 bits (leading zeros allowed);
// any other text has no version.
std::optional<VersionTriple> parse_semver(std::string_view text);

// True only if both texts have a version and the candidate's is greater.
bool is_newer_version(std::string_view current, std::string_view candidate);

}  // namespace quirn::updater
