// The list of the computer's displays, built fresh from the system on every call.
#pragma once

#include "quirn/proto/records.hpp"

#include <cstdint>
#include <vector>

namespace quirn::displays {

inline constexpr std::uint32_t kMaxDisplays = 16;

// At most 16 displays, the main display first and the others in the system's order, indexed
// from 0 and named "Monitor N" ("Monitor N · Hauptbildschirm" for the main one). Never empty:
// when the system reports no display, or the query fails, one zero-sized main entry with id 0.
std::vector<proto::DisplayInfo> enumerate_displays();

// The macOS body of enumerate_displays.
std::vector<proto::DisplayInfo> enumerate_macos();

// A width or height in points as an unsigned pixel count: negative and NaN give 0, halves round
// away from zero, values beyond the range are limited to it.
std::uint32_t round_size(double value);

// An x or y origin: NaN gives 0, halves round away from zero, limited to the signed 32-bit range.
std::int32_t round_coordinate(double value);

}  // namespace quirn::displays
