/*
 * Turns what a user typed into a URL the way a browser would, then parses it with Boost.URL.
 * browser_form trims the text and lower-cases the scheme; for the special schemes it also rebuilds
 * the authority (userinfo escaped, host checked, numeric hosts written as dotted IPv4, default
 * port dropped) and the path (dot segments resolved), then escapes query and fragment; parse hands
 * the result to proxy_connect. parse_uri also takes hosts that merely begin like an IPv4 address,
 * and set_path sets a path without the dot segments Boost.URL would put in front.
 */
#include "quirn/net/web_url.hpp"

#include "quirn/base/text.hpp"
#include "quirn/net/proxy_connect.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace quirn::web_url {

namespace {

Result<std::string> text_result(std::string s) {
    // Marks the string explicitly as the value instead of leaving the choice between value and
    // error to Result's constructors.
    return Result<std::string>(boost::system::in_place_value, std::move(s));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called after is_hex has passed, so anything that is neither a digit nor a lower-case letter
// is an upper-case hex letter.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 unreserved characters and sub-delimiters.
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Percent-encodes every byte of `in` that `keep` refuses; "%" followed by two hex digits stays an escape.
template <class Keep>
std::string percent_encode(std::string_view in, Keep keep) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // A well-formed escape is copied as is, so already-encoded text stays unchanged; a lone
        // "%" or one before non-hex becomes "%25", as in "a b%zz" giving "a%20b%25zz".
        if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += c;
        } else if (c != '%' && keep(c)) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

std::string encode_userinfo_part(std::string_view in) {
    // ";" and "=" are escaped here although they are sub-delimiters.
    return percent_encode(in, [](char c) { return is_unreserved(c) || (is_sub_delim(c) && c != ';' && c != '='); });
}

std::string encode_path_segment(std::string_view in) {
    return percent_encode(in, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; });
}

std::string encode_query(std::string_view in) {
    return percent_encode(in, [](char c) {
        // The single quote is escaped in queries; this is the only difference from
        // encode_fragment.
        return c != '\'' && (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?');
    });
}

std::string encode_fragment(std::string_view in) {
    return percent_encode(in, [](char c) {
        return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    });
}

// Malformed escapes such as "%g1" or a "%4" at the end stay as written.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x); nullopt when it is none.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        unsigned digit = 0;
        if (base == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
        else if (base == 8 && c >= '0' && c <= '7') digit = static_cast<unsigned>(c - '0');
        else if (base == 10 && is_digit(c)) digit = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
    }
    return value;
}

// Keeps empty labels but drops one empty trailing label, so "1.2.3.4." gives four labels and "a.."
// gives "a" and ""; an empty host yields one empty label.
std::vector<std::string_view> split_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    return labels;
}

// Whether the host's last label is a number, which makes the host an IPv4 address or invalid.
bool ends_in_number(std::string_view host) {
    const auto labels = split_labels(host);
    // split_labels always returns at least one label, so back() is valid.
    const std::string_view last = labels.back();
    // For example "example.123" counts and goes to ipv4_host, where it fails because "example" is
    // no number.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), is_hex);
}

Result<std::string> ipv4_host(std::string_view host) {
    const auto labels = split_labels(host);
    if (labels.size() > 4) return Error("invalid ipv4 address");
    std::vector<std::uint64_t> numbers;
    for (const auto label : labels) {
        auto n = ipv4_number(label);
        if (!n) return Error("invalid ipv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Error("invalid ipv4 address");
    }
    const std::size_t rest = 5 - numbers.size();  // bytes the last number covers
    if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return Error("invalid ipv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return text_result(std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
                       std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF));
}

// Bracketed IPv6 passes through for Boost.URL to check; any other host is percent-decoded before
// the checks, so "%2F" is refused like "/", then lower-cased, e.g. "Ex%41mple.com" becomes
// "example.com", and turned into dotted IPv4 when it ends in a number.
Result<std::string> browser_host(std::string_view raw) {
    if (raw.empty()) return Error("empty host");
    if (raw.front() == '[') return text_result(std::string(raw));  // IPv6: Boost.URL checks it
    const std::string decoded = percent_decode(raw);
    for (const char ch : decoded) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return Error("host names beyond ASCII are not supported");
        if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
            return Error("invalid host");
        }
    }
    std::string host = text::lower_ascii(decoded);
    if (ends_in_number(host)) return ipv4_host(host);
    return text_result(std::move(host));
}

// The path of a special URL with its dot segments resolved and every segment encoded; `raw` uses "/" only.
std::string browser_path(std::string_view raw) {
    auto is_dot = [](std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); };
    auto is_dot_dot = [](std::string_view s) {
        return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
               text::iequals_ascii(s, "%2e%2e");
    };
    if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = raw.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = raw.substr(start, last ? std::string_view::npos : slash - start);
        if (is_dot_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode_path_segment(segment));
        }
        if (last) break;
        start = slash + 1;
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path.empty() ? "/" : path;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 80;
}

Result<std::string> browser_form(std::string_view input) {
    // Blanks and C0 controls at both ends; tabs and line breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    // Text that does not start with a letter followed by letters, digits, "+", "-" or "." up to a
    // colon goes back as cleaned so far.
    const auto colon = text.find(':');
    // Without a scheme Boost.URL refuses the text as a browser does.
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return text_result(std::move(text));
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        const bool scheme_char = is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        if (!scheme_char) return text_result(std::move(text));
    }
    const std::string scheme = text::lower_ascii(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);
    // Other schemes only get the scheme lower-cased; the rest stays as typed.
    if (!is_special_scheme(scheme)) return text_result(scheme + ":" + std::string(rest));

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string userinfo;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto split = info.find(':');
        const std::string user = encode_userinfo_part(info.substr(0, split));
        const std::string password =
            split == std::string_view::npos ? std::string() : encode_userinfo_part(info.substr(split + 1));
        if (!user.empty() || !password.empty()) userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    }

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // For a bracketed IPv6 host the port colon is looked for only after the closing bracket, so
    // the address's own colons are not taken for it.
    const auto port_colon = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
    if (port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    auto host = browser_host(host_text);
    if (!host) return std::move(host).error();
    std::string port;
    if (port_text && !port_text->empty()) {
        if (port_text->find_first_not_of("0123456789") != std::string_view::npos) return Error("invalid port");
        std::uint32_t value = 0;
        for (const char c : *port_text) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return Error("invalid port");
        }
        if (value != default_port(scheme)) port = ":" + std::to_string(value);
    }

    const PathParts parts = split_path_query_fragment(rest);
    std::string path(parts.path);
    // Backslashes in the path of a special URL act as slashes.
    std::replace(path.begin(), path.end(), '\\', '/');

    std::string out = scheme + "://" + userinfo + *host + port + browser_path(path);
    if (parts.query) out += "?" + encode_query(*parts.query);
    if (parts.fragment) out += "#" + encode_fragment(*parts.fragment);
    return text_result(std::move(out));
}

Result<boost::urls::url> parse_uri(std::string_view text) {
    namespace urls = boost::urls;
    auto parsed = urls::parse_uri(text);
    if (!parsed) return Error(parsed.error().message());
    const std::string_view path = parsed->encoded_path();
    // After an authority the path is empty or starts with "/": otherwise Boost.URL took too little for the host.
    if (!parsed->has_authority() || path.empty() || path.front() == '/') return urls::url(*parsed);
    if (parsed->host_type() != urls::host_type::ipv4 || parsed->has_port()) return Error("invalid authority");
    // rest runs from the path's first slash to its end, or is empty when there is none; the part
    // before it belongs to the authority.
    const std::string_view rest = path.substr(std::min(path.find('/'), path.size()));
    const std::string host_and_port =
        std::string(parsed->encoded_host()) + std::string(path.substr(0, path.size() - rest.size()));
    // The URL again with a stand-in host, whose name and port are then set as the text gives them.
    std::string written = std::string(parsed->scheme()) + "://";
    if (parsed->has_userinfo()) written += std::string(parsed->encoded_userinfo()) + "@";
    written += "h";
    written += rest;
    if (parsed->has_query()) written += "?" + std::string(parsed->encoded_query());
    if (parsed->has_fragment()) written += "#" + std::string(parsed->encoded_fragment());
    auto again = urls::parse_uri(written);
    if (!again) return Error(again.error().message());
    urls::url u(*again);
    const auto colon = host_and_port.find(':');
    // Boost.URL's setters throw on text they refuse, which becomes an invalid authority.
    try {
        u.set_encoded_host(host_and_port.substr(0, colon));
        if (colon != std::string::npos) u.set_port(host_and_port.substr(colon + 1));
    } catch (const std::exception&) {
        return Error("invalid authority");
    }
    // Only a registered name is accepted, so the rebuilt host cannot turn into an IP address after
    // all.
    if (u.host_type() != urls::host_type::name) return Error("invalid authority");
    return u;
}

// The fragment is cut off first, so a "?" inside it stays there: "/a?b#c?d" gives path "/a", query
// "b" and fragment "c?d".
PathParts split_path_query_fragment(std::string_view text) {
    PathParts parts;
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const auto q = text.find('?'); q != std::string_view::npos) {
        parts.query = text.substr(q + 1);
        text = text.substr(0, q);
    }
    parts.path = text;
    return parts;
}

// An error from browser_form is passed on unchanged; otherwise proxy_connect decides on the
// cleaned text.
Result<boost::urls::url> parse(std::string_view input) {
    auto browser = browser_form(input);
    if (!browser) return std::move(browser).error();
    return proxy_connect::parse_absolute_url(*browser);
}

void set_path(boost::urls::url& u, const std::string& path) {
    if (path == "/") {
        // Boost.URL 1.81 writes "/./" for a plain "/" after an authority.
        u.set_encoded_path("");
        u.set_path_absolute(true);
        return;
    }
    // The new path is spliced between the URL's text before the path and its query and fragment,
    // which stay as written; if that text does not parse, the setter below is used as for any
    // other path.
    if (u.has_authority() && path.starts_with("//")) {
        // Boost.URL 1.81 also puts "/." in front of a path that starts with "//", which an authority does not
        // need: the URL is written anew with the path as given.
        const std::string_view text = u.buffer();
        // tail counts the query and fragment with their "?" and "#" marks, so "?a=1#f" gives 6.
        const std::size_t tail = (u.has_query() ? u.encoded_query().size() + 1 : 0) +
                                 (u.has_fragment() ? u.encoded_fragment().size() + 1 : 0);
        const std::size_t path_start = text.size() - tail - u.encoded_path().size();
        const std::string written =
            std::string(text.substr(0, path_start)) + path + std::string(text.substr(text.size() - tail));
        if (auto rewritten = parse_uri(written)) {
            u = *rewritten;
            return;
        }
    }
    u.set_encoded_path(path);
}

}  // namespace quirn::web_url
