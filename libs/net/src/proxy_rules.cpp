// The rules of proxy_connect.hpp that need no connection: URL reading, the proxy choice from the environment and
// NO_PROXY, redaction, and the reading of the proxy's CONNECT answer. The opening itself is in proxy_connect.cpp.
#include "quirn/net/proxy_connect.hpp"

#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/net/web_url.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quirn::proxy_connect {

namespace {

using text::lower_ascii;

// Unicode white space at both ends (ASCII white space only for text that is not UTF-8).
std::string_view trim_unicode(std::string_view s) { return utf8::is_valid(s) ? text::trim(s) : text::trim_ascii(s); }

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return 0;
}

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Whether the first line's status code is 200. `first_line` is valid UTF-8.
bool is_connect_success(std::string_view first_line) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < first_line.size() && parts.size() < 2) {
        const std::size_t at = pos;
        const bool space = utf8::is_whitespace(utf8::next(first_line, pos));
        if (!space && start == std::string_view::npos) start = at;
        if (space && start != std::string_view::npos) {
            parts.push_back(first_line.substr(start, at - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos && parts.size() < 2) parts.push_back(first_line.substr(start));
    if (parts.size() < 2) return false;
    std::string_view code = parts[1];
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    if (code.empty()) return false;
    std::uint16_t value = 0;
    const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    return ec == std::errc() && ptr == code.data() + code.size() && value == 200;
}

}  // namespace

std::uint16_t effective_port(urls::url_view u) {
    if (u.has_port() && !u.port().empty()) return u.port_number();
    return default_port(u.scheme());
}

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

Result<urls::url> parse_absolute_url(std::string_view text) {
    auto parsed = web_url::parse_uri(text);
    if (!parsed) return std::move(parsed).error();
    urls::url u = std::move(*parsed);
    const std::string scheme = lower_ascii(u.scheme());
    u.set_scheme(scheme);
    if (is_web_scheme(scheme)) {
        if (!u.has_authority() || u.encoded_host().empty()) return Error("empty host");
        if (u.host_type() == urls::host_type::name) u.set_encoded_host(lower_ascii(u.encoded_host()));
        if (u.has_port() && (u.port().empty() || u.port_number() == default_port(scheme))) u.remove_port();
        if (u.has_port() && u.port_number() == 0 && u.port() != "0") return Error("invalid port number");
        if (u.encoded_path().empty()) u.set_path_absolute(true);
    }
    return u;
}

bool is_no_proxy_match(std::string_view host_text, std::string_view no_proxy) {
    std::string_view h = trim_unicode(host_text);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const std::string host = lower_ascii(h);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]") return true;

    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        std::size_t comma = no_proxy.find(',', start);
        if (comma == std::string_view::npos) comma = no_proxy.size();
        std::string_view entry = trim_unicode(no_proxy.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (const auto colon = entry.find(':'); colon != std::string_view::npos) entry = entry.substr(0, colon);
        while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        const std::string e = lower_ascii(entry);
        if (host == e) return true;
        if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
            host[host.size() - e.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<urls::url> resolve_proxy_for_url(urls::url_view url) {
    return resolve_proxy_for_url(url, process_environment());
}

std::optional<urls::url> resolve_proxy_for_url(urls::url_view url, const EnvLookup& env) {
    if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
    const std::string host(url.encoded_host());

    std::string no_proxy;
    if (auto v = env("NO_PROXY"); v && utf8::is_valid(*v)) no_proxy = *v;
    else if (auto w = env("no_proxy"); w && utf8::is_valid(*w)) no_proxy = *w;
    if (is_no_proxy_match(host, no_proxy)) return std::nullopt;

    const std::string scheme = lower_ascii(url.scheme());
    static constexpr std::array<const char*, 4> kSecure{"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    static constexpr std::array<const char*, 4> kPlain{"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    const auto& names = (scheme == "https" || scheme == "wss") ? kSecure : kPlain;
    for (const char* name : names) {
        auto raw = env(name);
        if (!raw || !utf8::is_valid(*raw)) continue;
        std::string value(trim_unicode(*raw));
        if (value.empty()) continue;
        if (value.find("://") == std::string::npos) value.insert(0, "http://");
        auto parsed = parse_absolute_url(value);
        if (!parsed) continue;
        if (parsed->scheme() != "http" && parsed->scheme() != "https") continue;
        return std::move(*parsed);
    }
    return std::nullopt;
}

std::string redacted_proxy(urls::url_view proxy) {
    return std::string(proxy.scheme()) + "://" + std::string(proxy.encoded_host()) + ":" +
           std::to_string(effective_port(proxy));
}

namespace {

// The end of the run of "/" and "\" at `pos` (tabs and line breaks among them count with them: browsers drop them),
// and how many slashes it holds.
std::pair<std::size_t, std::size_t> slash_run(std::string_view text, std::size_t pos) {
    std::size_t slashes = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '/' || c == '\\') ++slashes;
        else if (c != '\t' && c != '\r' && c != '\n') break;
    }
    return {pos, slashes};
}

// Where the authority of `text` starts (behind "scheme:" and slashes, behind slashes alone, else at the start, after
// any C0 controls and blanks), and how many slashes come before it.
std::pair<std::size_t, std::size_t> authority_start(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
    const auto scheme_end = text.find_first_of(":/\\?#@", start);
    auto [run_end, slashes] = slash_run(text, start);
    if (scheme_end != std::string_view::npos && scheme_end > start && text[scheme_end] == ':') {
        std::tie(run_end, slashes) = slash_run(text, scheme_end + 1);
    }
    return {slashes > 0 ? run_end : start, slashes};
}

// The authority ends at the first "/", "?" or "#"; what it holds up to its last "@" goes.
std::string without_user_information(std::string_view text) {
    const auto [start, slashes] = authority_start(text);
    std::string out(text.substr(0, start));
    std::string_view rest = text.substr(start);
    for (;;) {
        const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
        if (slashes < 2) {
            out += "./";
            break;
        }
        // What stays may start with slashes that lengthen the run in front of it; a second redaction would find
        // the authority behind them, so it is looked at now, in the same scan. Each turn takes an "@" out.
        const std::size_t run_end = slash_run(rest, 0).first;
        out += rest.substr(0, run_end);
        rest.remove_prefix(run_end);
    }
    out += rest;
    return out;
}

// Everything from the authority's start up to the text's last "@" goes.
std::string without_anything_up_to_the_last_at(std::string_view text) {
    const auto [start, slashes] = authority_start(text);
    std::string out(text.substr(0, start));
    std::string_view rest = text.substr(start);
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
        if (slashes < 2) out += "./";
    }
    out += rest;
    return out;
}

// One pass of redact_url_text. A text that the program cannot read as a URL may hold a password typed with a "/",
// "?" or "#" as it is, which ends the authority early: there everything up to the last "@" goes, unless that makes a
// text that reads as a URI reference unreadable.
std::string redact_once(std::string_view text) {
    if (web_url::parse(text)) return without_user_information(text);
    std::string all = without_anything_up_to_the_last_at(text);
    if (urls::parse_uri_reference(text) && !urls::parse_uri_reference(all)) return without_user_information(text);
    return all;
}

}  // namespace

std::string redact_url_text(std::string_view text) {
    // Without an "@" there is nothing to take out (and no text to read as a URL).
    if (text.find('@') == std::string_view::npos) return std::string(text);
    // A second pass reads the first one's result as the first read the text, and changes nothing, or finds it no URL
    // any more and takes everything up to its last "@"; either way a third would change nothing.
    return redact_once(redact_once(text));
}

Result<void> check_connect_answer(std::string_view head, std::string_view target) {
    const std::string text = utf8::make_valid(head);
    std::string_view first_line(text);
    first_line = first_line.substr(0, first_line.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
    if (!is_connect_success(first_line)) {
        return Error("HTTP proxy rejected CONNECT to " + std::string(target) + ": " + std::string(first_line));
    }
    return ok();
}

}  // namespace quirn::proxy_connect
