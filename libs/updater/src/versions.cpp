/*
 * Parses version text into a three-number triple and compares two such texts. If either text fails
 * to parse, the comparison is false.
 */
#include "quirn/updater/versions.hpp"

#include "quirn/base/text.hpp"

#include <array>
#include <charconv>

namespace quirn::updater {

std::optional<VersionTriple> parse_semver(std::string_view text) {
    std::string_view s = text::trim(text);
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // Pre-release and build parts are cut off, so "0.6.0-rc.1" parses as 0.6.0 and counts as equal
    // to it.
    s = s.substr(0, s.find_first_of("-+"));

    std::array<std::uint64_t, 3> parts{};
    std::size_t count = 0;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        // This rejects a fourth part, an empty part (as in "0..1" or a trailing dot) and any
        // character that is not a digit.
        if (count == parts.size() || part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        // A part too large for 64 bits gives a from_chars error, and the whole text is rejected.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        ++count;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    if (count != parts.size()) return std::nullopt;
    return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
    const auto have = parse_semver(current);
    const auto offered = parse_semver(candidate);
    return have && offered && *offered > *have;
}

}  // namespace quirn::updater
