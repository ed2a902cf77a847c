// Putting a staged update in place of the installed bundle, starting the new version, and removing what updates
// leave behind.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/platform/files.hpp"
#include "quirn/updater/staging.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quirn::updater {

// Replaces the installed bundle with the staged one (through ".<name>.new" and ".<name>.old" beside it, rolled back
// when the second rename fails) and starts the new version with the session's relay URL, device identifier and
// control setting. Blocks; run it on the blocking pool.
//
// The relaunch runs "open -n -a <bundle> --args --relay <url> --device-id <id> --just-updated <version>" (and
// "--control" last unless read-only) and waits for the launcher, which ends once the new instance has started; a
// launcher that cannot be started or fails is the failure "Aktualisierte App konnte nicht neu gestartet werden" (the
// new bundle stays installed). The work folder is removed only after a successful relaunch.
Result<void> apply_prepared_update_and_relaunch(PreparedUpdate prepared, std::string relay_url, bool read_only,
                                                std::string device_id);

// The moves of the swap: the system's own, which tests wrap to fail a step or to look at the disk between steps.
struct BundleMoves {
    std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename =
        platform::rename_path;
    std::function<Result<platform::Exchange>(const std::filesystem::path& a, const std::filesystem::path& b)>
        exchange = platform::exchange_paths;
};

// The same with the given moves. Where the system swaps two paths in one step, ".<name>.new" and the installed
// bundle are exchanged and the previous bundle then renamed from ".<name>.new" to ".<name>.old", so the installed
// path never disappears; elsewhere the two renames run, and a roll-back that fails is logged with the place where
// the previous bundle was left.
Result<void> apply_prepared_update_and_relaunch_with(PreparedUpdate prepared, std::string relay_url, bool read_only,
                                                     std::string device_id, const BundleMoves& moves);

// Work folders of updates older than this are removed at start-up.
inline constexpr std::chrono::seconds kWorkFolderMaxAge{600};

// Removes the previous version's bundle and work folders of earlier updates older than 600 s. Never fails. When the
// installed bundle's path is missing (a swap that was cut short), ".<name>.old" is renamed back to it instead of
// being removed (and kept where that fails).
void cleanup_old_update_artifacts();
// The same against the given wall-clock time (tests); without one, every work folder is removed.
void cleanup_old_update_artifacts(std::optional<std::chrono::system_clock::time_point> now) noexcept;
// The same with the given moves: the rename that puts the previous bundle back goes through `moves.rename`.
void cleanup_old_update_artifacts_with(std::optional<std::chrono::system_clock::time_point> now,
                                       const BundleMoves& moves) noexcept;

}  // namespace quirn::updater
