#include "quirn/net/proxy_connect.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quirn::proxy_connect {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

std::optional<std::string> choose(const std::string& url, const Env& env) {
    auto parsed = parse_absolute_url(url);
    EXPECT_TRUE(parsed) << url;
    auto proxy = resolve_proxy_for_url(*parsed, lookup(env));
    if (!proxy) return std::nullopt;
    return std::string(proxy->buffer());
}

struct ChoiceCase {
    const char* name;
    std::string url;
    Env env;
    std::optional<std::string> expected;

    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoice, FromEnvironment) { EXPECT_EQ(choose(GetParam().url, GetParam().env), GetParam().expected); }

const std::string kWss = "wss://relay.example.com/tunnel";
const std::string kWs = "ws://relay.example.com/tunnel";

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyChoice,
    ::testing::Values(
        ChoiceCase{"NothingSet", kWss, {}, std::nullopt},
        ChoiceCase{"HttpsProxyForWss", kWss, {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128/"},
        ChoiceCase{"HttpsProxyIgnoredForWs", kWs, {{"HTTPS_PROXY", "http://p:3128"}}, std::nullopt},
        ChoiceCase{"HttpProxyDecidesForWs", kWs, {{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}},
                   "http://b:2/"},
        ChoiceCase{"HttpProxyIgnoredForWss", kWss, {{"HTTP_PROXY", "http://b:2"}}, std::nullopt},
        ChoiceCase{"UpperCaseFirst", kWss, {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
                   "http://upper:1/"},
        ChoiceCase{"BlankUpperCaseSkipped", kWss, {{"HTTPS_PROXY", "   "}, {"https_proxy", "http://lower:2"}},
                   "http://lower:2/"},
        ChoiceCase{"AllProxyLast", kWss, {{"ALL_PROXY", "http://all:3"}, {"all_proxy", "http://all2:4"}},
                   "http://all:3/"},
        ChoiceCase{"LowerAllProxy", kWs, {{"all_proxy", "http://all2:4"}}, "http://all2:4/"},
        ChoiceCase{"HostAndPortGetHttp", kWss, {{"HTTPS_PROXY", "proxy.local:8080"}}, "http://proxy.local:8080/"},
        ChoiceCase{"ValueTrimmed", kWss, {{"HTTPS_PROXY", "  http://p:9 \n"}}, "http://p:9/"},
        ChoiceCase{"Socks5SkippedNextTried", kWss, {{"HTTPS_PROXY", "socks5://s:1080"}, {"ALL_PROXY", "http://a:1"}},
                   "http://a:1/"},
        ChoiceCase{"HttpsSchemeProxyKept", kWss, {{"HTTPS_PROXY", "https://p"}}, "https://p/"},
        ChoiceCase{"UnparsableSkipped", kWss, {{"HTTPS_PROXY", "http://[bad"}, {"https_proxy", "http://ok:1"}},
                   "http://ok:1/"},
        ChoiceCase{"InvalidUtf8Skipped", kWss, {{"HTTPS_PROXY", "http://\xff:1"}, {"https_proxy", "http://ok:1"}},
                   "http://ok:1/"},
        ChoiceCase{"CredentialsKept", kWss, {{"HTTPS_PROXY", "http://u%40x:p%3A@p:3128"}},
                   "http://u%40x:p%3A@p:3128/"},
        ChoiceCase{"NoProxyExcludes", kWss, {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
                   std::nullopt},
        ChoiceCase{"EmptyUpperNoProxyWins", kWss,
                   {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "relay.example.com"}},
                   "http://p:1/"},
        ChoiceCase{"LowerNoProxyUsedWhenUpperUnset", kWss,
                   {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "relay.example.com"}}, std::nullopt},
        ChoiceCase{"NoProxyStar", kWss, {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, std::nullopt},
        ChoiceCase{"LocalhostNeverProxied", "wss://localhost:9/tunnel", {{"HTTPS_PROXY", "http://p:1"}},
                   std::nullopt},
        ChoiceCase{"LoopbackV4NeverProxied", "ws://127.0.0.1:9/tunnel", {{"HTTP_PROXY", "http://p:1"}},
                   std::nullopt},
        ChoiceCase{"LoopbackV6NeverProxied", "ws://[::1]:9/tunnel", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
        ChoiceCase{"UpperCaseProxySchemeAccepted", kWss, {{"HTTPS_PROXY", "HTTP://P:1"}}, "http://p:1/"},
        // Host names that start with an IPv4 address are names, as a whole (port included).
        ChoiceCase{"ProxyNameStartingWithAnAddress", kWss, {{"HTTPS_PROXY", "http://10.0.0.1.nip.io:3128"}},
                   "http://10.0.0.1.nip.io:3128/"},
        ChoiceCase{"TargetNameStartingWithAnAddressExcluded", "wss://10.0.0.1.nip.io/tunnel",
                   {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "nip.io"}}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

struct NoProxyCase {
    const char* name;
    std::string host;
    std::string list;
    bool match;

    friend void PrintTo(const NoProxyCase& c, std::ostream* os) { *os << c.name; }
};

class NoProxyRules : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyRules, Match) {
    EXPECT_EQ(is_no_proxy_match(GetParam().host, GetParam().list), GetParam().match)
        << GetParam().host << " / " << GetParam().list;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyRules,
    ::testing::Values(NoProxyCase{"EmptyList", "relay.example.com", "", false},
                      NoProxyCase{"Exact", "example.com", "example.com", true},
                      NoProxyCase{"Subdomain", "relay.example.com", "example.com", true},
                      NoProxyCase{"LeadingDot", "relay.example.com", ".example.com", true},
                      NoProxyCase{"LeadingDotMatchesDomainItself", "example.com", "..example.com", true},
                      NoProxyCase{"CaseInsensitive", "Relay.Example.COM", "EXAMPLE.com", true},
                      NoProxyCase{"PortIgnored", "relay.example.com", "example.com:8443", true},
                      NoProxyCase{"LabelTailOnly", "badexample.com", "example.com", false},
                      NoProxyCase{"SecondEntryWithBlanks", "relay.example.com", "foo.org , example.com ,", true},
                      NoProxyCase{"EmptyEntriesSkipped", "relay.example.com", ",, ,", false},
                      NoProxyCase{"Star", "anything.org", "foo, *", true},
                      NoProxyCase{"HostTrailingDot", "relay.example.com.", "example.com", true},
                      NoProxyCase{"HostWhiteSpace", " relay.example.com ", "example.com", true},
                      NoProxyCase{"Localhost", "LOCALHOST.", "", true},
                      NoProxyCase{"LoopbackV4", "127.0.0.1", "", true},
                      NoProxyCase{"LoopbackV6Bare", "::1", "", true},
                      NoProxyCase{"LoopbackV6Brackets", "[::1]", "", true},
                      NoProxyCase{"OtherLoopbackNotSpecial", "127.0.0.2", "", false},
                      NoProxyCase{"Ipv6EntryCutAtColon", "[2001:db8::1]", "2001:db8::1", false},
                      NoProxyCase{"Ipv4Entry", "10.1.2.3", "10.1.2.3", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RedactedProxy, SchemeHostPortOnly) {
    auto p = parse_absolute_url("http://user:secret@proxy.example:3128/path?q=1");
    ASSERT_TRUE(p);
    EXPECT_EQ(redacted_proxy(*p), "http://proxy.example:3128");
    auto d = parse_absolute_url("https://u@proxy.example");
    ASSERT_TRUE(d);
    EXPECT_EQ(redacted_proxy(*d), "https://proxy.example:443");
    auto h = parse_absolute_url("http://proxy.example");
    ASSERT_TRUE(h);
    EXPECT_EQ(redacted_proxy(*h), "http://proxy.example:80");
}

TEST(RedactUrlText, DropsUserInformation) {
    EXPECT_EQ(redact_url_text("wss://user:pw@relay.example:8443/tunnel?x=1"), "wss://relay.example:8443/tunnel?x=1");
    EXPECT_EQ(redact_url_text("wss://relay.example/tunnel"), "wss://relay.example/tunnel");
    // Text that is no URL at all still loses what looks like credentials.
    EXPECT_EQ(redact_url_text("wss://us er:p w@re lay/x"), "wss://re lay/x");
    EXPECT_EQ(redact_url_text("not a url"), "not a url");
}

// The user information ends at the last "@" of the authority, as browsers read it: nothing of a password with an
// "@" in it stays, whether the text parses or not.
TEST(RedactUrlText, UserInformationEndsAtTheLastAt) {
    EXPECT_EQ(redact_url_text("https://user:p@ss@relay.example/x@y"), "https://relay.example/x@y");
    EXPECT_EQ(redact_url_text("https://user:p@ss@relay.example:99999/"), "https://relay.example:99999/");
    // No URL (a scheme-relative text whose user information holds an "@"): everything up to the last "@" goes.
    EXPECT_EQ(redact_url_text("//user:p@ss@relay.example/?q@r"), "//r");
    EXPECT_EQ(redact_url_text("ws://re@@@"), "ws://");
    EXPECT_EQ(redact_url_text("https://user:p@ss@relay.example/%zz"), "https://relay.example/%zz");
}

// One rule for every text, URL or not: nothing of the authority up to its last "@" shows (in a text that is no URL,
// nothing up to the text's last "@"), redacting the result again changes nothing, and a URI reference stays one,
// without user information.
TEST(RedactUrlText, AnyText) {
    const std::string ff(7, '\xff');
    struct Row {
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // Scheme-relative, with bytes that are no UTF-8 and a second "://" behind: no URL, so up to the last "@".
        {"//Re@lay.Examplco.Ex://S" + ff + "e@laher", "//laher"},
        {"//user:secret@relay.example:443/x y", "//relay.example:443/x y"},
        // curl's proxy form without a scheme; "./" keeps what stays a path.
        {"user:secret@relay.example:8080 ", "./relay.example:8080 "},
        {"user:secret@10.0.0.1:8080", "./10.0.0.1:8080"},
        {"https:user:secret@relay.example/x", "./relay.example/x"},
        {"https:@@@@@)ttps://Reay.", "./)ttps://Reay."},
        {"mailto:a@b", "./b"},
        {"a@//x@y", "./y"},
        // One slash: what stays does not join it to two.
        {"/user:secret@relay.example/x", "/./relay.example/x"},
        {"https:/a@/b@c", "https:/./c"},
        // A valid URL with an "@" in the password.
        {"wss://user:p%40ss@relay.example/tunnel", "wss://relay.example/tunnel"},
        {"https://user:secret@relay.example/a b", "https://relay.example/a b"},
        {" \t\x01https://user:secret@relay.example/", " \t\x01https://relay.example/"},
        {"https:/\t/user:secret@relay.example", "https:/\t/relay.example"},
        {"https:\\\\user:secret@relay.example/", "https:\\\\relay.example/"},
        // No URL as the program reads one: everything up to the last "@" goes.
        {"https://user:secret@\\relay.example/x", "https://\\relay.example/x"},
        {"//a@/\\b@/c@d?e@f", "//f"},
        {"https://a@/b:secret@relay.example/x", "https://relay.example/x"},
        {"//a@//b@c/d@e", "//e"},
        // A URL whose user information is followed by slashes: they lengthen the run, and the authority behind them
        // goes too.
        {"foo://a@//b@c/d@e", "foo:////c/d@e"},
        // A password typed with "/", "?" or "#" as it is ends the authority early: no URL, up to the last "@" goes.
        {"https://user:pa/ss@relay.example/", "https://relay.example/"},
        {"https://user:pa#ss@relay.example", "https://relay.example"},
        {"https://user:pa?ss@relay.example/x", "https://relay.example/x"},
        {"wss://user:p w/d@relay.example/tunnel", "wss://relay.example/tunnel"},
        {"foo:a@b/c@d e", "./d e"},
        // A URL behind other text.
        {"@https://u:pw@h", "./h"},
        {"a@b https://u:secret@host/", "./host/"},
        {"wss://relay.example/tunnel?x=1#a@b", "wss://relay.example/tunnel?x=1#a@b"},
        {"relay.example:8080", "relay.example:8080"},
        {"not a url", "not a url"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.text));
        const std::string once = redact_url_text(row.text);
        EXPECT_EQ(once, row.expected);
        EXPECT_EQ(redact_url_text(once), once);
        if (urls::parse_uri_reference(row.text)) {
            auto parsed = urls::parse_uri_reference(once);
            ASSERT_TRUE(parsed);
            EXPECT_FALSE(parsed->has_userinfo());
        }
    }
}

TEST(ParseAbsoluteUrl, NormalisesLikeBrowsers) {
    auto u = parse_absolute_url("HTTPS://Relay.Example.COM:443");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->buffer(), "https://relay.example.com/");
    auto w = parse_absolute_url("ws://h:80/a?b#c");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->buffer(), "ws://h/a?b#c");
    auto k = parse_absolute_url("wss://h:8443");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->buffer(), "wss://h:8443/");
    EXPECT_FALSE(parse_absolute_url("relay.example.com"));
    EXPECT_FALSE(parse_absolute_url("https://"));
    EXPECT_FALSE(parse_absolute_url(""));
}

// A host that starts with an IPv4 address and goes on is one name: nothing of it moves into the path.
TEST(ParseAbsoluteUrl, HostNameStartingWithAnAddress) {
    auto n = parse_absolute_url("https://u:p@10.0.0.1.Nip.io:8443//p?q#f");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->host_type(), urls::host_type::name);
    EXPECT_EQ(n->encoded_host(), "10.0.0.1.nip.io");
    EXPECT_EQ(n->port(), "8443");
    EXPECT_EQ(n->encoded_path(), "//p");
    EXPECT_EQ(n->buffer(), "https://u:p@10.0.0.1.nip.io:8443//p?q#f");
    auto bare = parse_absolute_url("ws://1.2.3.4x");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->buffer(), "ws://1.2.3.4x/");
    auto address = parse_absolute_url("http://10.0.0.1:8080/x");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host_type(), urls::host_type::ipv4);
    EXPECT_EQ(address->buffer(), "http://10.0.0.1:8080/x");
    EXPECT_FALSE(parse_absolute_url("http://10.0.0.1:80x/"));
}

}  // namespace
}  // namespace quirn::proxy_connect
