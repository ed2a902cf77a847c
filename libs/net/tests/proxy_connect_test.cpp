#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/net/proxy_connect.hpp"
#include "quirn/net/trust_anchors.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include "quirn/testing/net.hpp"
#include "quirn/testing/proxy_env.hpp"
#include "quirn/testing/runtime_end.hpp"
#include "quirn/testing/support.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quirn::proxy_connect {
namespace {

using relay_standin::RelayStandin;
using test::CleanProxyEnv;
using test::run_async;
using test::ScopedEnv;
using test::ScriptedProxy;

// Short bounds for the proxy steps that tests let run out; the whole opening, a TLS handshake under the sanitizers on
// a loaded machine included, gets time enough never to end a connection that works.
Timing short_timing() {
    // Starts from Timing's defaults; only the four bounds below are changed, so any other field
    // keeps its default.
    Timing t;
    // Long enough for a loaded machine: the tests that time out set their own shorter values.
    t.proxy_connect = 20s;
    t.connect_write = 20s;
    t.connect_read = 20s;
    // The whole-opening bound stays above each 20 s step bound, so a test that shortens only one
    // step sees that step run out first.
    t.open_limit = 30s;
    return t;
}

// TlsWrongHostNameRefused passes its own pki made for another host name; the other TLS tests leave
// it as nullopt.
relay_standin::Options tls_options(std::optional<relay_standin::TestPki> pki = std::nullopt) {
    relay_standin::Options o;
    o.tls = true;
    o.pki = std::move(pki);
    return o;
}

class NetTest : public ::testing::Test {
protected:
    void TearDown() override { trust_anchors::clear_extra_anchors(); }

    // Blocks until the opening finishes on rt, with default websocket Limits.
    Result<Opened> open(const std::string& url, Timing timing = short_timing()) {
        return run_async(rt, connect_ws_maybe_via_proxy(url, websocket::Limits{}, timing));
    }

    // Opens the tunnel WebSocket and checks the stand-in gets a frame over it.
    void expect_round_trip(const std::string& url, RelayStandin& relay) {
        auto opened = open(url);
        ASSERT_TRUE(opened) << opened.error().full();
        auto frame = proto::Frame::control(proto::msg::Register{});
        ASSERT_TRUE(frame);
        auto sent = run_async(rt, opened->connection.sender.send(websocket::Message::binary(frame->encode())));
        ASSERT_TRUE(sent) << sent.error().full();
        // Exactly one register within 5 s; a second one would mean the frame was delivered twice.
        EXPECT_TRUE(relay.wait_until([&] { return relay.registers().size() == 1; }, 5s));
    }

    // Members are destroyed in reverse order, so rt and its threads end before env.
    CleanProxyEnv env;
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
};

// Scripted proxy ---------------------------------------------------------------------------------

Result<std::string> connect_and_read_rest(async::Runtime& rt, const std::string& proxy_url, std::string host,
                                          std::uint16_t port, std::size_t rest, Timing timing = short_timing()) {
    // A proxy URL that does not parse returns its error at once, before anything runs on the
    // runtime.
    auto proxy = parse_absolute_url(proxy_url);
    if (!proxy) return proxy.error();
    // The coroutine lambda captures nothing and takes its inputs as by-value parameters, so they
    // live in the coroutine frame rather than in the temporary lambda object, which is gone before
    // the coroutine resumes.
    return run_async(rt, [](urls::url p, std::string h, std::uint16_t po, std::size_t n,
                            Timing t) -> asio::awaitable<Result<std::string>> {
        auto socket = co_await establish_http_connect(std::move(p), std::move(h), po, t);
        if (!socket) co_return std::move(socket).error();
        // Reads exactly n bytes that came after the proxy's answer; with n == 0 there is no read,
        // so a proxy that holds the connection open does not block the test.
        std::string more(n, '\0');
        if (n > 0) co_await asio::async_read(*socket, asio::buffer(more), asio::use_awaitable);
        co_return Result<std::string>(boost::system::in_place_value, std::move(more));
    }(std::move(*proxy), std::move(host), port, rest, timing));
}

struct AnswerCase {
    const char* name;
    std::string answer;
    // When set, this must equal the outermost error layer exactly; inner causes are not compared.
    std::optional<std::string> error;  // nullopt: the tunnel stands

    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectAnswers : public ::testing::TestWithParam<AnswerCase> {
protected:
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
};

TEST_P(ConnectAnswers, Decide) {
    ScriptedProxy proxy(GetParam().answer);
    auto r = connect_and_read_rest(rt, proxy.url(), "relay.example", 443, 0);
    if (!GetParam().error) {
        EXPECT_TRUE(r) << r.error().full();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), *GetParam().error);
    }
}

// The table covers status codes that are accepted (200 with or without a reason, "+200"), others
// that are rejected (407, 204, an out-of-range 65736, a line that is not a status), an early
// close, and the 16384-byte header limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectAnswers,
    ::testing::Values(
        AnswerCase{"Established", "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n", std::nullopt},
        AnswerCase{"Http10Bare", "HTTP/1.0 200\r\n\r\n", std::nullopt},
        AnswerCase{"PlusSign", "HTTP/1.1 +200 OK\r\n\r\n", std::nullopt},
        AnswerCase{"AuthRequired", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                   "HTTP proxy rejected CONNECT to relay.example:443: HTTP/1.1 407 Proxy Authentication Required"},
        // Another success code is no tunnel either.
        AnswerCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n",
                   "HTTP proxy rejected CONNECT to relay.example:443: HTTP/1.1 204 No Content"},
        AnswerCase{"Garbage", "nonsense\r\n\r\n", "HTTP proxy rejected CONNECT to relay.example:443: nonsense"},
        AnswerCase{"StatusOutOfRange", "HTTP/1.1 65736 x\r\n\r\n",
                   "HTTP proxy rejected CONNECT to relay.example:443: HTTP/1.1 65736 x"},
        AnswerCase{"ClosedEarly", "HTTP/1.1 200 OK\r\n", "HTTP proxy closed connection during CONNECT handshake"},
        AnswerCase{"HeaderTooLong", "HTTP/1.1 200 OK\r\nX: " + std::string(16384, 'a'),
                   "HTTP proxy response header exceeded 16384 bytes"},
        // 20 bytes before the filler and 4 after it: the header ends exactly at byte 16384, or one byte later.
        AnswerCase{"EndsExactlyAtLimit", "HTTP/1.1 200 OK\r\nX: " + std::string(16360, 'a') + "\r\n\r\n",
                   std::nullopt},
        AnswerCase{"EndsOneByteLate", "HTTP/1.1 200 OK\r\nX: " + std::string(16361, 'a') + "\r\n\r\n",
                   "HTTP proxy response header exceeded 16384 bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

// With ScriptedProxy::After::Hold the proxy keeps the connection open, so the five bytes it sent
// after its answer can still be read from the tunnel socket. The target port appears in both the
// CONNECT line and the Host header.
TEST(ConnectRequest, ExactBytesWithCredentialsAndBytesAfterTheAnswerStay) {
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\nEXTRA", ScriptedProxy::After::Hold);
    auto r = connect_and_read_rest(rt, "http://us%20er@127.0.0.1:" + std::to_string(proxy.port()), "relay.example",
                                   8443, 5);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, "EXTRA");
    EXPECT_EQ(proxy.request(),
              "CONNECT relay.example:8443 HTTP/1.1\r\nHost: relay.example:8443\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic dXMlMjBlcjo=\r\n\r\n");  // "us%20er:" as written, not decoded
}

TEST(ConnectRequest, PasswordWithoutUserAndIpv6Target) {
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedProxy::After::Hold);
    // Brackets are kept as given for an IPv6 target. An empty user with a password still produces
    // a Proxy-Authorization header.
    auto r = connect_and_read_rest(rt, "http://:pw@127.0.0.1:" + std::to_string(proxy.port()), "[2001:db8::1]", 443, 0);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(proxy.request(),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic OnB3\r\n\r\n");
    ScriptedProxy bare("HTTP/1.1 200 OK\r\n\r\n", ScriptedProxy::After::Hold);
    // An unbracketed IPv6 target is bracketed in both the CONNECT line and the Host header. With
    // no credentials in the proxy URL there is no Proxy-Authorization header at all.
    auto b = connect_and_read_rest(rt, bare.url(), "2001:db8::2", 80, 0);
    ASSERT_TRUE(b) << b.error().full();
    EXPECT_EQ(bare.request(), "CONNECT [2001:db8::2]:80 HTTP/1.1\r\nHost: [2001:db8::2]:80\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ConnectRequest, SilentProxyTimesOut) {
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    // An empty answer on a held connection leaves the CONNECT read waiting, so only connect_read
    // can end it.
    ScriptedProxy proxy("", ScriptedProxy::After::Hold);
    Timing t = short_timing();
    t.connect_read = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = connect_and_read_rest(rt, proxy.url(), "relay.example", 443, 0, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "timed out reading HTTP CONNECT response");
    // 290 ms rather than 300 ms leaves room for timer and clock granularity, while still showing
    // the read waited for its bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST(ConnectRequest, RefusedProxy) {
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    // The port comes from test::free_port and is expected to have no listener, so the connect to
    // the proxy is refused.
    const auto port = test::free_port();
    auto r = connect_and_read_rest(rt, "http://127.0.0.1:" + std::to_string(port), "relay.example", 443, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "failed connecting to HTTP proxy 127.0.0.1:" + std::to_string(port));
    // Two layers: the message naming the proxy wraps the underlying connect error.
    EXPECT_EQ(r.error().depth(), 2u);
}

// Direct connections and TLS -------------------------------------------------------------------

TEST_F(NetTest, DirectPlainWebSocket) {
    auto relay = RelayStandin::start();
    ASSERT_TRUE(relay) << relay.error().full();
    expect_round_trip("ws://127.0.0.1:" + std::to_string((*relay)->port()) + "/tunnel", **relay);
}

TEST_F(NetTest, TlsWithTheTestAuthorityAcceptedByNameAndAddress) {
    auto relay = RelayStandin::start(tls_options());
    ASSERT_TRUE(relay) << relay.error().full();
    ASSERT_TRUE(trust_anchors::add_extra_anchor_pem((*relay)->ca_pem()));
    const auto port = std::to_string((*relay)->port());
    expect_round_trip("wss://localhost:" + port + "/tunnel", **relay);
    auto again = open("wss://127.0.0.1:" + port + "/tunnel");
    EXPECT_TRUE(again) << again.error().full();
}

TEST_F(NetTest, TlsUnknownAuthorityRefused) {
    auto relay = RelayStandin::start(tls_options());
    ASSERT_TRUE(relay) << relay.error().full();
    const std::string url = "wss://127.0.0.1:" + std::to_string((*relay)->port()) + "/tunnel";
    auto r = open(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "failed to connect to relay " + url);
    // No anchor is added here, so verification fails on the issuer. The relay must record no
    // register, because the opening failed before any frame could be sent.
    EXPECT_NE(r.error().full().find("unable to get local issuer certificate"), std::string::npos) << r.error().full();
    EXPECT_EQ((*relay)->registers().size(), 0u);
}

TEST_F(NetTest, TlsWrongHostNameRefused) {
    auto pki = relay_standin::make_test_pki({"relay.invalid"}, {});
    ASSERT_TRUE(pki) << pki.error().full();
    auto relay = RelayStandin::start(tls_options(*pki));
    ASSERT_TRUE(relay) << relay.error().full();
    ASSERT_TRUE(trust_anchors::add_extra_anchor_pem((*relay)->ca_pem()));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto r = open("wss://" + host + ":" + std::to_string((*relay)->port()) + "/tunnel");
        ASSERT_FALSE(r) << host;
        EXPECT_NE(r.error().full().find("invalid peer certificate"), std::string::npos) << r.error().full();
        EXPECT_NE(r.error().full().find("mismatch"), std::string::npos) << r.error().full();
    }
}

TEST_F(NetTest, DirectFailuresNameTheUrlWithoutCredentials) {
    const auto port = std::to_string(test::free_port());
    // Nothing listens on this port. The check is that the failure message repeats the URL without
    // its user and password.
    auto r = open("ws://alice:hunter2@127.0.0.1:" + port + "/tunnel");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "failed to connect to relay ws://127.0.0.1:" + port + "/tunnel");
    EXPECT_EQ(r.error().full().find("hunter2"), std::string::npos);

    auto relay = RelayStandin::start();
    ASSERT_TRUE(relay);
    auto wrong_path = open("ws://127.0.0.1:" + std::to_string((*relay)->port()) + "/elsewhere");
    ASSERT_FALSE(wrong_path);
    EXPECT_NE(wrong_path.error().full().find("404"), std::string::npos) << wrong_path.error().full();

    auto bad = open("ws://[oops/tunnel");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "invalid ws url: ws://[oops/tunnel");
}

TEST_F(NetTest, StalledRelayEndsTheAttempt) {
    // Accepts TCP and never answers the WebSocket handshake.
    ScriptedProxy silent("", ScriptedProxy::After::Hold);
    Timing t = short_timing();
    // Only the whole-opening bound is shortened. Finishing well under 3 s, against 20 s step
    // bounds, shows that open_limit ended the attempt.
    t.open_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = open("ws://127.0.0.1:" + std::to_string(silent.port()) + "/tunnel", t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "failed to connect to relay ws://127.0.0.1:" + std::to_string(silent.port()) +
                                         "/tunnel");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Through a real tinyproxy ---------------------------------------------------------------------

// The IPv4-mapped form of 127.0.0.1 reaches the loopback stand-in but is not on the never-proxied list.
const std::string kMappedLoopback = "[::ffff:127.0.0.1]";

// Both a plain and a TLS opening go through the proxy, and the proxy's log must show a CONNECT.
TEST_F(NetTest, ThroughTinyproxyPlainAndTls) {
    test::Tinyproxy proxy;
    // The variables are set in both upper and lower case, so both spellings are exercised.
    ScopedEnv http("HTTP_PROXY", proxy.url());
    ScopedEnv https("https_proxy", proxy.url());
    auto plain = RelayStandin::start();
    ASSERT_TRUE(plain);
    // The mapped loopback address is used so the relay is not exempt from the proxy, as it would
    // be for 127.0.0.1.
    expect_round_trip("ws://" + kMappedLoopback + ":" + std::to_string((*plain)->port()) + "/tunnel", **plain);

    auto secure = RelayStandin::start(tls_options());
    ASSERT_TRUE(secure);
    ASSERT_TRUE(trust_anchors::add_extra_anchor_pem((*secure)->ca_pem()));
    expect_round_trip("wss://" + kMappedLoopback + ":" + std::to_string((*secure)->port()) + "/tunnel", **secure);
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST_F(NetTest, TinyproxyAuthentication) {
    // The proxy is started with one user and password, so requests without credentials are
    // refused.
    test::Tinyproxy proxy({{"alice", "s3cret"}});
    auto relay = RelayStandin::start();
    ASSERT_TRUE(relay);
    const auto port = std::to_string((*relay)->port());
    const std::string url = "ws://" + kMappedLoopback + ":" + port + "/tunnel";
    {
        ScopedEnv http("HTTP_PROXY", proxy.url());
        auto r = open(url);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(),
                  "HTTP proxy rejected CONNECT to " + kMappedLoopback + ":" + port +
                      ": HTTP/1.0 407 Proxy Authentication Required");
    }
    ScopedEnv http("HTTP_PROXY", proxy.url("alice:s3cret@"));
    expect_round_trip(url, **relay);
}

TEST_F(NetTest, LoopbackRelayBypassesAProxy) {
    ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(test::free_port()));
    auto relay = RelayStandin::start();
    ASSERT_TRUE(relay);
    expect_round_trip("ws://127.0.0.1:" + std::to_string((*relay)->port()) + "/tunnel", **relay);
}

TEST_F(NetTest, HandshakeFailureThroughProxyNamesTheRelay) {
    test::Tinyproxy proxy;
    ScopedEnv https("HTTPS_PROXY", proxy.url());
    auto relay = RelayStandin::start(tls_options());  // its authority is not trusted
    ASSERT_TRUE(relay);
    const std::string url = "wss://" + kMappedLoopback + ":" + std::to_string((*relay)->port()) + "/tunnel";
    auto r = open(url);
    ASSERT_FALSE(r);
    // The outermost error names the relay URL, not the proxy.
    EXPECT_EQ(r.error().outermost(), "failed websocket/TLS handshake through proxy to " + url);
}

// Name lookups that outlive their runtime ---------------------------------------------------------

// A name lookup on its own thread that answers (a failure) only when the test lets it.
class HeldLookup {
public:
    NameLookup lookup() const {
        // Each copy of the lambda holds the shared state, so the lookup's thread keeps it alive
        // until the lambda is destroyed. The lookup reports that it has started, then blocks until
        // release and answers with an error.
        return [s = state_](const std::string&, std::uint16_t) -> Result<std::vector<asio::ip::tcp::endpoint>> {
            std::unique_lock lock(s->mutex);
            s->entered = true;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->released; });
            return Error("lookup released");
        };
    }
    bool wait_entered() {
        std::unique_lock lock(state_->mutex);
        // Bounded at 10 s, so a lookup that never starts fails the test instead of hanging it.
        return state_->changed.wait_for(lock, 10s, [&] { return state_->entered; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    // The lookup's thread has let go of the answer's state: whatever it sent into is gone with the lookup.
    bool wait_thread_done() {
        // A use count of 1 means only this HeldLookup still holds the state: every copy of the
        // lookup lambda, and whatever it held, has been destroyed.
        return test::eventually([&] { return state_.use_count() == 1; }, 10s);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A one-hour bound means only ending the context or stopping the task can finish the opening
// within the test.
Timing unbounded_opening() {
    Timing t;
    t.open_limit = 1h;
    return t;
}

// The opening waits for the lookup when its context ends: the waiting coroutine ends with the context, and the
// lookup's answer later goes nowhere.
TEST(NameLookupAfterTheRuntime, AnswerAfterTheEndWhileTheWaitWasUnderWay) {
    CleanProxyEnv env;
    HeldLookup lookup;
    std::atomic<bool> finished{false};
    {
        test::OneThreadContext ctx;
        asio::co_spawn(asio::make_strand(ctx.io->get_executor()),
                       connect_ws_maybe_via_proxy("ws://relay.example.invalid/tunnel", websocket::Limits{},
                                                  unbounded_opening(), lookup.lookup()),
                       [&finished](std::exception_ptr, Result<Opened>) { finished = true; });
        // The lookup has to be blocked before the context ends, so the end happens while the wait
        // is under way.
        ASSERT_TRUE(lookup.wait_entered());
        ctx.end();
    }
    // The completion handler never ran: ending the context did not complete the opening.
    EXPECT_FALSE(finished) << "the opening was still waiting for its lookup";
    // Only now does the lookup answer, after its context is gone.
    lookup.release();
    EXPECT_TRUE(lookup.wait_thread_done());
}

// A stop abandons the lookup: the opening ends at once, the runtime ends, and the answer comes afterwards.
TEST(NameLookupAfterTheRuntime, AnswerAfterAStopAbandonedIt) {
    CleanProxyEnv env;
    HeldLookup lookup;
    {
        async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
        async::Task opening = async::Task::spawn(rt.executor(), [](NameLookup l) -> asio::awaitable<void> {
            (void)co_await connect_ws_maybe_via_proxy("ws://relay.example.invalid/tunnel", websocket::Limits{},
                                                      unbounded_opening(), std::move(l));
        }(lookup.lookup()));
        ASSERT_TRUE(lookup.wait_entered());
        // Stops the task while the lookup is still blocked; the task must finish without waiting
        // for the lookup to answer.
        opening.abort();
        EXPECT_TRUE(test::eventually([&] { return opening.is_finished(); }, 10s)) << "the stop waited for the lookup";
    }
    // Released only after the runtime has been destroyed at the end of the scope above.
    lookup.release();
    EXPECT_TRUE(lookup.wait_thread_done());
}

// The answer comes while the runtime ends: the lookup's thread has posted the answer and still holds its copies of
// the waiter's executor and work when the end begins. The end waits for them; nothing of the runtime is touched
// after it.
TEST(NameLookupAfterTheRuntime, AnswerAsTheRuntimeEnds) {
    CleanProxyEnv env;
    HeldLookup lookup;
    test::EndInsidePass end;
    std::atomic<bool> finished{false};
    {
        test::OneThreadContext ctx;
        // The end helper is given the runner thread's id before the opening starts.
        end.set_runner(ctx.runner.get_id());
        asio::co_spawn(asio::make_strand(ctx.io->get_executor()),
                       connect_ws_maybe_via_proxy("ws://relay.example.invalid/tunnel", websocket::Limits{},
                                                  unbounded_opening(), lookup.lookup()),
                       [&finished](std::exception_ptr, Result<Opened> r) {
                           EXPECT_FALSE(r);
                           finished = true;
                       });
        ASSERT_TRUE(lookup.wait_entered());
        // The opening parks in the wait for the answer within the handler that started the lookup: answered before,
        // the answer would be taken without a wake-up from the lookup's thread.
        ASSERT_TRUE(ctx.settled());
        // The lookup answers while the context is still running, so the answer is posted into a
        // live context.
        lookup.release();
        ASSERT_TRUE(end.wait_posted());
        // The answer is an error, and the completion handler must run and record it before the
        // context ends.
        EXPECT_TRUE(test::eventually([&] { return finished.load(); }, 10s)) << "the answer did not end the opening";
        ctx.end();
        // Called after ctx.end(); held_into_the_end then checks that the lookup's copies were
        // still held when the end began.
        end.context_gone();
    }
    EXPECT_TRUE(end.held_into_the_end());
    EXPECT_TRUE(lookup.wait_thread_done());
}

TEST(TrustAnchors, BuiltInListIsCompiledIn) {
    // More than 100 built-in anchors must be present, and a string that is not a PEM certificate
    // is refused as an extra anchor.
    EXPECT_GT(trust_anchors::builtin_count(), 100u);
    EXPECT_FALSE(trust_anchors::add_extra_anchor_pem("not a certificate"));
}

}  // namespace
}  // namespace quirn::proxy_connect
