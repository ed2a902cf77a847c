// The user's persistent settings and the settings file config.json.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::config {

struct ClientConfig {
    // Relay server chosen by the user; used instead of the built-in one when not blank.
    std::optional<std::string> relay_url;
    bool auto_accept = false;
    bool default_allow_control = false;
    bool audio_enabled = true;
    bool auto_update = true;
    bool autostart = false;

    friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};
// Missing keys take the defaults above; null is only accepted for relay_url.
QUIRN_RECORD(ClientConfig, (relay_url, auto_accept, default_allow_control, audio_enabled, auto_update, autostart))
QUIRN_ALL_DEFAULTED(ClientConfig)

// $HOME/Library/Application Support/quirn-support/config.json; nullopt when HOME is not set.
std::optional<std::filesystem::path> config_file_path();

// A larger settings file is not read (it cannot be one that this program wrote).
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// The stored settings; the defaults when there is no home folder or the file is missing,
// unreadable, larger than kMaxConfigFileBytes (the one case with a warning in the diagnostic log),
// not UTF-8 or not a valid settings record. Never fails.
ClientConfig load_client_config();

// Replaces the settings file with `cfg` in the pretty form plus a final line feed, through a
// unique config.json.tmp.XXXXXX (flushed to disk) and a rename (platform::replace_file), so
// threads and processes may save at once. Temporary files of crashed saves are removed. The folders it makes on the
// way are mode 0700 whatever the file-creation mask, and a save running at the same moment never finds one with
// another mode (platform::create_owner_folders); folders that exist keep their modes.
Result<void> save_client_config(const ClientConfig& cfg);

// Compact JSON: all six keys in declaration order, no blanks.
std::string to_json(const ClientConfig& cfg);

// The file form without its final line feed: one key per line, indented by two blanks.
std::string to_pretty_json(const ClientConfig& cfg);

// Reads one settings record; only white space may follow it.
Result<ClientConfig> from_json(std::string_view text);

// "ClientConfig { relay_url: None, auto_accept: false, ... }" for diagnostics.
std::string debug(const ClientConfig& cfg);

}  // namespace quirn::config
