// The texts of the tray icon.
#pragma once

#include "quirn/state/state.hpp"

#include <string>
#include <string_view>

namespace quirn::app {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";

// "Quirn Support · Bereit · Code 123456" and the like, by the session's phase.
std::string format_tray_tooltip(const state::SessionSnapshot& s);

}  // namespace quirn::app
