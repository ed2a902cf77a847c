// The relay URL comes from the settings file or the command line, the viewer path from the relay. Whatever they
// hold, nothing crashes; the browser form of a URL is stable; the derived WebSocket URL opens as it is written and
// derives itself again; and the supporter URL keeps the relay's host and shows no user information.
//
// Input: strings as FuzzedDataProvider reads them ("\" ends a string, "\\" is a backslash): the relay URL, then the
// viewer path.
#include "quirn/net/proxy_connect.hpp"
#include "quirn/net/web_url.hpp"
#include "quirn/tunnel/tunnel.hpp"
#include "require.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pc = quirn::proxy_connect;

namespace {

void check_browser_form(std::string_view text) {
    auto once = quirn::web_url::browser_form(text);
    if (!once) return;
    auto twice = quirn::web_url::browser_form(*once);
    FUZZ_REQUIRE(twice && *twice == *once);
    auto parsed = quirn::web_url::parse(text);
    if (!parsed) return;
    auto again = quirn::web_url::parse(parsed->buffer());
    FUZZ_REQUIRE(again && again->buffer() == parsed->buffer());
}

void check_viewer_url(std::string_view http_base, std::string_view viewer_path) {
    const std::string joined = quirn::tunnel::join_viewer_url(http_base, viewer_path);
    // The supporter URL starts with the base's scheme and host, without user information.
    const std::string shown = pc::redact_url_text(http_base);
    auto base = quirn::web_url::parse_uri(shown);
    if (!base || !base->has_authority() || base->encoded_host().empty()) return;
    FUZZ_REQUIRE(!base->has_userinfo());
    const std::string origin = std::string(base->scheme()) + "://" + std::string(base->encoded_host_and_port());
    FUZZ_REQUIRE(joined.starts_with(origin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string relay_url = in.ConsumeRandomLengthString();
    const std::string viewer_path = in.ConsumeRemainingBytesAsString();

    check_browser_form(relay_url);
    check_viewer_url(relay_url, viewer_path);

    auto derived = quirn::tunnel::derive_relay_urls(relay_url);
    if (!derived) return 0;
    const auto& [ws, http] = *derived;
    FUZZ_REQUIRE(ws.starts_with("ws://") || ws.starts_with("wss://"));
    FUZZ_REQUIRE(http.starts_with("http://") || http.starts_with("https://"));

    // The connection opens the WebSocket URL as written.
    auto opened = pc::parse_absolute_url(ws);
    FUZZ_REQUIRE(opened.has_value() && opened->buffer() == ws);
    FUZZ_REQUIRE(opened->encoded_path().ends_with("/tunnel"));
    auto again = quirn::tunnel::derive_relay_urls(ws);
    FUZZ_REQUIRE(again && again->first == ws);

    check_viewer_url(http, viewer_path);
    return 0;
}
