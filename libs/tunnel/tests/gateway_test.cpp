// End to end: curl and a WebSocket client as the supporter, through the stand-in relay's gateway, the tunnel and
// the stream forwarders, to the stand-in engine.
#include "engine_standin.hpp"
#include "tunnel_harness.hpp"

#include "quirn/base/child_process.hpp"
#include "quirn/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace quirn::tunnel::test {
namespace {

using quirn::test::StandinEngine;
using quirn::test::kStandinPassword;
using quirn::test::run_async;
using ::testing::HasSubstr;

struct Captured {
    int exit_code = -1;
    std::string out;
};

// Runs curl with `args` (silent, failing on HTTP errors is left to the caller) and collects its standard output.
Captured curl(std::vector<std::string> args) {
    ChildProcess::Options o;
    o.argv = {"curl", "--silent", "--show-error", "--max-time", "30"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = ChildProcess::current_environment();
    o.stdout_mode = ChildProcess::Stdio::Pipe;
    o.stderr_mode = ChildProcess::Stdio::Inherit;
    auto child = ChildProcess::spawn(o);
    if (!child) {
        ADD_FAILURE() << "cannot run curl (apt package curl): " << child.error().outermost();
        return {};
    }
    Captured c;
    auto fd = child->take_stdout();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c.out.append(buf, static_cast<std::size_t>(n));
    }
    auto status = child->wait();
    if (status && status->code()) c.exit_code = *status->code();
    return c;
}

class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        relay_standin::Options options;
        options.gateway = true;
        auto started = relay_standin::RelayStandin::start(options);
        ASSERT_TRUE(started) << started.error().outermost();
        relay = std::move(*started);
        ASSERT_TRUE(h.connect_with_engine(relay->http_url(), engine.port(), kStandinPassword));
        auto url = relay->gateway_base_url();
        ASSERT_TRUE(url);
        base = *url;
    }

    StandinEngine engine;
    std::unique_ptr<relay_standin::RelayStandin> relay;
    Harness h;
    std::string base;
};

TEST_F(Gateway, BaseUrlNamesTheSessionsViewerPath) {
    const auto registered = relay->last_registered();
    ASSERT_TRUE(registered);
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(relay->gateway_port()) + registered->viewer_path + "/");
}

TEST_F(Gateway, CurlGetsThePageInfoEchoAndBulkBody) {
    auto page = curl({"--fail", base});
    EXPECT_EQ(page.exit_code, 0);
    EXPECT_THAT(page.out, HasSubstr("new WebSocket("));

    auto info = curl({"--fail", base + "api/info"});
    EXPECT_THAT(info.out, HasSubstr("\"instance\":1"));

    auto echo = curl({"--fail", "-X", "POST", "-H", "content-type: text/plain", "-H", "Origin: https://elsewhere",
                      "--data-binary", "hello through the tunnel", base + "echo/x?y=1"});
    auto e = json::read<quirn::test::Echo>(echo.out);
    ASSERT_TRUE(e) << echo.out;
    EXPECT_EQ(e->target, "/echo/x?y=1");
    EXPECT_EQ(e->body, "hello through the tunnel");
    EXPECT_TRUE(e->values("origin").empty());
    EXPECT_EQ(e->values("host").front(), "127.0.0.1:" + std::to_string(engine.port()));

    // A chunked upload without length and a download larger than any single frame.
    auto chunked = curl({"--fail", "-X", "POST", "-H", "transfer-encoding: chunked", "--data-binary",
                         std::string(100000, 'z'), base + "sink"});
    EXPECT_EQ(chunked.out, R"({"body_len":100000})");
    auto bulk = curl({"--fail", base + "bulk?n=3000000"});
    ASSERT_EQ(bulk.out.size(), 3000000u);
    EXPECT_EQ(bulk.out.substr(0, 5), "abcde");

    // The engine's own statuses pass; a path outside the session is the gateway's 404.
    auto missing = curl({"-o", "/dev/null", "-w", "%{http_code}", base + "nothing"});
    EXPECT_EQ(missing.out, "404");
    auto outside = curl({"-o", "/dev/null", "-w", "%{http_code}",
                         "http://127.0.0.1:" + std::to_string(relay->gateway_port()) + "/s/0/"});
    EXPECT_EQ(outside.out, "404");
    EXPECT_TRUE(eventually([&] { return relay->gateway_streams() == 0; }));
}

TEST_F(Gateway, CutOffAnswerCutsTheSupportersConnectionOff) {
    auto cut = curl({"-o", "/dev/null", base + "cutoff?n=100000&send=1000"});
    EXPECT_NE(cut.exit_code, 0) << "curl must not see a complete answer";
}

TEST_F(Gateway, WebSocketClientTalksToTheEngine) {
    const auto port = relay->gateway_port();
    const auto path = relay->last_registered()->viewer_path + "/ws";
    auto result = run_async(h.rt, [](std::uint16_t p, std::string target) -> boost::asio::awaitable<std::string> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::ip::tcp::socket sock(websocket::fresh_strand(ex));
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), p);
        co_await sock.async_connect(endpoint, boost::asio::use_awaitable);
        websocket::ClientRequest req;
        req.host = "127.0.0.1:" + std::to_string(p);
        req.target = target;
        req.subprotocols = {"telk.v2"};
        auto connecting = websocket::connect(std::move(sock), std::nullopt, req, websocket::Limits{});
        auto connected = co_await std::move(connecting);
        if (!connected) co_return "connect failed: " + connected.error().outermost();
        std::string log;
        for (const auto& [name, value] : connected->response.headers) {
            if (name == "Sec-WebSocket-Protocol" || name == "sec-websocket-protocol") log += "protocol " + value + ";";
        }
        auto& c = connected->connection;
        auto hello = websocket::Message::text("hello");
        co_await c.sender.send(std::move(hello));
        auto bin = websocket::Message::binary(Bytes::copy_of(std::string(70000, '\x01')));
        co_await c.sender.send(std::move(bin));
        auto close_request = websocket::Message::text("close:4000:bye");
        co_await c.sender.send(std::move(close_request));
        for (;;) {
            auto m = co_await c.receiver.recv();
            if (!m) co_return log + "error " + m.error().outermost();
            if (!*m) co_return log + "ended";
            switch ((*m)->kind) {
                case websocket::MessageKind::Text: log += "text " + std::string((*m)->data.view()) + ";"; break;
                case websocket::MessageKind::Binary: log += "binary " + std::to_string((*m)->data.size()) + ";"; break;
                case websocket::MessageKind::Oversized: co_return log + "oversized";
                case websocket::MessageKind::Close:
                    co_return log + "close " + std::to_string((*m)->close_code.value_or(0)) + " " +
                        std::string((*m)->data.view());
            }
        }
    }(port, path));
    EXPECT_EQ(result, "protocol telk.v2;text hello;binary 70000;close 4000 bye");
    EXPECT_TRUE(eventually([&] { return relay->gateway_streams() == 0; }));
}

TEST_F(Gateway, HeadlessBrowserLoadsTheEnginePageAndItsWebSocket) {
    // The page's script opens the engine's WebSocket relative to the page and sends "hello". The browser runs until
    // the relay has carried that message (or patience ends); it is then stopped, with everything it started.
    // Chromium starts a dozen processes that wait on each other: it asks for the page after 2 s on an idle machine,
    // but after 30 to 80 s when its two cores also run busy loops and three sanitized tests that move hundreds of
    // MiB. Its patience is that of a browser on a loaded machine, short of the test's own time limit.
    constexpr auto kBrowserPatience = 240s;
    quirn::test::TempDir profile;
    ChildProcess::Options o;
    o.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + profile.path().string(), base};
    o.env = ChildProcess::current_environment();
    o.stdout_mode = ChildProcess::Stdio::Null;
    o.stderr_mode = ChildProcess::Stdio::Null;
    o.own_process_group = true;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child) << "cannot run chromium (apt package chromium): " << child.error().outermost();
    const auto carried = [&](proto::FrameKind kind, std::string_view text) {
        for (const auto& r : relay->received()) {
            if (r.frame.kind == kind && r.frame.payload.view().find(text) != std::string_view::npos) return true;
        }
        return false;
    };
    const bool echoed = relay->wait_until([&] { return carried(proto::FrameKind::WsText, "hello"); }, kBrowserPatience);
    child->kill_group(SIGKILL);
    (void)child->wait();
    EXPECT_TRUE(echoed) << "the page's WebSocket message never reached the engine";
}

}  // namespace
}  // namespace quirn::tunnel::test
