// Where update traffic goes: the relay's HTTP(S) base, the manifest's address on it and the package addresses a
// manifest may name. URLs are read as browsers read them (quirn/net/web_url.hpp).
#pragma once

#include "quirn/base/error.hpp"

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

namespace quirn::updater {

// Where the update server answers, on the relay's HTTP(S) base.
inline constexpr std::string_view kManifestPath = "/api/client/update";

// The relay's HTTP(S) base of a relay URL: white space at both ends and every trailing "/" removed, read as an
// absolute URL, ws turned into http and wss into https (other schemes than these and http, https are refused), and
// "/tunnel" removed from the end of the path as often as it repeats (nothing left: "/"). Query and fragment stay.
Result<boost::urls::url> normalize_relay_http_base(std::string_view relay_url);

// kManifestPath on the base's scheme, user information, host and port; no query, no fragment.
Result<std::string> manifest_url(const boost::urls::url& base);

// The absolute address of a package: a url beginning with one "/" is a path on the relay's base; any other must be
// an absolute URL of the base's origin (scheme, host and port, a missing port counting as the scheme's default).
Result<std::string> resolve_download_url(std::string_view relay_url, std::string_view artifact_url);

}  // namespace quirn::updater
