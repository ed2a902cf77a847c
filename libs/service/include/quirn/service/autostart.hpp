// The per-user login item: a launch agent property list in the user's Library/LaunchAgents folder that has the
// system start the application's executable when the user logs in. Only the file is written or removed; the
// system is not asked to load or unload the agent.
#pragma once

#include "quirn/base/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::autostart {

// Where the login item comes from. The defaults are the running process's: HOME, the executable's path and the
// app identifier.
struct LoginItemSource {
    std::optional<std::string> home;
    std::function<Result<std::filesystem::path>()> executable_path;
    std::string app_identifier;

    static LoginItemSource of_this_process();
};

// The text with "&", "<", ">", the double quote and the apostrophe written as XML entities.
std::string escape_xml(std::string_view text);

// The property list: the label `app_identifier`, one program argument (the executable path, escaped here), run at
// load; 14 lines, each ended by a line feed.
std::string login_item_plist(std::string_view app_identifier, std::string_view executable_path);

// Enables (writes) or disables (removes) the login item $HOME/Library/LaunchAgents/<app identifier>.plist. Writing
// goes through "<name>.tmp" beside the file and a rename, so the file is either the old one or the whole new one.
// Failures: "HOME-Verzeichnis nicht gefunden" (HOME unset, empty or not absolute), "Programmpfad nicht ermittelbar",
// "App liegt in einem temporären macOS-Pfad. Bitte erst nach „Programme“ verschieben." (nothing is created),
// the system's own message when the folder cannot be created, "Konnte {} nicht schreiben" and
// "Konnte {} nicht entfernen" with the file's path. Disabling without a file succeeds and touches nothing.
Result<void> set_autostart_enabled(bool enabled);
Result<void> set_autostart_enabled(bool enabled, const LoginItemSource& source);

}  // namespace quirn::autostart
