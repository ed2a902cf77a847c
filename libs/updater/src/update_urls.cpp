#include "quirn/updater/update_urls.hpp"

#include "quirn/base/text.hpp"
#include "quirn/net/web_url.hpp"

namespace quirn::updater {

namespace {

constexpr std::string_view kTunnelSuffix = "/tunnel";

Result<std::string> text_of(const boost::urls::url& u) {
    return {boost::system::in_place_value, std::string(u.buffer())};
}

// The base's scheme, user information, host and port followed by `path_and_rest`, a text beginning with one "/",
// read as a browser reads it. Taking the authority from the base keeps the result on the relay's host whatever the
// text holds (a "\" after the first "/", which a browser would read as the start of another host, stays in the path).
Result<boost::urls::url> on_base(const boost::urls::url& base, std::string_view path_and_rest) {
    std::string text = std::string(base.scheme()) + "://";
    if (base.has_userinfo()) text += std::string(base.encoded_userinfo()) + "@";
    text += std::string(base.encoded_host_and_port());
    text += path_and_rest;
    return web_url::parse(text);
}

std::uint16_t effective_port(const boost::urls::url& u) {
    return u.has_port() ? u.port_number() : web_url::default_port(u.scheme());
}

bool same_origin(const boost::urls::url& a, const boost::urls::url& b) {
    // Of the schemes read here only the web schemes have a tuple origin; any other URL's origin is opaque and matches
    // nothing.
    if (!web_url::is_special_scheme(a.scheme()) || !web_url::is_special_scheme(b.scheme())) return false;
    return a.scheme() == b.scheme() && a.encoded_host() == b.encoded_host() && effective_port(a) == effective_port(b);
}

}  // namespace

Result<boost::urls::url> normalize_relay_http_base(std::string_view relay_url) {
    std::string_view text = text::trim(relay_url);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    auto parsed = web_url::parse(text);
    if (!parsed) return std::move(parsed).error().context("Ungültige Relay-URL");
    boost::urls::url u = std::move(*parsed);

    const std::string scheme(u.scheme());
    if (scheme == "ws") {
        u.set_scheme("http");
    } else if (scheme == "wss") {
        u.set_scheme("https");
    } else if (scheme != "http" && scheme != "https") {
        return Error("Nicht unterstütztes Relay-Protokoll: " + scheme);
    }

    std::string path(u.encoded_path());
    if (path.ends_with(kTunnelSuffix)) {
        while (path.ends_with(kTunnelSuffix)) path.resize(path.size() - kTunnelSuffix.size());
        web_url::set_path(u, path.empty() ? "/" : path);
    }
    return u;
}

Result<std::string> manifest_url(const boost::urls::url& base) {
    auto joined = on_base(base, kManifestPath);
    if (!joined) return std::move(joined).error().context("Update-URL konnte nicht erstellt werden");
    return text_of(*joined);
}

Result<std::string> resolve_download_url(std::string_view relay_url, std::string_view artifact_url) {
    QUIRN_TRY(const auto base, normalize_relay_http_base(relay_url));
    const std::string_view url = text::trim(artifact_url);

    if (!url.empty() && url.front() == '/' && (url == "/" || !url.starts_with("//"))) {
        auto joined = on_base(base, url);
        if (!joined) return std::move(joined).error().context("Download-URL konnte nicht aufgelöst werden");
        return text_of(*joined);
    }

    auto parsed = web_url::parse(url);
    if (!parsed) return std::move(parsed).error().context("Ungültige Download-URL im Update-Manifest");
    if (!same_origin(*parsed, base)) return Error("Download-URL im Manifest verweist auf einen fremden Host");
    return text_of(*parsed);
}

}  // namespace quirn::updater
