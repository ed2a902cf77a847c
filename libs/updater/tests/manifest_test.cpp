/*
 * Tests verify_manifest_envelope against envelopes built here: a fixed test key pair signs each
 * payload, the signature is base64-encoded, and envelope or escaped_envelope wraps payload and
 * signature text in JSON. Each EnvelopeCase gives a body and a key and expects either a manifest
 * with version 0.6.0 or a given outermost message, plus, when a cause is set, a second, inner
 * message containing that cause. The remaining tests check which manifest texts are kept or
 * defaulted, that the signing kit's envelope carries its payload byte for byte, and that the
 * built-in public key is 32 bytes.
 */
#include "quirn/updater/manifest.hpp"

#include "quirn/base/base64.hpp"
#include "quirn/update_signing/update_signing.hpp"
#include "quirn/updater/update_key.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace quirn::updater {
namespace {

using update_signing::KeyPair;

// Built on first use and kept for the process; a failure to load the test key pair throws instead
// of returning a bad key.
const KeyPair& signer() {
    static const KeyPair pair = [] {
        auto p = update_signing::test_key_pair();
        if (!p) throw std::runtime_error(p.error().full());
        return *p;
    }();
    return pair;
}

// A second, freshly generated key pair, for signatures and checks that must not match the signer.
const KeyPair& other_key() {
    static const KeyPair pair = [] {
        auto p = update_signing::generate_key_pair();
        if (!p) throw std::runtime_error(p.error().full());
        return *p;
    }();
    return pair;
}

// Signs the exact payload bytes with the private key and returns the base64 text that goes into
// the envelope.
std::string signature_of(std::string_view payload, const KeyPair& key = signer()) {
    auto sig = update_signing::sign(payload, key.private_key_pem);
    if (!sig) throw std::runtime_error(sig.error().full());
    return base64::encode(*sig);
}

// {"payload":...,"signature":...} with both texts written by the JSON writer.
std::string envelope(std::string_view payload, std::string_view signature_text) {
    std::string out = "{\"payload\":";
    json::write_string(out, payload);
    out += ",\"signature\":";
    json::write_string(out, signature_text);
    out += '}';
    return out;
}

// The well-formed case: the payload signed by signer() and wrapped as is.
std::string signed_envelope(std::string_view payload) { return envelope(payload, signature_of(payload)); }

std::string replace_all(std::string s, char from, char to) {
    for (auto& c : s) {
        if (c == from) c = to;
    }
    return s;
}

const std::string kManifest =
    R"({"version":"0.6.0","released_at":"2025-03-01T10:00:00Z","notes":"Neu: Chat","artifacts":)"
    R"({"macos-arm64":{"filename":"Quirn.zip","url":"/dl/Quirn.zip","sha256":"ABCD","size":1234}}})";

// The manifest with a signature that holds '+' or '/' (blanks in front of the manifest change the signature).
std::pair<std::string, std::string> payload_with_plus_or_slash() {
    // Signing is repeated for each changed payload until the base64 text holds '+' or '/'; the
    // loop has no other exit.
    std::string payload = kManifest;
    for (;;) {
        std::string sig = signature_of(payload);
        if (sig.find_first_of("+/") != std::string::npos) return {payload, sig};
        // A leading blank keeps the payload a valid manifest for the parser while changing the
        // signed bytes.
        payload.insert(0, " ");
    }
}

// The payload written with every '/' as "\/" and every character beyond ASCII as \uXXXX (one UTF-16 unit each here).
std::string escaped_envelope(const std::string& payload, const std::string& signature_text) {
    std::string out = "{\"payload\":\"";
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const auto c = static_cast<unsigned char>(payload[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '/') {
            out += "\\/";
        } else if (c == 0xC3) {  // the two-byte forms of U+00C0 to U+00FF used below
            const unsigned cp = 0xC0 + (static_cast<unsigned char>(payload[++i]) & 0x3F);
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", cp);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    // The signature text is inserted without escaping; base64 holds no character that needs it.
    out += "\",\"signature\":\"" + signature_text + "\"}";
    return out;
}

struct EnvelopeCase {
    const char* name;
    std::function<std::string()> body;
    std::string error;  // outermost message; empty: the envelope verifies
    std::string cause;  // part of the inner message; empty: no inner message
    // By default the check uses the signer's public key; cases about the key replace it.
    std::function<std::string()> key = [] { return signer().public_key_b64; };
    friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }
};

constexpr const char* kFormat = "Ungültiges Update-Manifest-Format";
constexpr const char* kKeyText = "Ungültiger Update-Public-Key";
constexpr const char* kKeyLength = "Update-Public-Key hat ungültige Länge";
constexpr const char* kSigText = "Ungültige Update-Signatur (Base64)";
constexpr const char* kSigLength = "Update-Signatur hat ungültige Länge";
constexpr const char* kCheck = "Update-Signaturprüfung fehlgeschlagen (Ed25519)";
constexpr const char* kPayload = "Signierte Update-Nutzdaten konnten nicht geparst werden";

// A case expecting success: no error and no cause.
EnvelopeCase verifies(const char* name, std::function<std::string()> body) { return EnvelopeCase{name, std::move(body), "", ""}; }

// A signed manifest text that is not a valid manifest.
EnvelopeCase bad_payload(const char* name, std::string payload, std::string cause) {
    // The signature is valid, so the check passes and the failure comes from reading the manifest,
    // with the parser's message as the inner cause.
    return EnvelopeCase{name, [payload] { return signed_envelope(payload); }, kPayload, std::move(cause)};
}

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

// With no expected error the manifest must parse to version 0.6.0; otherwise the outermost message
// must match, and the chain has one message, or two with the inner one containing the cause.
TEST_P(Envelope, VerifiesBeforeReadingTheManifest) {
    const auto& c = GetParam();
    auto manifest = verify_manifest_envelope(c.body(), c.key());
    if (c.error.empty()) {
        ASSERT_TRUE(manifest) << manifest.error().full();
        EXPECT_EQ(manifest->version, "0.6.0");
        return;
    }
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().outermost(), c.error) << manifest.error().full();
    if (c.cause.empty()) {
        EXPECT_EQ(manifest.error().depth(), 1u) << manifest.error().full();
    } else {
        ASSERT_EQ(manifest.error().depth(), 2u) << manifest.error().full();
        EXPECT_NE(manifest.error().root().find(c.cause), std::string::npos) << manifest.error().root();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Envelope,
    ::testing::Values(
        verifies("SignedManifest", [] { return signed_envelope(kManifest); }),
        verifies("SignatureWithTrailingLineBreak", [] { return envelope(kManifest, signature_of(kManifest) + "\n"); }),
        verifies("SignatureWithBlanksAround", [] { return envelope(kManifest, " \t" + signature_of(kManifest) + "  \r\n"); }),
        verifies("WhiteSpaceAroundTheEnvelope", [] { return " \n" + signed_envelope(kManifest) + "\r\n\t "; }),
        verifies("UnknownEnvelopeKeysIgnored",
           [] { return R"({"v":2,"payload":)" + signed_envelope(kManifest).substr(11, std::string::npos); }),
        verifies("PayloadNotTrimmedBeforeTheCheck", [] { return signed_envelope("\n " + kManifest + " \n"); }),
        verifies("EscapedPayloadVerifiedOverItsUnescapedBytes",
           [] {
               // Holds non-ASCII letters, quotes, a backslash and a slash; the escaped body
               // differs from these bytes, yet the signature over them verifies, so the check runs
               // on the decoded payload.
               const std::string payload = R"({"version":"0.6.0","notes":"Größere Änderungen \"neu\" \\ a/b",)"
                                           R"("artifacts":{}})";
               return escaped_envelope(payload, signature_of(payload));
           }),
        EnvelopeCase{"KeyWithBlanksAround", [] { return signed_envelope(kManifest); }, "", "",
                     [] { return "\n " + signer().public_key_b64 + " \t"; }},
        EnvelopeCase{"TamperedPayloadByte",
                     [] {
                         std::string payload = kManifest;
                         // Changes the size 1234 to 9234 while keeping the signature of the
                         // original manifest.
                         payload[payload.find("1234")] = '9';
                         return envelope(payload, signature_of(kManifest));
                     },
                     kCheck, ""},
        EnvelopeCase{"EscapedFormSignedInsteadOfTheText",
                     [] {
                         const std::string payload = R"({"version":"0.6.0","notes":"a/b","artifacts":{}})";
                         std::string escaped = payload;
                         // The signature covers the escaped form "a\/b", but the decoded payload
                         // reads "a/b", so the check must fail.
                         escaped.replace(escaped.find("a/b"), 3, "a\\/b");
                         return escaped_envelope(payload, signature_of(escaped));
                     },
                     kCheck, ""},
        EnvelopeCase{"WrongKey", [] { return signed_envelope(kManifest); }, kCheck, "",
                     [] { return other_key().public_key_b64; }},
        EnvelopeCase{"SignatureOfAnotherKey", [] { return envelope(kManifest, signature_of(kManifest, other_key())); },
                     kCheck, ""},
        EnvelopeCase{"SignatureWithoutPadding",
                     [] {
                         std::string sig = signature_of(kManifest);
                         // A 64-byte signature is 88 base64 characters ending in "=="; dropping
                         // two removes the padding, which the strict decoder rejects.
                         sig.resize(sig.size() - 2);
                         return envelope(kManifest, sig);
                     },
                     kSigText, "missing padding"},
        EnvelopeCase{"SignatureInUrlSafeAlphabet",
                     [] {
                         auto [payload, sig] = payload_with_plus_or_slash();
                         // The search for '+' or '/' above ensures the replacement changes the
                         // text; '-' and '_' are then rejected as invalid symbols.
                         return envelope(payload, replace_all(replace_all(sig, '+', '-'), '/', '_'));
                     },
                     kSigText, "invalid symbol"},
        EnvelopeCase{"SignatureWithInnerLineBreak",
                     [] {
                         std::string sig = signature_of(kManifest);
                         // A line break inside the text is not trimmed like one at the ends and
                         // counts as an invalid symbol.
                         sig.insert(40, "\n");
                         return envelope(kManifest, sig);
                     },
                     kSigText, "invalid symbol"},
        EnvelopeCase{"Signature63Bytes", [] { return envelope(kManifest, base64::encode(std::string(63, 'x'))); },
                     kSigLength, ""},
        EnvelopeCase{"Signature65Bytes", [] { return envelope(kManifest, base64::encode(std::string(65, 'x'))); },
                     kSigLength, ""},
        EnvelopeCase{"EmptySignature", [] { return envelope(kManifest, ""); }, kSigLength, ""},
        EnvelopeCase{"Key31Bytes", [] { return signed_envelope(kManifest); }, kKeyLength, "",
                     [] { return base64::encode(std::string(31, 'k')); }},
        EnvelopeCase{"Key33Bytes", [] { return signed_envelope(kManifest); }, kKeyLength, "",
                     [] { return base64::encode(std::string(33, 'k')); }},
        EnvelopeCase{"KeyWithoutPadding", [] { return signed_envelope(kManifest); }, kKeyText, "missing padding",
                     [] { return signer().public_key_b64.substr(0, 43); }},
        EnvelopeCase{"KeyCheckedBeforeSignature", [] { return envelope(kManifest, "not base64!"); }, kKeyText,
                     "invalid symbol", [] { return std::string("not a key"); }},
        EnvelopeCase{"SignatureCheckedBeforeTheManifest", [] { return envelope("not json", "AAAA"); }, kSigLength, ""},
        EnvelopeCase{"EmptyBody", [] { return std::string(); }, kFormat, "EOF while parsing"},
        EnvelopeCase{"NotAnObject", [] { return std::string("[1,2]"); }, kFormat, "struct SignedManifestEnvelope"},
        EnvelopeCase{"MissingSignature", [] { return std::string(R"({"payload":"{}"})"); }, kFormat,
                     "missing field `signature`"},
        EnvelopeCase{"DuplicatePayload",
                     [] { return R"({"payload":"{}",)" + signed_envelope(kManifest).substr(1); }, kFormat,
                     "duplicate field `payload`"},
        EnvelopeCase{"NullSignature", [] { return std::string(R"({"payload":"{}","signature":null})"); }, kFormat,
                     "invalid type: null, expected a string"},
        EnvelopeCase{"PayloadAsObject",
                     [] { return R"({"payload":)" + kManifest + R"(,"signature":")" + signature_of(kManifest) + "\"}"; },
                     kFormat, "invalid type: map, expected a string"},
        EnvelopeCase{"TrailingTextAfterTheEnvelope", [] { return signed_envelope(kManifest) + " x"; }, kFormat,
                     "trailing characters"},
        EnvelopeCase{"SecondEnvelopeAfterTheFirst",
                     [] { return signed_envelope(kManifest) + signed_envelope(kManifest); }, kFormat,
                     "trailing characters"},
        EnvelopeCase{"InvalidUtf8", [] { return std::string("{\"payload\":\"\xff\",\"signature\":\"\"}"); }, kFormat,
                     "at line 1 column"},
        bad_payload("SignedPayloadWithoutArtifacts", R"({"version":"0.6.0"})", "missing field `artifacts`"),
        bad_payload("SignedPayloadNotAnObject", "[]", "expected struct UpdateManifest"),
        bad_payload("SignedPayloadNotJson", "version 0.6.0", "at line 1 column 1"),
        bad_payload("SignedPayloadWithTrailingText", kManifest + " {}", "trailing characters"),
        bad_payload("NullNotes", R"({"version":"0.6.0","notes":null,"artifacts":{}})", "invalid type: null"),
        bad_payload("NullArtifacts", R"({"version":"0.6.0","artifacts":null})", "invalid type: null, expected a map"),
        bad_payload("DuplicateVersion", R"({"version":"0.6.0","version":"0.7.0","artifacts":{}})",
                    "duplicate field `version`"),
        bad_payload("ArtifactNotAnObject", R"({"version":"0.6.0","artifacts":{"macos-arm64":"x"}})",
                    "expected struct UpdateArtifact"),
        bad_payload("ArtifactSizeAsText",
                    R"({"version":"0.6.0","artifacts":{"macos-arm64":{"filename":"a","url":"/a","sha256":"","size":"1"}}})",
                    "invalid type: string \"1\", expected u64"),
        bad_payload("ArtifactNegativeSize",
                    R"({"version":"0.6.0","artifacts":{"x":{"filename":"a","url":"/a","sha256":"","size":-1}}})",
                    "invalid value: integer `-1`, expected u64"),
        bad_payload("ArtifactMissingUrl",
                    R"({"version":"0.6.0","artifacts":{"x":{"filename":"a","sha256":"","size":1}}})",
                    "missing field `url`"),
        bad_payload("ArtifactDuplicateKey",
                    R"({"version":"0.6.0","artifacts":{"x":{"filename":"a","filename":"b","url":"/a","sha256":"","size":1}}})",
                    "duplicate field `filename`")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Envelope, ManifestKeepsItsTextsAndDefaultsMissingOnes) {
    // Unknown keys at both levels, a version with blanks, and the platform "macos-arm64" given
    // twice; 18446744073709551615 is 2^64 − 1, the largest u64.
    const std::string payload =
        R"({"extra":[1],"version":" v0.6.0 ","artifacts":{)"
        R"("macos-arm64":{"filename":"old.zip","url":"/old","sha256":"aa","size":1},)"
        R"("linux-x64":{"filename":"l.tar","url":"ftp://elsewhere/l","sha256":"bb","size":2,"extra":true},)"
        R"("macos-arm64":{"filename":"new.zip","url":"/new","sha256":" AB ","size":18446744073709551615}}})";
    auto manifest = verify_manifest_envelope(signed_envelope(payload), signer().public_key_b64);
    ASSERT_TRUE(manifest) << manifest.error().full();
    // The version is kept with its blanks, and the absent released_at and notes default to empty
    // texts.
    EXPECT_EQ(manifest->version, " v0.6.0 ");
    EXPECT_EQ(manifest->released_at, "");
    EXPECT_EQ(manifest->notes, "");
    // Two entries, not three: the repeated platform key keeps only one artifact.
    ASSERT_EQ(manifest->artifacts.size(), 2u);
    EXPECT_EQ(manifest->artifacts.at("macos-arm64"),
              (UpdateArtifact{"new.zip", "/new", " AB ", 18446744073709551615ull}))
        << "a later repeated platform replaces the earlier one";
    EXPECT_EQ(manifest->artifacts.at("linux-x64").url, "ftp://elsewhere/l");
}

TEST(Envelope, KitEnvelopeCarriesThePayloadUnchanged) {
    // A trailing line break and a non-ASCII letter in the payload must both come through the kit's
    // envelope byte for byte.
    const std::string payload = "{\"version\":\"0.6.0\",\"notes\":\"\xc3\xa4\\n\",\"artifacts\":{}}\n";
    auto body = update_signing::sign_manifest(payload, signer().private_key_pem);
    ASSERT_TRUE(body) << body.error().full();
    auto parsed = json::read<SignedManifestEnvelope>(*body);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed->payload, payload);
    auto manifest = verify_manifest_envelope(*body, signer().public_key_b64);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->notes, "\xc3\xa4\n");
}

TEST(UpdateKey, BuiltInKeyIsA32ByteKeyAndChecksTheTestKitsManifests) {
    auto raw = base64::decode_strict(update_public_key_b64());
    ASSERT_TRUE(raw) << raw.error().full();
    EXPECT_EQ(raw->size(), 32u);
    // The comparison with the test key holds only when the built-in key is the test key; the size
    // check above runs for any key.
    if (!update_signing::built_in_key_is_test_key()) GTEST_SKIP() << "this tree was configured with a key of its own";
    EXPECT_EQ(update_public_key_b64(), signer().public_key_b64);
    EXPECT_TRUE(verify_manifest_envelope(signed_envelope(kManifest), update_public_key_b64()));
}

}  // namespace
}  // namespace quirn::updater
