#include "quirn/platform/executable.hpp"

#include <system_error>

namespace quirn::platform {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message());
    return Result<std::filesystem::path>(boost::system::in_place_value, std::move(self));
}

}  // namespace quirn::platform
