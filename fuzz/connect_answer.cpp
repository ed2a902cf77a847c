// The proxy's answer to CONNECT decides whether the tunnel stands. Whatever the proxy sends, nothing crashes, only
// the first line decides, and a refusal names the target and that line as valid UTF-8 on one line.
//
// Input: the bytes the proxy sends; like the connection, the reading stops after the first blank line and gives up
// past kMaxConnectResponseHeader bytes.
#include "quirn/base/utf8.hpp"
#include "quirn/net/proxy_connect.hpp"
#include "require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pc = quirn::proxy_connect;

namespace {

constexpr std::string_view kTarget = "relay.example:443";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > pc::kMaxConnectResponseHeader) return 0;
    const std::string_view head = bytes.substr(0, end + 4);

    const auto answer = pc::check_connect_answer(head, kTarget);
    if (!answer) {
        const std::string message = answer.error().outermost();
        const std::string prefix = "HTTP proxy rejected CONNECT to " + std::string(kTarget) + ": ";
        FUZZ_REQUIRE(message.starts_with(prefix));
        FUZZ_REQUIRE(quirn::utf8::is_valid(message) && message.find('\n') == std::string::npos);
    }

    // Only the first line decides.
    std::string first_line(head.substr(0, head.find('\n')));
    if (first_line.ends_with('\r')) first_line.pop_back();
    const auto alone = pc::check_connect_answer(first_line + "\r\n\r\n", kTarget);
    FUZZ_REQUIRE(alone.has_value() == answer.has_value());
    return 0;
}
