// The update server's answer arrives over the network, through whatever stands between the client and the relay.
// Whatever it holds, nothing crashes and every refusal carries one of the check's fixed German messages outermost. An
// envelope signed with the key verifies exactly when its payload reads as a manifest, and one changed byte of a
// signed payload never verifies. An offered update keeps the manifest's version, has its digest in lower case and a
// package address on the relay's origin that resolves to itself again. The version rule orders consistently.
//
// Input: the last byte chooses the form (even: the body as given; odd: the rest is a manifest text that the target
// signs with its key and wraps in an envelope itself); before it, strings as FuzzedDataProvider reads them ("\" ends
// a string, "\\" is a backslash): the relay URL, then the body or the manifest text.
#include "quirn/base/base64.hpp"
#include "quirn/base/json.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/updater/check.hpp"
#include "quirn/updater/manifest.hpp"
#include "quirn/updater/update_urls.hpp"
#include "quirn/updater/versions.hpp"
#include "require.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace updater = quirn::updater;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A fixed signing key of this target, and its public half as the check reads it.
struct Key {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
    std::string public_b64;

    Key() {
        std::array<unsigned char, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        FUZZ_REQUIRE(pkey);
        std::array<unsigned char, 32> raw{};
        std::size_t length = raw.size();
        FUZZ_REQUIRE(EVP_PKEY_get_raw_public_key(pkey.get(), raw.data(), &length) == 1 && length == raw.size());
        public_b64 = quirn::base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        std::array<unsigned char, 64> signature{};
        std::size_t length = signature.size();
        FUZZ_REQUIRE(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1);
        FUZZ_REQUIRE(EVP_DigestSign(ctx.get(), signature.data(), &length,
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
        return quirn::base64::encode(std::string_view(reinterpret_cast<const char*>(signature.data()), length));
    }
};

const Key& key() {
    static const Key k;
    return k;
}

const std::set<std::string, std::less<>>& envelope_messages() {
    static const std::set<std::string, std::less<>> messages{
        "Ungültiges Update-Manifest-Format",
        "Ungültiger Update-Public-Key",
        "Update-Public-Key hat ungültige Länge",
        "Ungültige Update-Signatur (Base64)",
        "Update-Signatur hat ungültige Länge",
        "Update-Signaturprüfung fehlgeschlagen (Ed25519)",
        "Signierte Update-Nutzdaten konnten nicht geparst werden",
    };
    return messages;
}

// The relay base's and the package address's messages; "Nicht unterstütztes Relay-Protokoll: {}" by its start.
bool is_address_message(std::string_view message) {
    static const std::set<std::string, std::less<>> messages{
        "Ungültige Relay-URL",
        "Relay-URL konnte nicht auf http normalisiert werden",
        "Relay-URL konnte nicht auf https normalisiert werden",
        "Download-URL konnte nicht aufgelöst werden",
        "Ungültige Download-URL im Update-Manifest",
        "Download-URL im Manifest verweist auf einen fremden Host",
    };
    return messages.contains(message) || message.starts_with("Nicht unterstütztes Relay-Protokoll: ");
}

std::string envelope(std::string_view payload, std::string_view signature) {
    return quirn::json::write(updater::SignedManifestEnvelope{std::string(payload), std::string(signature)});
}

void check_versions(std::string_view a, std::string_view b) {
    const auto va = updater::parse_semver(a);
    const auto vb = updater::parse_semver(b);
    FUZZ_REQUIRE(!updater::is_newer_version(a, a));
    FUZZ_REQUIRE(!(updater::is_newer_version(a, b) && updater::is_newer_version(b, a)));
    FUZZ_REQUIRE(updater::is_newer_version(a, b) == (va && vb && *vb > *va));
    if (va) {
        const std::string plain =
            std::to_string(va->major) + "." + std::to_string(va->minor) + "." + std::to_string(va->patch);
        FUZZ_REQUIRE(updater::parse_semver(plain) == va);
    }
}

// What the check makes of a verified manifest against the relay URL.
void check_offer(std::string_view relay_url, const updater::UpdateManifest& manifest) {
    check_versions("0.5.2", manifest.version);
    auto offered = updater::offered_update(relay_url, manifest, "0.5.2");
    if (!offered) {
        FUZZ_REQUIRE(is_address_message(offered.error().outermost()));
        return;
    }
    if (!*offered) return;
    const updater::AvailableUpdate& update = **offered;
    FUZZ_REQUIRE(update.latest_version == manifest.version);
    FUZZ_REQUIRE(updater::is_newer_version("0.5.2", update.latest_version));
    for (char c : update.sha256) FUZZ_REQUIRE(c < 'A' || c > 'Z');
    FUZZ_REQUIRE(update.download_url.starts_with("http://") || update.download_url.starts_with("https://"));
    // The resolved address is absolute on the relay's origin: resolving it again gives itself.
    auto again = updater::resolve_download_url(relay_url, update.download_url);
    FUZZ_REQUIRE(again && *again == update.download_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool sign = (in.ConsumeIntegral<std::uint8_t>() & 1) != 0;
    const std::string relay_url = in.ConsumeRandomLengthString();
    const std::string rest = in.ConsumeRemainingBytesAsString();

    if (!sign) {
        auto manifest = updater::verify_manifest_envelope(rest, key().public_b64);
        if (!manifest) {
            FUZZ_REQUIRE(envelope_messages().contains(manifest.error().outermost()));
            return 0;
        }
        check_offer(relay_url, *manifest);
        return 0;
    }

    // The envelope carries the payload as valid UTF-8; the signature is over exactly those bytes.
    const std::string payload = quirn::utf8::make_valid(rest);
    const std::string signature = key().sign(payload);
    auto manifest = updater::verify_manifest_envelope(envelope(payload, signature), key().public_b64);
    const bool readable = quirn::json::read<updater::UpdateManifest>(payload).has_value();
    if (!manifest) {
        FUZZ_REQUIRE(!readable);
        FUZZ_REQUIRE(manifest.error().outermost() == "Signierte Update-Nutzdaten konnten nicht geparst werden");
    } else {
        FUZZ_REQUIRE(readable);
        check_offer(relay_url, *manifest);
    }

    // The payload with one byte changed fails the signature (a change that breaks its UTF-8 cannot be carried).
    if (!payload.empty()) {
        std::string changed = payload;
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
        if (quirn::utf8::is_valid(changed)) {
            auto forged = updater::verify_manifest_envelope(envelope(changed, signature), key().public_b64);
            FUZZ_REQUIRE(!forged && forged.error().outermost() == "Update-Signaturprüfung fehlgeschlagen (Ed25519)");
        }
    }
    // The signature with blanks around it is the same signature.
    auto padded = updater::verify_manifest_envelope(envelope(payload, " " + signature + "\n"), key().public_b64);
    FUZZ_REQUIRE(padded.has_value() == manifest.has_value());
    return 0;
}
