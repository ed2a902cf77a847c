// The update check over the real HTTP client against the stand-in relay's update server: what each answer and
// fault of the server becomes, once through a proxy and once over TLS.
#include "quirn/updater/check.hpp"
#include "quirn/updater/http_client.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/testing/trust_anchors.hpp"
#include "quirn/update_signing/update_signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quirn::updater {
namespace {

namespace asio = boost::asio;
using relay_standin::HttpAnswer;
using relay_standin::RelayStandin;
using testing::HasSubstr;

// These are cleared in SetUp so that a proxy set in the environment cannot carry the requests;
// ThroughAProxy sets one again on purpose.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Signs `payload` with the test key pair. SetUp requires that pair to be the built-in key, so
// check_for_update accepts the envelope; a failure throws and ends the test.
std::string signed_envelope(const std::string& payload) {
    auto pair = update_signing::test_key_pair();
    if (!pair) throw std::runtime_error(pair.error().full());
    auto body = update_signing::sign_manifest(payload, pair->private_key_pem);
    if (!body) throw std::runtime_error(body.error().full());
    return *body;
}

// The payload offers 0.6.0 for macos-arm64 with a relative URL and an upper-case digest. The
// expected update shows that URL joined onto the relay's base and the digest lowered.
const std::string kPayload =
    R"({"version":"0.6.0","notes":"Neu","released_at":"2026-12-01","artifacts":{"macos-arm64":)"
    R"({"filename":"Quirn.zip","url":"/dl/Quirn.zip","sha256":"AB12","size":7}}})";

class CheckAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the test key as the built-in key, every signed envelope below would fail
        // verification.
        ASSERT_TRUE(update_signing::built_in_key_is_test_key()) << "the tests need the build folder's test key";
        // Each ScopedEnv given nullopt unsets its variable, and env_ holds it for the fixture's
        // life.
        for (const char* name : kProxyVariables) env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
        start_relay({});
    }
    void TearDown() override {
        // Anchors added by the TLS test would otherwise stay in place for the tests that run after
        // it.
        trust_anchors::clear_extra_anchors();
        rt_.stop();
    }

    void start_relay(relay_standin::Options options) {
        auto relay = RelayStandin::start(std::move(options));
        ASSERT_TRUE(relay) << relay.error().full();
        relay_ = std::move(*relay);
    }
    void set_env(const char* name, std::string value) {
        env_.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
    }
    // The session's relay URL as users give it: the WebSocket form with the tunnel path.
    std::string relay_url(const std::string& host = "127.0.0.1") const {
        std::string base = relay_->http_url(host);
        base.replace(0, 4, "ws");  // http → ws, https → wss
        return base + "/tunnel";
    }
    Result<std::optional<AvailableUpdate>> check(std::string relay) {
        // The coroutine runs on the fixture's runtime, and its blocking pool is handed to the
        // check.
        return test::run_async(rt_, check_for_update(std::move(relay), rt_.blocking_pool()));
    }

    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<RelayStandin> relay_;
};

TEST_F(CheckAgainstServer, FindsTheSignedUpdateOnTheRelaysHttpSide) {
    relay_->set_update_manifest(signed_envelope(kPayload));
    auto found = check(relay_url());
    ASSERT_TRUE(found) << found.error().full();
    ASSERT_TRUE(found->has_value());
    AvailableUpdate expected;
    expected.latest_version = "0.6.0";
    expected.notes = "Neu";
    expected.released_at = "2026-12-01";
    // The base is the relay's plain HTTP URL, not the ws form with /tunnel: the check maps ws to
    // http and drops the tunnel path before joining "/dl/Quirn.zip".
    expected.download_url = relay_->http_url() + "/dl/Quirn.zip";
    expected.filename = "Quirn.zip";
    expected.sha256 = "ab12";
    expected.size = 7;
    EXPECT_EQ(**found, expected);
    const auto seen = relay_->http_requests();
    // Exactly one request shows the check asks once, at the update path, without retries.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, relay_standin::kUpdatePath);
}

HttpAnswer status(unsigned code, std::string body = "") {
    HttpAnswer a;
    a.status = code;
    a.body = std::move(body);
    return a;
}

struct ServerCase {
    const char* name;
    std::optional<HttpAnswer> answer;  // none: the stand-in's default, 404
    std::optional<std::string> error;  // the outermost message; none: no update and no error
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

HttpAnswer cut_manifest() {
    HttpAnswer a = status(200, signed_envelope(kPayload));
    // The body ends after 20 bytes, which the check reports as a failed read rather than as a
    // format error.
    a.cut_after = 20;
    return a;
}

class CheckServerAnswers : public CheckAgainstServer, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(CheckServerAnswers, EachAnswerHasItsResult) {
    const ServerCase& c = GetParam();
    // Without an answer of its own the path keeps the default 404, which the check treats as no
    // update.
    if (c.answer) relay_->set_http_answer(relay_standin::kUpdatePath, *c.answer);
    auto found = check(relay_url());
    // A case with no expected error must succeed with an empty optional.
    if (!c.error) {
        ASSERT_TRUE(found) << found.error().full();
        EXPECT_FALSE(found->has_value());
        return;
    }
    ASSERT_FALSE(found);
    // Only the outermost message is compared; the full chain is printed when it differs.
    EXPECT_EQ(found.error().outermost(), *c.error) << found.error().full();
}

// A 404, the same version and a manifest without this platform's package all end without error and
// without update. Every other case maps to one outermost message; an unknown status keeps its
// number beside a placeholder reason.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckServerAnswers,
    ::testing::Values(
        ServerCase{"NoManifest", std::nullopt, std::nullopt},
        ServerCase{"SameVersion", status(200, signed_envelope(R"({"version":"v0.5.2","artifacts":{}})")), std::nullopt},
        ServerCase{"NoPackageForThisPlatform",
                   status(200, signed_envelope(R"({"version":"0.6.0","artifacts":{"windows-x64":)"
                                               R"({"filename":"q.exe","url":"/q.exe","sha256":"a","size":1}}})")),
                   std::nullopt},
        ServerCase{"Unavailable", status(503), "Update-Abfrage fehlgeschlagen (HTTP 503 Service Unavailable)"},
        ServerCase{"UnknownStatus", status(470), "Update-Abfrage fehlgeschlagen (HTTP 470 <unknown status code>)"},
        ServerCase{"BodyCut", cut_manifest(), "Update-Manifest konnte nicht gelesen werden"},
        ServerCase{"BodyOverTheLimit", status(200, std::string(kManifestBodyLimit + 1, ' ')),
                   "Update-Manifest konnte nicht gelesen werden"},
        ServerCase{"NotJson", status(200, "<html>Wartung</html>"), "Ungültiges Update-Manifest-Format"},
        ServerCase{"SignedByAnotherKey",
                   status(200,
                          [] {
                              // A fresh key pair gives an envelope of valid form whose signature
                              // is from a key other than the built-in one, so only the signature
                              // check fails.
                              auto other = update_signing::generate_key_pair();
                              if (!other) throw std::runtime_error(other.error().full());
                              auto body = update_signing::sign_manifest(kPayload, other->private_key_pem);
                              if (!body) throw std::runtime_error(body.error().full());
                              return *body;
                          }()),
                   "Update-Signaturprüfung fehlgeschlagen (Ed25519)"},
        ServerCase{"ForeignPackageHost",
                   status(200, signed_envelope(R"({"version":"0.6.0","artifacts":{"macos-arm64":)"
                                               R"({"filename":"q.zip","url":"http://example.com/q.zip",)"
                                               R"("sha256":"a","size":1}}})")),
                   "Download-URL im Manifest verweist auf einen fremden Host"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CheckAgainstServer, RedirectIsFollowedToTheManifest) {
    // The update path answers with a redirect, and the manifest is found only at the target.
    relay_->set_http_answer(relay_standin::kUpdatePath, HttpAnswer::redirect("/releases/current"));
    relay_->set_http_answer("/releases/current", status(200, signed_envelope(kPayload)));
    auto found = check(relay_url());
    ASSERT_TRUE(found) << found.error().full();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->latest_version, "0.6.0");
}

TEST_F(CheckAgainstServer, TotalTimeoutEndsASlowManifest) {
    HttpAnswer slow = status(200, signed_envelope(kPayload));
    slow.piece_size = 16;  // one piece every 2 s: the whole body would take minutes
    slow.pause = std::chrono::seconds(2);
    relay_->set_http_answer(relay_standin::kUpdatePath, slow);
    const auto started = std::chrono::steady_clock::now();
    auto found = check(relay_url());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().outermost(), "Update-Manifest konnte nicht gelesen werden") << found.error().full();
    // The 100 ms below the limit allow for timer slack, and the 8 s above it allow for a busy
    // machine.
    EXPECT_GE(took, kCheckTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(took, kCheckTimeout + std::chrono::seconds(8));
}

TEST_F(CheckAgainstServer, ServerDownIsUnreachable) {
    const std::string relay = relay_url();
    relay_.reset();  // nothing listens on its port any more
    auto found = check(relay);
    ASSERT_FALSE(found);
    // A connection failure is wrapped once, the German message over the client's own.
    EXPECT_EQ(found.error().outermost(), "Update-Server nicht erreichbar");
    EXPECT_EQ(found.error().depth(), 2u) << "the client's own message is the cause: " << found.error().full();
}

TEST_F(CheckAgainstServer, ThroughAProxy) {
    test::Tinyproxy proxy;
    // Only the variable for plain HTTP is set, since the relay URL here is ws and maps to http.
    set_env("HTTP_PROXY", proxy.url());
    relay_->set_update_manifest(signed_envelope(kPayload));
    // An address of the loopback listener that the proxy rules do not take for loopback.
    auto found = check(relay_url("[::ffff:127.0.0.1]"));
    ASSERT_TRUE(found) << found.error().full() << "\n" << proxy.log();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->latest_version, "0.6.0");
    const auto seen = relay_->http_requests();
    ASSERT_EQ(seen.size(), 1u);
    // The Via header that the proxy adds shows the one request went through it.
    EXPECT_THAT(seen[0].header("Via").value_or(""), HasSubstr("tinyproxy"));
}

TEST_F(CheckAgainstServer, OverTlsWithTheRelaysAuthority) {
    relay_standin::Options options;
    options.tls = true;
    start_relay(std::move(options));
    relay_->set_update_manifest(signed_envelope(kPayload));
    // The relay's CA is trusted for this test only; TearDown clears it.
    ASSERT_TRUE(trust_anchors::add_extra_anchor_pem(relay_->ca_pem()));
    auto found = check(relay_url());  // wss://…/tunnel
    ASSERT_TRUE(found) << found.error().full();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->download_url, relay_->http_url() + "/dl/Quirn.zip");
    // The https scheme follows from the wss relay URL.
    EXPECT_EQ((*found)->download_url.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace quirn::updater
