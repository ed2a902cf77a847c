/*
 * Table-driven tests for two steps: turning a relay URL into an HTTP base plus a manifest URL, and
 * checking that a download URL from the manifest stays on the relay's origin. Each table row is a
 * plain struct fed to a parameterised fixture. The `refused` helpers build failing rows: they set
 * `ok` to false and put the expected outermost error message where a URL would go. `PrintTo` and
 * the name lambda both use the row's name, so gtest labels and failure output show the case name
 * instead of a dump of the struct.
 */
#include "quirn/updater/update_urls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quirn::updater {
namespace {

// One row of the relay table; `base` and `manifest` are compared as whole strings, so every
// expected URL must be written fully serialised, trailing slash included.
struct RelayCase {
    const char* name;
    std::string relay;
    std::string base;      // serialised base, or the outermost message when `ok` is false
    std::string manifest;  // the manifest request URL
    // Defaults to true so success rows can leave it out; only `refused` sets it to false.
    bool ok = true;
    // gtest calls this to print a parameter; printing only the name keeps failure messages short.
    friend void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }
};

// The message goes into the `base` slot and `manifest` stays empty, because the test returns
// before it looks at the manifest.
RelayCase refused(const char* name, std::string relay, std::string message) {
    return RelayCase{name, std::move(relay), std::move(message), "", false};
}

class RelayBase : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayBase, GivesTheHttpBaseAndTheManifestUrl) {
    const auto& c = GetParam();
    auto base = normalize_relay_http_base(c.relay);
    if (!c.ok) {
        // The streamed expression is evaluated only when the assertion fails, and that is exactly
        // when `base` holds a value, so `buffer()` is reached only then.
        ASSERT_FALSE(base) << base->buffer();
        EXPECT_EQ(base.error().outermost(), c.base);
        return;
    }
    // Likewise, `error().full()` is evaluated only when `base` holds an error.
    ASSERT_TRUE(base) << base.error().full();
    EXPECT_EQ(base->buffer(), c.base);
    // The manifest URL is built from the normalised base, not from the raw relay text.
    auto manifest = manifest_url(*base);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(*manifest, c.manifest);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayBase,
    ::testing::Values(
        RelayCase{"WssTunnel", "wss://relay.example.com/tunnel", "https://relay.example.com/",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"WssTunnelTrailingSlash", "wss://relay.example.com/tunnel/", "https://relay.example.com/",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"TrailingSlashesAndBlanks", " \u00a0wss://relay.example.com/tunnel///\n", "https://relay.example.com/",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"WsPort8080", "ws://relay.example.com:8080/tunnel", "http://relay.example.com:8080/",
                  "http://relay.example.com:8080/api/client/update"},
        RelayCase{"WsExplicitPort80", "ws://relay.example.com:80/tunnel", "http://relay.example.com/",
                  "http://relay.example.com/api/client/update"},
        RelayCase{"WssExplicitPort443", "wss://relay.example.com:443", "https://relay.example.com/",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"WssPort80Kept", "wss://relay.example.com:80", "https://relay.example.com:80/",
                  "https://relay.example.com:80/api/client/update"},
        RelayCase{"SubPathAndQuery", "wss://relay.example.com/sub/tunnel?q=1", "https://relay.example.com/sub?q=1",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"RepeatedTunnel", "wss://relay.example.com/a/tunnel/tunnel", "https://relay.example.com/a",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"OnlyTunnels", "https://relay.example.com/tunnel/tunnel", "https://relay.example.com/",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"TunnelInsideNameStays", "wss://relay.example.com/mytunnel", "https://relay.example.com/mytunnel",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"TunnelNotAtTheEndStays", "wss://relay.example.com/tunnel/x", "https://relay.example.com/tunnel/x",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"HttpsStays", "https://relay.example.com", "https://relay.example.com/",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"UpperCaseSchemeAndHost", "WSS://Relay.EXAMPLE.com/Tunnel", "https://relay.example.com/Tunnel",
                  "https://relay.example.com/api/client/update"},
        RelayCase{"CredentialsAndFragmentKept", "wss://u:p@relay.example.com/tunnel#f", "https://u:p@relay.example.com/#f",
                  "https://u:p@relay.example.com/api/client/update"},
        RelayCase{"IpAddressAndPort", "ws://127.0.0.1:9000", "http://127.0.0.1:9000/",
                  "http://127.0.0.1:9000/api/client/update"},
        refused("BareHostName", "relay.example.com", "Ungültige Relay-URL"),
        refused("Empty", "   ", "Ungültige Relay-URL"),
        refused("NoHost", "wss://", "Ungültige Relay-URL"),
        refused("BadPort", "wss://relay.example.com:99999", "Ungültige Relay-URL"),
        refused("Ftp", "ftp://relay.example.com/tunnel", "Nicht unterstütztes Relay-Protokoll: ftp"),
        refused("HostWithPortIsAScheme", "localhost:8080", "Nicht unterstütztes Relay-Protokoll: localhost"),
        refused("UpperCaseOtherScheme", "FILE:///tmp/x", "Nicht unterstütztes Relay-Protokoll: file")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// For a bare host name the error chain is expected to have exactly two levels: the outer message
// from the table wraps a non-empty parser message at the root.
TEST(RelayBase, ParserMessageStaysUnderTheGermanOne) {
    auto base = normalize_relay_http_base("relay.example.com");
    ASSERT_FALSE(base);
    ASSERT_EQ(base.error().depth(), 2u) << base.error().full();
    EXPECT_FALSE(base.error().root().empty());
}

// One row of the download table; `relay` is normalised first, so a bad relay makes the row fail
// before the URL is checked.
struct DownloadCase {
    const char* name;
    std::string relay;
    std::string url;
    std::string expected;  // the URL, or the outermost message when `ok` is false
    bool ok = true;
    friend void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }
};

constexpr const char* kRelay = "wss://relay.example.com/tunnel";
// Expected when the URL parses but its scheme, host or port differs from the relay base after
// normalisation.
constexpr const char* kForeign = "Download-URL im Manifest verweist auf einen fremden Host";
// Expected when the text is neither an absolute URL nor a root-relative path that can be parsed.
constexpr const char* kInvalid = "Ungültige Download-URL im Update-Manifest";

// `relay` comes last with a default, so most refusals only need a name, a URL and a message.
DownloadCase refused_download(const char* name, std::string url, std::string message, std::string relay = kRelay) {
    return DownloadCase{name, std::move(relay), std::move(url), std::move(message), false};
}

class DownloadUrl : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadUrl, StaysOnTheRelaysOrigin) {
    const auto& c = GetParam();
    auto url = resolve_download_url(c.relay, c.url);
    if (!c.ok) {
        // `*url` is evaluated only when the assertion fails, which is when `url` holds a value.
        ASSERT_FALSE(url) << *url;
        EXPECT_EQ(url.error().outermost(), c.expected);
        return;
    }
    ASSERT_TRUE(url) << url.error().full();
    EXPECT_EQ(*url, c.expected);
}

// A root-relative path replaces the base's path and query but keeps its scheme, credentials, host
// and port. Dot segments are resolved and other characters are percent-encoded.
// "/\\evil.example/x.zip" must stay on the relay host, as path "//evil.example/x.zip". Absolute
// URLs are accepted only when their origin equals the base once case and default ports are
// normalised, so "wss" does not count as "https". Scheme-relative "//host" and bare relative paths
// are refused as invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadUrl,
    ::testing::Values(
        DownloadCase{"PathJoinedToBase", kRelay, "/dl/x.zip", "https://relay.example.com/dl/x.zip"},
        DownloadCase{"PathReplacesBasePathAndQuery", "ws://relay.example.com:8080/sub/tunnel?q=1", "/dl/x.zip?sig=2",
                     "http://relay.example.com:8080/dl/x.zip?sig=2"},
        DownloadCase{"PathKeepsBaseCredentials", "wss://u:p@relay.example.com", "/dl/x.zip",
                     "https://u:p@relay.example.com/dl/x.zip"},
        DownloadCase{"RootPath", kRelay, "/", "https://relay.example.com/"},
        DownloadCase{"PathWithBlanksAround", kRelay, "  /dl/x.zip\n", "https://relay.example.com/dl/x.zip"},
        DownloadCase{"PathDotSegmentsResolved", kRelay, "/a/../dl/./x.zip", "https://relay.example.com/dl/x.zip"},
        DownloadCase{"PathCharactersEncoded", kRelay, "/dl/a b\xc3\xa4.zip", "https://relay.example.com/dl/a%20b%C3%A4.zip"},
        DownloadCase{"BackslashAfterSlashStaysOnRelayHost", kRelay, "/\\evil.example/x.zip",
                     "https://relay.example.com//evil.example/x.zip"},
        DownloadCase{"AbsoluteSameOrigin", kRelay, "https://relay.example.com/dl/x.zip",
                     "https://relay.example.com/dl/x.zip"},
        DownloadCase{"OtherCaseHostAndDefaultPortNormalised", kRelay, "HTTPS://RELAY.Example.COM:443/dl/x.zip",
                     "https://relay.example.com/dl/x.zip"},
        DownloadCase{"HttpBaseDefaultPort", "ws://relay.example.com", "http://relay.example.com:80/x.zip",
                     "http://relay.example.com/x.zip"},
        DownloadCase{"ExplicitNonDefaultPortMatches", "ws://relay.example.com:8080", "http://relay.example.com:8080/x",
                     "http://relay.example.com:8080/x"},
        refused_download("HttpAgainstHttpsBase", "http://relay.example.com/dl/x.zip", kForeign),
        refused_download("OtherHost", "https://cdn.example.com/dl/x.zip", kForeign),
        refused_download("SubdomainIsOtherHost", "https://dl.relay.example.com/x.zip", kForeign),
        refused_download("OtherPort", "https://relay.example.com:8443/dl/x.zip", kForeign),
        refused_download("DefaultPortAgainstExplicitPort", "http://relay.example.com/x", kForeign,
                         "ws://relay.example.com:8080"),
        refused_download("OpaqueOrigin", "data:text/plain,x", kForeign),
        refused_download("WssIsNotHttps", "wss://relay.example.com/x.zip", kForeign),
        refused_download("SchemeRelative", "//relay.example.com/dl/x.zip", kInvalid),
        refused_download("RelativePath", "dl/x.zip", kInvalid),
        refused_download("Empty", "", kInvalid),
        refused_download("OnlyBlanks", " \t ", kInvalid),
        refused_download("Unparsable", "https://relay.example.com:99999/x", kInvalid),
        refused_download("BadRelay", "/dl/x.zip", "Ungültige Relay-URL", "relay.example.com")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quirn::updater
