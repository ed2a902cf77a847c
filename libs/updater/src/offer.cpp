/*
 * Turns a verified manifest into an offer for this platform, or into no offer. There is no offer
 * when the manifest version is not newer than the current one, or when it lists no artifact under
 * kPlatformKey. Otherwise the artifact's URL is resolved against the relay URL, and its fields are
 * copied into an AvailableUpdate.
 */
#include "quirn/updater/check.hpp"

#include "quirn/base/text.hpp"
#include "quirn/updater/update_urls.hpp"
#include "quirn/updater/versions.hpp"

namespace quirn::updater {

namespace {

using Offered = Result<std::optional<AvailableUpdate>>;

Offered nothing() { return Offered(boost::system::in_place_value, std::nullopt); }

}  // namespace

Result<std::optional<AvailableUpdate>> offered_update(std::string_view relay_url, const UpdateManifest& manifest,
                                                      std::string_view current_version) {
    if (!is_newer_version(current_version, manifest.version)) return nothing();
    const auto entry = manifest.artifacts.find(std::string(kPlatformKey));
    if (entry == manifest.artifacts.end()) return nothing();
    const UpdateArtifact& artifact = entry->second;
    QUIRN_TRY(auto download_url, resolve_download_url(relay_url, artifact.url));

    AvailableUpdate update;
    update.current_version = std::string(current_version);
    update.latest_version = manifest.version;
    update.notes = manifest.notes;
    update.released_at = manifest.released_at;
    update.download_url = std::move(download_url);
    update.filename = artifact.filename;
    // The checksum is lower-cased so it can be compared directly with a lower-case hex digest.
    update.sha256 = text::lower_ascii(artifact.sha256);
    update.size = artifact.size;
    return Offered(boost::system::in_place_value, std::move(update));
}

}  // namespace quirn::updater
