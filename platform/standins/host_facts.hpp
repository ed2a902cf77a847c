// Facts of this machine that the Linux stand-ins of the macOS tools report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quirn::platform::standin {

// A machine-id text (32 hexadecimal digits, surrounding white space allowed) in the form of a
// hardware UUID: upper case, grouped 8-4-4-4-12. nullopt for anything else.
std::optional<std::string> hardware_uuid_from_machine_id(std::string_view text);

// The VERSION_ID of an os-release text with its quotes removed; nullopt when missing or empty.
std::optional<std::string> os_release_version(std::string_view text);

// The CFBundleExecutable string of a bundle's Info.plist text, or nullopt when there is none.
std::optional<std::string> bundle_executable(std::string_view info_plist);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_small_file(const char* path);

}  // namespace quirn::platform::standin
