// URLs read as browsers read them (the WHATWG URL rules) for the web schemes http, https, ws, wss and ftp, on top of
// Boost.URL, which follows RFC 3986.
#pragma once

#include "quirn/base/error.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::web_url {

// URLs from outside (relay URLs, update downloads) are read as browsers read URLs (the WHATWG URL rules), which
// accept and rewrite more than RFC 3986, the grammar of Boost.URL. browser_form brings a URL of the schemes http,
// https, ws, wss and ftp into the form a browser would write it in, so that Boost.URL then reads what a browser reads:
//   - C0 controls and blanks at both ends are dropped, tabs and line breaks anywhere;
//   - the scheme is lower-cased; any number of "/" and "\" may follow it (also none); "\" separates the path;
//   - the user information ends at the last "@" and is left out when empty; the port may have leading zeros and is
//     left out when it is the scheme's default;
//   - the host is percent-decoded and lower-cased; a host whose last label is a number must be an IPv4 address (also
//     in the shortened, octal and hexadecimal forms) and is written as four decimals;
//   - "." and ".." path segments (also as %2e) are resolved; characters outside a part's set are percent-encoded.
// Where the rules part ways by design, this stays with what Boost.URL can hold: characters that RFC 3986 forbids
// but browsers keep ("[", "]", "^", "|", a "%" without two hex digits) are percent-encoded, IPv6 addresses stay as
// written, and host names beyond ASCII (which need IDNA) are refused. Other schemes only lose the blanks, tabs and
// line breaks.
Result<std::string> browser_form(std::string_view input);

// Boost.URL's reading of a URI (RFC 3986), except for a host that starts with an IPv4 address and goes on
// ("10.0.0.1.nip.io"): RFC 3986 reads it whole as a name, while Boost.URL 1.81 ends the host after the address and
// reads the rest (the port included) as the path. Every reading of a URL in this library goes through here.
Result<boost::urls::url> parse_uri(std::string_view text);

// browser_form, then Boost.URL's reading of an absolute URL with the scheme and host lower-cased, the scheme's default
// port dropped and an empty path of a web scheme written as "/" (proxy_connect::parse_absolute_url).
Result<boost::urls::url> parse(std::string_view input);

// http, https, ws, wss and ftp: the schemes with a host, a default port and the browser rules above.
bool is_special_scheme(std::string_view scheme);
// 443 for https and wss, 21 for ftp, 80 for the others.
std::uint16_t default_port(std::string_view scheme);

// A path with its query and fragment ("path?query#fragment"): the fragment starts at the first "#", the query at the
// first "?" before it.
struct PathParts {
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};
PathParts split_path_query_fragment(std::string_view text);

// Sets an encoded path, written as given after an authority: "/" alone as a bare "/", and a path that starts with "//"
// without the "/." that Boost.URL would put in front of it.
void set_path(boost::urls::url& u, const std::string& path);

}  // namespace quirn::web_url
