// Putting a staged update in place of the installed bundle, starting the new version, and removing what updates
// leave behind.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/updater/staging.hpp"

#include <string>

namespace quirn::updater {

// Replaces the installed bundle with the staged one (through ".<name>.new" and ".<name>.old" beside it, rolled back
// when the second rename fails) and starts the new version with the session's relay URL, device identifier and
// control setting. Blocks; run it on the blocking pool.
Result<void> apply_prepared_update_and_relaunch(PreparedUpdate prepared, std::string relay_url, bool read_only,
                                                std::string device_id);

// Removes the previous version's bundle and work folders of earlier updates older than 600 s. Never fails.
void cleanup_old_update_artifacts();

}  // namespace quirn::updater
