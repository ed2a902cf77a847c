// The update check: the current release from the update server on the relay's HTTP(S) base, verified against the
// built-in key, offered when it is newer and has a package for this platform.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/updater/manifest.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::updater {

namespace asio = boost::asio;

// The total time of one check request, from sending it to the end of the answer's body.
inline constexpr std::chrono::seconds kCheckTimeout{12};

// What the check needs of the update HTTP client (the real one: http_client with the 12 s total timeout).
struct ManifestAnswer {
    unsigned status = 0;
    std::string status_text;  // the code and its reason phrase: "500 Internal Server Error"
    // The whole body; never called for a 404.
    std::function<asio::awaitable<Result<std::string>>()> read_body;
};
// One GET; fails (with the client's own message) when no answer head arrives.
using ManifestGet = std::function<asio::awaitable<Result<ManifestAnswer>>(std::string url)>;
// A new client for one check; fails with its own German message.
using ManifestClient = std::function<Result<ManifestGet>()>;

// The update HTTP client (http_client with kCheckTimeout) in the check's terms; transfers run on `blocking_pool`,
// which must outlive them. The manifest body may hold at most kManifestBodyLimit bytes.
ManifestClient http_manifest_client(asio::thread_pool& blocking_pool);

// Nothing when the server has no manifest (404), the offered version is not newer than this program's or the
// manifest has no package for kPlatformKey; else the update with its package address resolved. Every failure has a
// fixed German message outermost. Keeps no state; several checks may run at once.
asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url,
                                                                         ManifestClient client);
// The check over the update HTTP client, with the built-in key.
asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url,
                                                                         asio::thread_pool& blocking_pool);
// The same against another key (tests).
asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url, ManifestClient client,
                                                                         std::string public_key_b64);

// The decision on a verified manifest: nothing unless it offers a newer version with a package for this platform;
// the package address must pass resolve_download_url.
Result<std::optional<AvailableUpdate>> offered_update(std::string_view relay_url, const UpdateManifest& manifest,
                                                      std::string_view current_version);

}  // namespace quirn::updater
