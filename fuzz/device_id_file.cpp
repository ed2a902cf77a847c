// The device-id file and the hardware query's output name this computer to the relay. Whatever they hold, nothing
// crashes, and only a valid identifier comes out: the one read from a file reads back from the form it is written
// in, and one derived from a hardware UUID is 32 lower-case hex digits.
#include "quirn/host/detail/device.hpp"
#include "require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace device = quirn::device;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = device::detail::parse_device_id_file(text)) {
        FUZZ_REQUIRE(device::detail::is_valid_device_id(*id));
        FUZZ_REQUIRE(device::detail::parse_device_id_file(*id + "\n") == id);
    }
    if (auto uuid = device::detail::parse_platform_uuid(text)) {
        FUZZ_REQUIRE(uuid->size() >= 16);
        const std::string id = device::detail::derive_device_id("macos", *uuid);
        FUZZ_REQUIRE(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos);
        FUZZ_REQUIRE(device::detail::is_valid_device_id(id));
    }
    return 0;
}
