/*
 * Checks a relay's update server for a newer signed release. All three check_for_update overloads
 * lead to the one taking a ManifestClient and a base64 key: the pool overload builds the HTTP
 * client, and the client overload adds the built-in public key. A ManifestClient is a factory
 * yielding a ManifestGet, which fetches a URL and returns the status with a body reader that is
 * run only after the status passes. The body is then verified as a signed envelope, and
 * offered_update compares its version with the running one.
 */
#include "quirn/updater/check.hpp"

#include "quirn/base/version.hpp"
#include "quirn/updater/http_client.hpp"
#include "quirn/updater/update_key.hpp"
#include "quirn/updater/update_urls.hpp"

#include <memory>

namespace quirn::updater {

namespace {

using Checked = Result<std::optional<AvailableUpdate>>;

// A successful result holding an empty optional means no update is offered, which is distinct from
// an error.
Checked nothing() { return Checked(boost::system::in_place_value, std::nullopt); }

asio::awaitable<Result<ManifestAnswer>> http_get(HttpClient client, std::string url) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::move(response).error();
    ManifestAnswer answer;
    answer.status = response->status();
    answer.status_text = http_status_text(answer.status);
    // The body is read at most once; the response (and with it the transfer) lives until the answer is dropped.
    auto held = std::make_shared<HttpResponse>(std::move(*response));
    answer.read_body = [held]() { return held->read_all(kManifestBodyLimit); };
    co_return answer;
}

}  // namespace

ManifestClient http_manifest_client(asio::thread_pool& blocking_pool) {
    // Each call builds a fresh HttpClient with kCheckTimeout, and client creation can fail. The
    // pool is captured by pointer, so it must outlive every client made here.
    return [pool = &blocking_pool]() -> Result<ManifestGet> {
        auto client = http_client(kCheckTimeout, *pool);
        if (!client) return std::move(client).error();
        return ManifestGet([client = std::move(*client)](std::string url) { return http_get(client, std::move(url)); });
    };
}

asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url,
                                                                         ManifestClient client) {
    std::string key(update_public_key_b64());
    co_return co_await check_for_update(std::move(relay_url), std::move(client), std::move(key));
}

asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url,
                                                                         asio::thread_pool& blocking_pool) {
    co_return co_await check_for_update(std::move(relay_url), http_manifest_client(blocking_pool));
}

asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url, ManifestClient client,
                                                                         std::string public_key_b64) {
    auto base = normalize_relay_http_base(relay_url);
    if (!base) co_return std::move(base).error();
    auto url = manifest_url(*base);
    if (!url) co_return std::move(url).error();
    auto get = client();
    if (!get) co_return std::move(get).error();

    auto answer = co_await (*get)(std::move(*url));
    if (!answer) co_return std::move(answer).error().context("Update-Server nicht erreichbar");
    // A 404 means no manifest is published and yields no offer rather than a failure. Any other
    // status outside 200–299, for example 503, becomes an error naming that status and its reason
    // phrase.
    if (answer->status == 404) co_return nothing();
    if (answer->status < 200 || answer->status > 299) {
        co_return Error("Update-Abfrage fehlgeschlagen (HTTP " + answer->status_text + ")");
    }
    auto body = co_await answer->read_body();
    if (!body) co_return std::move(body).error().context("Update-Manifest konnte nicht gelesen werden");

    auto manifest = verify_manifest_envelope(*body, public_key_b64);
    if (!manifest) co_return std::move(manifest).error();
    // The relay URL as given, not the normalized base, is what offered_update resolves the
    // download URL against.
    co_return offered_update(relay_url, *manifest, version::kVersion);
}

}  // namespace quirn::updater
