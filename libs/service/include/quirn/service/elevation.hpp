// Restarting the application with administrator rights; Windows only, fails at once on macOS.
#pragma once

#include "quirn/base/error.hpp"

#include <string_view>

namespace quirn::elevation {

Result<void> relaunch_elevated(std::string_view relay_url, bool read_only, std::string_view device_id);

}  // namespace quirn::elevation
