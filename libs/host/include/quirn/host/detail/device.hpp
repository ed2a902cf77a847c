// The steps behind load_or_create_device_id, for the host library and its tests (and the fuzz target).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::device::detail {

// 32 lower-case hex digits from SHA-256 over a fixed label, the platform name and the fingerprint
// (trimmed, ASCII letters lowered), each separated by a zero byte.
std::string derive_device_id(std::string_view platform, std::string_view fingerprint);

// Where the device-id file is looked for and written, in order of preference: empty without HOME,
// else $HOME/Library/Application Support/Quirn Support/device-id.
std::vector<std::filesystem::path> candidate_paths();

// 16 to 64 bytes, each an ASCII letter or digit, '-' or '_'.
bool is_valid_device_id(std::string_view id);

// The identifier a device-id file holds: its text trimmed, when that is UTF-8 and a valid identifier.
std::optional<std::string> parse_device_id_file(std::string_view text);

// The hardware fingerprint in the output of `ioreg -rd1 -c IOPlatformExpertDevice`: the value of
// the first "IOPlatformUUID" line that is at least 16 bytes long.
std::optional<std::string> parse_platform_uuid(std::string_view ioreg_output);

// The computation behind load_or_create_device_id, without the cell: hardware UUID, else the
// device-id file, else a new random identifier written to the first writable candidate path (mode 0600; the
// folders made for it are mode 0700 whatever the file-creation mask, platform::create_owner_folders).
std::string compute_device_id();

// Tests only: empties both cells so a test can start over as a new process would.
void reset_device_id_cells_for_testing();

}  // namespace quirn::device::detail
