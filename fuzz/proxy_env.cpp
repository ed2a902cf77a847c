// The proxy choice reads the environment, which anyone starting the program sets. Whatever it holds, nothing
// crashes, a chosen proxy is an http or https URL with a host for a target that NO_PROXY does not exclude, and the
// texts for logs carry no user information.
//
// Input: strings as FuzzedDataProvider reads them ("\" ends a string, "\\" is a backslash): the target URL, then the
// values of NO_PROXY, no_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY and all_proxy; the last
// bytes say which of the variables are set.
#include "quirn/base/utf8.hpp"
#include "quirn/net/proxy_connect.hpp"
#include "quirn/net/web_url.hpp"
#include "require.hpp"

#include <boost/url/parse.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pc = quirn::proxy_connect;
namespace urls = boost::urls;

namespace {

constexpr std::array<const char*, 8> kNames = {"NO_PROXY",   "no_proxy",   "HTTPS_PROXY", "https_proxy",
                                               "HTTP_PROXY", "http_proxy", "ALL_PROXY",   "all_proxy"};

// The text for logs never shows user information, and redacting it again changes nothing.
void check_redaction(std::string_view text) {
    const std::string once = pc::redact_url_text(text);
    FUZZ_REQUIRE(pc::redact_url_text(once) == once);
    if (urls::parse_uri_reference(text)) {
        auto parsed = urls::parse_uri_reference(once);
        FUZZ_REQUIRE(parsed && !parsed->has_userinfo());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string target_text = in.ConsumeRandomLengthString();
    std::map<std::string, std::string> env;
    for (const char* name : kNames) env[name] = in.ConsumeRandomLengthString();
    const auto set = in.ConsumeIntegral<std::uint8_t>();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if ((set & (1u << i)) == 0) env.erase(kNames[i]);
    }
    const pc::EnvLookup lookup = [&env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };

    check_redaction(target_text);
    for (const auto& [name, value] : env) {
        check_redaction(value);
        (void)pc::is_no_proxy_match(target_text, value);
    }

    auto target = quirn::web_url::parse(target_text);
    if (!target) target = pc::parse_absolute_url(target_text);
    if (!target) return 0;
    const auto proxy = pc::resolve_proxy_for_url(*target, lookup);
    if (!proxy) return 0;

    FUZZ_REQUIRE(proxy->scheme() == "http" || proxy->scheme() == "https");
    FUZZ_REQUIRE(proxy->has_authority() && !proxy->encoded_host().empty());
    FUZZ_REQUIRE(pc::effective_port(*proxy) != 0 || proxy->port() == "0");
    const std::string shown = pc::redacted_proxy(*proxy);
    FUZZ_REQUIRE(shown.find('@') == std::string::npos);
    FUZZ_REQUIRE(shown == std::string(proxy->scheme()) + "://" + std::string(proxy->encoded_host()) + ":" +
                         std::to_string(pc::effective_port(*proxy)));

    // A proxy is only chosen for a target that the exclusion list in force does not name.
    std::string in_force;
    if (env.contains("NO_PROXY") && quirn::utf8::is_valid(env["NO_PROXY"])) in_force = env["NO_PROXY"];
    else if (env.contains("no_proxy") && quirn::utf8::is_valid(env["no_proxy"])) in_force = env["no_proxy"];
    FUZZ_REQUIRE(!pc::is_no_proxy_match(target->encoded_host(), in_force));
    return 0;
}
