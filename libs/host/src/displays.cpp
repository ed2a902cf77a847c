/*
 * Lists the active displays for the session, capped at kMaxDisplays, with the main display moved
 * to the front. Each entry gets its position as index, a 1-based display name and rounded, clamped
 * bounds. When the platform reports no displays, a single main "Monitor 1" with zero size is
 * returned in their place.
 */
#include "quirn/host/displays.hpp"

#include "quirn/platform/displays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quirn::displays {

namespace {

// Names are 1-based: index 0 gives "Monitor 1".
std::string display_name(std::size_t index, bool is_main) {
    std::string name = "Monitor " + std::to_string(index + 1);
    if (is_main) name += " \xC2\xB7 Hauptbildschirm";  // U+00B7 MIDDLE DOT
    return name;
}

// Used when the display list fails or is empty. Id, index and bounds stay at their defaults.
std::vector<proto::DisplayInfo> fallback_list() {
    proto::DisplayInfo only;
    only.id = 0;
    only.index = 0;
    only.name = display_name(0, true);
    only.is_primary = true;
    return {only};
}

}  // namespace

// NaN and non-positive sizes give 0; larger values saturate. For example, 1919.6 gives 1920, and
// 5e9 gives the uint32 maximum.
std::uint32_t round_size(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    const double rounded = std::round(value);
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

// Coordinates may be negative, for displays placed left of or above the main one. They are clamped
// at both int32 ends.
std::int32_t round_coordinate(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

std::vector<proto::DisplayInfo> enumerate_macos() {
    auto active = platform::active_display_list(kMaxDisplays);
    if (!active || active->empty()) return fallback_list();
    std::vector<std::uint32_t> ids = std::move(*active);
    // The list is cut to the cap even if the platform returned more entries.
    if (ids.size() > kMaxDisplays) ids.resize(kMaxDisplays);

    if (ids.size() > 1) {
        const std::uint32_t main_id = platform::main_display_id();
        // The comparator ranks only the main display first; stable_sort keeps the platform's order
        // for all the others.
        std::stable_sort(ids.begin(), ids.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return (a == main_id) && (b != main_id); });
    }

    std::vector<proto::DisplayInfo> list;
    list.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto bounds = platform::display_bounds(ids[i]);
        proto::DisplayInfo info;
        info.id = ids[i];
        info.index = i;
        // Asked per display rather than compared with main_id, so it stays correct even when
        // main_id matched none of the entries.
        info.is_primary = platform::display_is_main(ids[i]);
        info.name = display_name(i, info.is_primary);
        info.width = round_size(bounds.width);
        info.height = round_size(bounds.height);
        info.x = round_coordinate(bounds.x);
        info.y = round_coordinate(bounds.y);
        list.push_back(std::move(info));
    }
    return list;
}

std::vector<proto::DisplayInfo> enumerate_displays() { return enumerate_macos(); }

}  // namespace quirn::displays
