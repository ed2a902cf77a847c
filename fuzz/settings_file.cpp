// The settings file is read at every start, whatever an earlier version, an editor or a broken disk left in it.
// Nothing crashes, and accepted settings written back, compact or in the file form, read as the same.
#include "quirn/host/config.hpp"
#include "require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace config = quirn::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = config::from_json(text);
    if (!cfg) return 0;
    auto compact = config::from_json(config::to_json(*cfg));
    auto file = config::from_json(config::to_pretty_json(*cfg) + "\n");
    FUZZ_REQUIRE(compact && *compact == *cfg);
    FUZZ_REQUIRE(file && *file == *cfg);
    (void)config::debug(*cfg);
    return 0;
}
