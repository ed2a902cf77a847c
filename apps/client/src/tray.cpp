/*
 * Maps a session snapshot to the tray tooltip text: the connection phase picks the status shown,
 * and only a connected session adds its code, or an em dash when it has none.
 */
#include "quirn/app/tray.hpp"

namespace quirn::app {

std::string format_tray_tooltip(const state::SessionSnapshot& s) {
    using state::ConnectionPhase;
    const std::string code = s.session_code ? *s.session_code : std::string("—");
    switch (s.phase) {
    case ConnectionPhase::Idle:
    case ConnectionPhase::Stopped: return "Quirn Support · Getrennt";
    case ConnectionPhase::StartingTelk:
    case ConnectionPhase::Connecting: return "Quirn Support · Verbinde…";
    case ConnectionPhase::Connected:
        if (s.active_viewers > 0) return "Quirn Support · Supporter verbunden · Code " + code;
        return "Quirn Support · Bereit · Code " + code;
    case ConnectionPhase::Reconnecting: return "Quirn Support · Verbindung wird wiederhergestellt…";
    case ConnectionPhase::Error: return "Quirn Support · Fehler";
    }
    // Reached only for a phase value outside the listed cases.
    return "Quirn Support";
}

}  // namespace quirn::app
