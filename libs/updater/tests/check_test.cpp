/*
 * Tests the update decision and the check without a network. offered_update is run against built
 * manifests with a current version of "0.5.2". check_for_update is driven on a local io_context
 * with a fake ManifestClient whose FakeServer records the clients made, the URLs asked for and the
 * body reads. Manifests are signed with the test key pair and verified with its public key, so
 * each case reaches the step it targets. Failures are compared by their outermost message and,
 * where given, by the depth and root cause of the error chain.
 */
#include "quirn/updater/check.hpp"

#include "quirn/update_signing/update_signing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quirn::updater {
namespace {

// ---------------------------------------------------------------------------------------------
// The decision on a verified manifest

UpdateManifest manifest_with(std::string version, std::map<std::string, UpdateArtifact> artifacts) {
    UpdateManifest m;
    m.version = std::move(version);
    m.released_at = "2025-03-01";
    m.notes = "Neu";
    m.artifacts = std::move(artifacts);
    return m;
}

// The relative URL is joined onto the relay's HTTP base when an update is offered.
const UpdateArtifact kPackage{"Quirn.zip", "/dl/Quirn.zip", "ab12", 1234};
// The relay in the form users give it: WebSocket scheme with the tunnel path.
constexpr const char* kRelay = "wss://relay.example.com/tunnel";

struct OfferCase {
    const char* name;
    UpdateManifest manifest;
    bool offered = false;
    friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};

OfferCase offer(const char* name, std::string version, bool offered) {
    // Every case built here has one entry, for macos-arm64, holding kPackage.
    return OfferCase{name, manifest_with(std::move(version), {{"macos-arm64", kPackage}}), offered};
}

class Offer : public ::testing::TestWithParam<OfferCase> {};

TEST_P(Offer, OnlyNewerVersionsWithAPackageForThisPlatform) {
    const auto& c = GetParam();
    // The current version is fixed at "0.5.2". Every case succeeds, and only whether an update is
    // present differs.
    auto update = offered_update(kRelay, c.manifest, "0.5.2");
    ASSERT_TRUE(update) << update.error().full();
    EXPECT_EQ(update->has_value(), c.offered);
}

// Versions are compared after trimming, dropping the leading "v" and cutting the suffix, so
// "0.5.2-hotfix" equals 0.5.2 and "0.6.0-rc.1" counts as 0.6.0. "0.5.10" is newer because parts
// compare as numbers. Two or four parts do not parse and give no offer. The last cases show the
// package URL is resolved only for a newer version with a package for this platform.
INSTANTIATE_TEST_SUITE_P(
    Table, Offer,
    ::testing::Values(
        offer("SameVersion", "0.5.2", false), offer("SameWithV", "v0.5.2", false),
        offer("SameWithBlanks", " 0.5.2\t", false), offer("SameWithHotfixSuffix", "0.5.2-hotfix", false),
        offer("Older", "0.5.1", false), offer("NumericallyNewer", "0.5.10", true),
        offer("NewerPreRelease", "0.6.0-rc.1", true), offer("TwoParts", "0.6", false),
        offer("FourParts", "0.6.0.1", false),
        OfferCase{"NoEntryForThisPlatformDespiteBadUrls",
                  manifest_with("0.6.0", {{"windows-x64", UpdateArtifact{"q.exe", "//evil/q.exe", "", 1}},
                                          {"macos-x64", UpdateArtifact{"q.zip", "ftp://x/q", "", 1}}}),
                  false},
        OfferCase{"NoArtifacts", manifest_with("0.6.0", {}), false},
        // The package address is looked at only for a newer version: an old manifest is no error.
        OfferCase{"SameVersionWithAForeignPackageHost",
                  manifest_with("0.5.2",
                                {{"macos-arm64", UpdateArtifact{"q.zip", "https://cdn.example.com/q.zip", "", 1}}}),
                  false},
        OfferCase{"OlderWithAnUnreadablePackageAddress",
                  manifest_with("0.5.1", {{"macos-arm64", UpdateArtifact{"q.zip", "dl/q.zip", "", 1}}}), false},
        OfferCase{"NoVersionWithAForeignPackageHost",
                  manifest_with("0.6",
                                {{"macos-arm64", UpdateArtifact{"q.zip", "http://relay.example.com/q.zip", "", 1}}}),
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Offer, FillsTheUpdateFromTheManifest) {
    // The URL and digest carry blanks, and the size is the largest uint64, to show what is
    // trimmed, lowered or passed through.
    UpdateArtifact package{"Quirn 0.6.zip", "  /dl/Quirn.zip ", " ABCDEF0123xyz ", 18446744073709551615ull};
    // The ws scheme becomes http and the port stays. The trimmed relative URL replaces the relay's
    // path and query, while the digest is lowered but keeps its blanks.
    auto update = offered_update("ws://relay.example.com:8080/sub/tunnel?q=1",
                                 manifest_with("v0.6.0", {{"macos-arm64", package}}), "0.5.2");
    ASSERT_TRUE(update) << update.error().full();
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ(**update, (AvailableUpdate{"0.5.2", "v0.6.0", "Neu", "2025-03-01",
                                         "http://relay.example.com:8080/dl/Quirn.zip", "Quirn 0.6.zip",
                                         " abcdef0123xyz ", 18446744073709551615ull}));
}

TEST(Offer, BadPackageAddressOfANewerVersionFails) {
    auto foreign = offered_update(
        kRelay, manifest_with("0.6.0", {{"macos-arm64", UpdateArtifact{"q.zip", "https://cdn.example.com/q.zip", "", 1}}}),
        "0.5.2");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().outermost(), "Download-URL im Manifest verweist auf einen fremden Host");
    // "dl/q.zip" lacks the leading "/" that joins it onto the base, and it does not parse as an
    // absolute URL.
    auto relative = offered_update(
        kRelay, manifest_with("0.6.0", {{"macos-arm64", UpdateArtifact{"q.zip", "dl/q.zip", "", 1}}}), "0.5.2");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().outermost(), "Ungültige Download-URL im Update-Manifest");
}

// ---------------------------------------------------------------------------------------------
// The check against a fake update server

struct FakeServer {
    std::optional<std::string> client_error;  // the client cannot be made
    std::optional<std::string> send_error;    // no answer head
    // A status other than 200 needs a matching status_text, which ends up in the error message.
    unsigned status = 200;
    std::string status_text = "200 OK";
    std::string body;
    std::optional<std::string> body_error;

    // These counters record what the check did, so tests can show a step was skipped.
    int clients = 0;
    std::vector<std::string> urls;
    int body_reads = 0;
};

asio::awaitable<Result<std::string>> fake_body(FakeServer* s) {
    // The count is raised even on failure, so a test can show the body was never asked for.
    ++s->body_reads;
    if (s->body_error) co_return Error(*s->body_error);
    co_return Result<std::string>(boost::system::in_place_value, s->body);
}

asio::awaitable<Result<ManifestAnswer>> fake_get(FakeServer* s, std::string url) {
    s->urls.push_back(std::move(url));
    if (s->send_error) co_return Error(*s->send_error);
    ManifestAnswer answer;
    answer.status = s->status;
    answer.status_text = s->status_text;
    // The reader captures the server's address; check() runs the io_context to the end before the
    // server goes out of scope.
    answer.read_body = [s] { return fake_body(s); };
    co_return answer;
}

ManifestClient client_of(FakeServer& server) {
    // Every call to the factory is counted, so BadRelayUrlMakesNoClient can show the relay URL is
    // checked before any client is made.
    return [s = &server]() -> Result<ManifestGet> {
        ++s->clients;
        if (s->client_error) return Error(*s->client_error);
        return ManifestGet([s](std::string url) { return fake_get(s, std::move(url)); });
    };
}

const update_signing::KeyPair& test_key() {
    // The static local makes the key pair once per process and shares it between signing and
    // verifying.
    static const update_signing::KeyPair pair = [] {
        auto p = update_signing::test_key_pair();
        if (!p) throw std::runtime_error(p.error().full());
        return *p;
    }();
    return pair;
}

std::string signed_manifest(const std::string& version) {
    // The payload's digest "AB" comes back from the check as "ab".
    const std::string payload = R"({"version":")" + version +
                                R"(","notes":"Neu","artifacts":{"macos-arm64":)"
                                R"({"filename":"Quirn.zip","url":"/dl/Quirn.zip","sha256":"AB","size":7}}})";
    auto body = update_signing::sign_manifest(payload, test_key().private_key_pem);
    if (!body) throw std::runtime_error(body.error().full());
    return *body;
}

Result<std::optional<AvailableUpdate>> check(std::string relay, FakeServer& server) {
    asio::io_context io;
    // co_spawn with use_future returns a future; io.run() returns once the coroutine has finished,
    // and get() then yields its result.
    auto done = asio::co_spawn(io, check_for_update(std::move(relay), client_of(server), test_key().public_key_b64),
                               asio::use_future);
    io.run();
    return done.get();
}

TEST(Check, FindsTheUpdateOnTheRelaysBase) {
    FakeServer server;
    server.body = signed_manifest("0.6.0");
    // The trailing slash, the "/sub/tunnel" path and the query are all dropped before the manifest
    // path is joined.
    auto update = check("wss://relay.example.com/sub/tunnel/?q=1", server);
    ASSERT_TRUE(update) << update.error().full();
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->latest_version, "0.6.0");
    EXPECT_EQ((*update)->current_version, "0.5.2");
    EXPECT_EQ((*update)->download_url, "https://relay.example.com/dl/Quirn.zip");
    EXPECT_EQ((*update)->sha256, "ab");
    EXPECT_EQ(server.urls, std::vector<std::string>{"https://relay.example.com/api/client/update"});
}

TEST(Check, SameVersionGivesNothing) {
    FakeServer server;
    server.body = signed_manifest("v0.5.2");
    auto update = check(kRelay, server);
    ASSERT_TRUE(update) << update.error().full();
    EXPECT_FALSE(update->has_value());
}

TEST(Check, NotFoundGivesNothingWithoutReadingTheBody) {
    FakeServer server;
    server.status = 404;
    server.status_text = "404 Not Found";
    auto update = check(kRelay, server);
    ASSERT_TRUE(update) << update.error().full();
    EXPECT_FALSE(update->has_value());
    // A 404 ends the check before the body is read.
    EXPECT_EQ(server.body_reads, 0);
}

struct FailureCase {
    const char* name;
    std::string relay;
    FakeServer server;
    std::string error;  // outermost
    std::string cause;  // the inner message, empty when there is none
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

FakeServer answering(unsigned status, std::string status_text, std::string body = "") {
    FakeServer s;
    s.status = status;
    s.status_text = std::move(status_text);
    s.body = std::move(body);
    return s;
}

class CheckFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CheckFailure, HasItsGermanMessageOverTheCause) {
    // The case is copied because check() takes the server by non-const reference and updates its
    // counters.
    FailureCase c = GetParam();
    auto update = check(c.relay, c.server);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().outermost(), c.error);
    if (c.cause.empty()) {
        // Depth 1 means the message stands alone, with no cause under it.
        EXPECT_EQ(update.error().depth(), 1u) << update.error().full();
    } else {
        ASSERT_EQ(update.error().depth(), 2u) << update.error().full();
        // The cause is matched as a substring of the innermost message.
        EXPECT_NE(update.error().root().find(c.cause), std::string::npos) << update.error().root();
    }
}

FakeServer client_failing() {
    FakeServer s;
    s.client_error = "HTTP-Client für Update-Prüfung konnte nicht initialisiert werden";
    return s;
}
FakeServer send_failing() {
    FakeServer s;
    s.send_error = "could not connect to server";
    return s;
}
FakeServer body_failing() {
    FakeServer s;
    s.body_error = "timeout was reached";
    return s;
}

// RelayScheme fails before any client is made, while Client's message passes through unwrapped.
// Send and Body wrap the fake's message as the cause. A 204's empty body makes the JSON parser's
// end-of-input error the cause. A 302 that reaches the check counts as a failed query, and an
// empty signature fails its length check.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckFailure,
    ::testing::Values(
        FailureCase{"RelayScheme", "ftp://relay.example.com", FakeServer{}, "Nicht unterstütztes Relay-Protokoll: ftp", ""},
        FailureCase{"Client", kRelay, client_failing(),
                    "HTTP-Client für Update-Prüfung konnte nicht initialisiert werden", ""},
        FailureCase{"Send", kRelay, send_failing(), "Update-Server nicht erreichbar", "could not connect"},
        FailureCase{"ServerError", kRelay, answering(500, "500 Internal Server Error"),
                    "Update-Abfrage fehlgeschlagen (HTTP 500 Internal Server Error)", ""},
        FailureCase{"Redirect", kRelay, answering(302, "302 Found"), "Update-Abfrage fehlgeschlagen (HTTP 302 Found)", ""},
        FailureCase{"NoContent", kRelay, answering(204, "204 No Content"), "Ungültiges Update-Manifest-Format",
                    "EOF while parsing"},
        FailureCase{"Body", kRelay, body_failing(), "Update-Manifest konnte nicht gelesen werden", "timeout"},
        FailureCase{"Unsigned", kRelay, answering(200, "200 OK", R"({"payload":"{}","signature":""})"),
                    "Update-Signatur hat ungültige Länge", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Check, BadRelayUrlMakesNoClient) {
    FakeServer server;
    // "localhost:8080" parses with "localhost" as its scheme, which is refused before the client
    // factory is called.
    auto update = check("localhost:8080", server);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().outermost(), "Nicht unterstütztes Relay-Protokoll: localhost");
    EXPECT_EQ(server.clients, 0);
}

}  // namespace
}  // namespace quirn::updater
