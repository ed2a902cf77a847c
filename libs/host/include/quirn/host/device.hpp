// The identifier that names this computer to the relay server.
//
// It is an override given on the command line, else derived from the hardware UUID, else read
// from (or, when missing, created in) the device-id file. Everything is computed at most once per
// process and kept.
#pragma once

#include <string>
#include <string_view>

namespace quirn::device {

// Takes a --device-id value: trimmed, kept only when it is 16 to 64 bytes of A-Z, a-z, 0-9, '-'
// and '_' and no override was kept before. Anything else is ignored silently.
void set_device_id_override(std::string_view value);

// The identifier of this process: the override, else the identifier computed on the first call.
// Never fails; safe to call from any number of threads.
std::string load_or_create_device_id();

}  // namespace quirn::device
