// The stand-in engine on its own: authorization, endpoints, WebSocket behaviour and scripted faults.
#include "quirn/testing/engine_standin.hpp"
#include "quirn/testing/raw_http.hpp"

#include "quirn/base/child_process.hpp"
#include "quirn/telk_standin/program_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using quirn::ChildProcess;

using quirn::test::kStandinPassword;
using quirn::test::StandinEngine;

// StandinEngine starts the engine with kStandinPassword, and every test treats a zero port as the
// engine never becoming reachable, so it asserts on the port before sending any request.
TEST(Standin, HealthNeedsNoPasswordEverythingElseNeedsTheBearer) {
    StandinEngine s;
    auto port = s.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(raw_http::request(port, "GET", "/healthz").status, 200);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // Every header set is tried on every protected path. No header, a wrong token, the password
    // cut short, the password with one extra character, and the right password under the Basic
    // scheme all give 401, so the check compares the whole value and the scheme.
    const std::vector<Case> cases = {
        {{}, 401},
        {{{"authorization", "Bearer wrong"}}, 401},
        {{{"authorization", "Bearer " + kStandinPassword.substr(0, 31)}}, 401},
        {{{"authorization", "Bearer " + kStandinPassword + "0"}}, 401},
        {{{"authorization", "Basic " + kStandinPassword}}, 401},
        {{{"authorization", "Bearer " + kStandinPassword}}, 200},
    };
    for (const auto& path : {"/", "/api/info", "/echo", "/bulk?n=1"}) {
        for (const auto& c : cases) {
            auto r = raw_http::request(port, "GET", path, c.headers);
            // The message names the path and the header value, so a failure shows which
            // combination broke.
            EXPECT_EQ(r.status, c.status) << path << " " << (c.headers.empty() ? "" : c.headers[0].second);
        }
    }
    auto page = raw_http::request(port, "GET", "/", raw_http::bearer(kStandinPassword));
    // The root page must contain script that opens a WebSocket.
    EXPECT_THAT(page.body, HasSubstr("new WebSocket("));
    EXPECT_THAT(raw_http::request(port, "GET", "/nope", raw_http::bearer(kStandinPassword)).status, 404);
    // stop() hands back what the engine wrote to standard error, and the password must never
    // appear in it.
    EXPECT_THAT(s.stop(), Not(HasSubstr(kStandinPassword)));
}

// The engine is spawned directly, without the harness and with only PATH in its environment, so it
// has no password, and even an empty bearer must not match.
TEST(Standin, WithoutAPasswordNothingButHealthIsServed) {
    ChildProcess::Options o;
    o.argv = {telk_standin::program_path(), "--addr=127.0.0.1", "--port=0", "--enable-basic-auth=true"};
    o.env = {"PATH=/usr/bin:/bin"};
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    auto err = child->take_stderr();
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(err.get(), &c, 1) == 1) line += c;
    std::smatch m;
    // The port is taken from the digits between a colon and a space on that line; for example,
    // ":40123 " gives 40123.
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(:(\d+) )")));
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    EXPECT_EQ(raw_http::request(port, "GET", "/healthz").status, 200);
    // An empty token after "Bearer " and a bare "Bearer" are both refused.
    EXPECT_EQ(raw_http::request(port, "GET", "/api/info", {{"authorization", "Bearer "}}).status, 401);
    EXPECT_EQ(raw_http::request(port, "GET", "/api/info", {{"authorization", "Bearer"}}).status, 401);
}

TEST(Standin, InfoReportsTheParsedFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    // Each argument set maps to one quality name. crf 18 with paint-over 8 gives sharp, 20 with 12
    // gives balanced, and 26 with 18 gives low_bandwidth. A lone --crf=26 fits none of these sets
    // and gives custom. --read-only sets view_only, and --audio-enabled=false turns audio off.
    const std::vector<Case> cases = {
        {{"--audio-enabled=true", "--file-transfers=upload,download", "--display=0", "--crf=18", "--paintover-crf=8",
          "--framerate=60", "--max-kbps=40000", "--max-capture-pixels=16000000"},
         R"("view_only":false,"display":0,"quality":"sharp","audio":true)"},
        {{"--audio-enabled=false", "--read-only", "--display=2", "--crf=20", "--paintover-crf=12", "--framerate=60",
          "--max-kbps=25000", "--capture-scale=1.0"},
         R"("view_only":true,"display":2,"quality":"balanced","audio":false)"},
        {{"--display=1", "--crf=26", "--paintover-crf=18", "--framerate=30", "--max-kbps=8000",
          "--max-capture-pixels=2100000", "--standin-instance=7"},
         R"("view_only":false,"display":1,"quality":"low_bandwidth","audio":true)"},
        {{"--crf=26"}, R"("quality":"custom")"},
    };
    for (const auto& c : cases) {
        StandinEngine s(c.args);
        auto port = s.port();
        ASSERT_NE(port, 0);
        auto r = raw_http::request(port, "GET", "/api/info", raw_http::bearer(kStandinPassword));
        EXPECT_EQ(r.status, 200);
        EXPECT_THAT(r.body, HasSubstr(c.expect));
        // The reported pid must be the child's own. The instance number is 1 unless
        // --standin-instance sets it.
        EXPECT_THAT(r.body, HasSubstr("\"pid\":" + std::to_string(s.pid()) + ","));
        EXPECT_THAT(r.body, HasSubstr(c.args.back() == "--standin-instance=7" ? "\"instance\":7," : "\"instance\":1,"));
        // The args list must begin with the address and port flags, ahead of the case's own
        // arguments.
        EXPECT_THAT(r.body, HasSubstr("\"args\":[\"--addr=127.0.0.1\",\"--port=0\""));
    }
}

TEST(Standin, EchoBulkAndCutOffBody) {
    StandinEngine s;
    auto port = s.port();
    ASSERT_NE(port, 0);
    auto headers = raw_http::bearer(kStandinPassword);
    headers.emplace_back("x-test", "one");
    // Echo takes any method and any target under /echo, here a sub-path with a query.
    auto echo = raw_http::request(port, "PUT", "/echo/sub?q=1", headers, "hello body");
    EXPECT_EQ(echo.status, 200);
    EXPECT_THAT(echo.body, HasSubstr(R"("method":"PUT","target":"/echo/sub?q=1")"));
    EXPECT_THAT(echo.body, HasSubstr(R"({"name":"x-test","value":"one"})"));
    // The authorization header is echoed with its value replaced, and the password appears nowhere
    // in the echo.
    EXPECT_THAT(echo.body, HasSubstr(R"({"name":"authorization","value":"[redacted]"})"));
    // body_len counts bytes: "hello body" is 10.
    EXPECT_THAT(echo.body, HasSubstr(R"("body":"hello body","body_len":10,"body_sha256":")"));
    EXPECT_THAT(echo.body, Not(HasSubstr(kStandinPassword)));

    // Bulk returns n bytes of the alphabet repeated. The first 27 bytes show the wrap from z back
    // to a, and byte 299999 is 'a' + 299999 % 26 = 'a' + 11, that is 'l'.
    auto bulk = raw_http::request(port, "GET", "/bulk?n=300000", raw_http::bearer(kStandinPassword));
    EXPECT_EQ(bulk.status, 200);
    EXPECT_EQ(bulk.headers["content-length"], "300000");
    ASSERT_EQ(bulk.body.size(), 300000u);
    EXPECT_EQ(bulk.body.substr(0, 27), "abcdefghijklmnopqrstuvwxyza");
    EXPECT_EQ(bulk.body.back(), static_cast<char>('a' + 299999 % 26));

    // Cutoff advertises n bytes in Content-Length but sends only `send` bytes of 'c' and then
    // closes. The client therefore sees 100 of 1000 bytes and a closed connection.
    auto cut = raw_http::request(port, "GET", "/cutoff?n=1000&send=100", raw_http::bearer(kStandinPassword));
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.headers["content-length"], "1000");
    EXPECT_EQ(cut.body, std::string(100, 'c'));
    EXPECT_TRUE(cut.closed);
}

TEST(Standin, WebSocketEchoCloseCodeAndSubprotocol) {
    StandinEngine s;
    auto port = s.port();
    ASSERT_NE(port, 0);
    struct Case {
        std::optional<std::string> offered;
        std::optional<std::string> chosen;
    };
    // With no offer, or an offer holding no telk name, the 101 carries no Sec-WebSocket-Protocol
    // header. With both telk.v2 and telk.v1 offered, telk.v2 is chosen.
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {"chat, superchat", std::nullopt},
                                           {"x, telk.v2, telk.v1", "telk.v2"},
                                           {"telk.v1", "telk.v1"}}) {
        auto headers = raw_http::bearer(kStandinPassword);
        if (c.offered) headers.emplace_back("sec-websocket-protocol", *c.offered);
        auto [res, ws] = raw_http::ws_open(port, "/ws", headers);
        ASSERT_EQ(res.status, 101);
        if (c.chosen) {
            EXPECT_EQ(res.headers["sec-websocket-protocol"], *c.chosen);
        } else {
            EXPECT_EQ(res.headers.count("sec-websocket-protocol"), 0u);
        }
    }

    auto [res, ws] = raw_http::ws_open(port, "/ws", raw_http::bearer(kStandinPassword));
    ASSERT_EQ(res.status, 101);
    // Opcode 0x1 is a text frame and 0x2 a binary frame. Each comes back with the same opcode and
    // payload.
    ASSERT_TRUE(raw_http::ws_send(ws, 0x1, "hi there"));
    auto text = raw_http::ws_recv(ws);
    EXPECT_EQ(text.opcode, 0x1);
    EXPECT_EQ(text.payload, "hi there");
    // The binary payload starts with a zero byte and is 304 bytes long. That is over 125, so the
    // frame needs the extended length form.
    std::string binary("\x00\x01\xff\xfe", 4);
    binary += std::string(300, 'b');
    ASSERT_TRUE(raw_http::ws_send(ws, 0x2, binary));
    auto bin = raw_http::ws_recv(ws);
    EXPECT_EQ(bin.opcode, 0x2);
    EXPECT_EQ(bin.payload, binary);
    // A text message of the form "close:CODE:REASON" makes the engine send a close frame (opcode
    // 0x8). Its payload is the code as two big-endian bytes followed by the reason, and 4001 is
    // 0x0FA1.
    ASSERT_TRUE(raw_http::ws_send(ws, 0x1, "close:4001:bye"));
    auto close = raw_http::ws_recv(ws);
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.payload, std::string("\x0f\xa1") + "bye");

    // A close query on the upgrade target makes the engine close right after the handshake, with
    // that code and no reason. 1011 is 0x03F3.
    auto [res2, ws2] = raw_http::ws_open(port, "/ws?close=1011", raw_http::bearer(kStandinPassword));
    ASSERT_EQ(res2.status, 101);
    auto close2 = raw_http::ws_recv(ws2);
    EXPECT_EQ(close2.opcode, 0x8);
    EXPECT_EQ(close2.payload, std::string("\x03\xf3"));

    // Without the bearer, the upgrade itself is refused with 401 instead of 101.
    auto [denied, none] = raw_http::ws_open(port, "/ws", {});
    EXPECT_EQ(denied.status, 401);
}

TEST(Standin, ScriptedFaults) {
    {
        // never-ready keeps /healthz at 503 while the authorized endpoints still answer.
        StandinEngine s({"--standin-fault=never-ready"});
        auto port = s.port();
        ASSERT_NE(port, 0);
        EXPECT_EQ(raw_http::request(port, "GET", "/healthz").status, 503);
        EXPECT_EQ(raw_http::request(port, "GET", "/api/info", raw_http::bearer(kStandinPassword)).status, 200);
    }
    {
        StandinEngine s({"--standin-fault=hang"});
        auto port = s.port();
        ASSERT_NE(port, 0);
        // hang leaves requests unanswered. With a 300 ms limit the request gives up with status 0,
        // and the connection stays open.
        auto r = raw_http::request(port, "GET", "/healthz", {}, {}, 300ms);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.closed);
    }
    {
        // Fault tokens combine with commas. Here the engine writes three numbered stderr lines and
        // then exits with status 3.
        StandinEngine s({"--standin-fault=exit=3,stderr-lines=3"});
        EXPECT_EQ(s.wait(), quirn::ExitStatus::exited(3));
        EXPECT_EQ(s.stop(),
                  "telk-standin: stderr line 1 of 3\ntelk-standin: stderr line 2 of 3\ntelk-standin: stderr line 3 of 3\n");
    }
    {
        auto start = std::chrono::steady_clock::now();
        StandinEngine s({"--standin-fault=signal=9,exit-after=200"});
        // The engine is killed by signal 9, no earlier than 200 ms after the clock was read.
        EXPECT_EQ(s.wait(), quirn::ExitStatus::signaled(9, false));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    }
    {
        auto start = std::chrono::steady_clock::now();
        // port() returns only once the engine listens, and ready-after holds that back for at
        // least 300 ms.
        StandinEngine s({"--standin-fault=ready-after=300"});
        EXPECT_NE(s.port(), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    {
        // crash-after ends the process with status 101 and leaves a message on standard error.
        StandinEngine s({"--standin-fault=crash-after=100"});
        EXPECT_EQ(s.wait(), quirn::ExitStatus::exited(101));
        EXPECT_THAT(s.stop(), HasSubstr("Display 1 is Asleep"));
    }
    {
        // flood writes 3,000,000 'x' bytes to standard error, then a "bad bytes: " line, then the
        // done line. /healthz keeps answering throughout.
        StandinEngine s({"--standin-fault=flood=3000000,invalid-utf8"});
        auto port = s.port();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(s.wait_for_stderr("stderr flood done\n"));
        EXPECT_EQ(raw_http::request(port, "GET", "/healthz").status, 200);  // served throughout
        auto err = s.stop();
        // The listening line may land inside the flood; everything else arrives in order.
        EXPECT_EQ(std::count(err.begin(), err.end(), 'x'), 3000000);
        // Everything after the last 'x' must start with the bad-bytes line and still hold the done
        // line, so any other line, such as the listening one, may only fall inside the flood.
        auto tail = err.substr(err.rfind('x') + 1);
        EXPECT_EQ(tail.find("\nbad bytes: \xff\xfe"), 0u) << tail.substr(0, 200);
        EXPECT_NE(tail.find("stderr flood done\n"), std::string::npos) << tail.substr(0, 200);
    }
    {
        // An unknown fault token makes the engine exit with status 2 and name the token.
        StandinEngine s({"--standin-fault=bogus"});
        EXPECT_EQ(s.wait(), quirn::ExitStatus::exited(2));
        EXPECT_THAT(s.stop(), HasSubstr("unknown fault token: bogus"));
    }
}

TEST(Standin, ScriptFileHandsOutInstancesAndFaults) {
    // The folder carries the test's pid, so runs in separate processes do not share a script.
    auto dir = std::filesystem::temp_directory_path() / ("quirn-standin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "script";
    // Each started engine takes the next script line in order, and '#' lines are skipped. Engines
    // past the last line run without a fault, so the fourth engine is fine.
    std::ofstream(script) << "# first engine fine, second never ready, later ones fine\nok\nnever-ready\nok\n";
    std::vector<std::pair<std::string, std::string>> env = {{"TELK_STANDIN_SCRIPT", script.string()}};
    std::vector<int> health;
    for (int i = 1; i <= 4; ++i) {
        StandinEngine s({}, env);
        auto port = s.port();
        ASSERT_NE(port, 0);
        health.push_back(raw_http::request(port, "GET", "/healthz").status);
        auto info = raw_http::request(port, "GET", "/api/info", raw_http::bearer(kStandinPassword));
        // Engines that share a script are numbered 1, 2, 3 and 4 in the order they start.
        EXPECT_THAT(info.body, HasSubstr("\"instance\":" + std::to_string(i) + ","));
    }
    EXPECT_EQ(health, (std::vector<int>{200, 503, 200, 200}));
    std::filesystem::remove_all(dir);
}

TEST(Standin, RefusesNonLoopbackAddressesAndTakenPorts) {
    {
        // A non-loopback address is refused with exit status 2.
        StandinEngine s({"--addr=0.0.0.0"});
        EXPECT_EQ(s.wait(), quirn::ExitStatus::exited(2));
    }
    StandinEngine first;
    auto port = first.port();
    ASSERT_NE(port, 0);
    // A second engine asked for a port that is already held exits with status 1, and its bind
    // error names the address.
    StandinEngine second({"--port=" + std::to_string(port)});
    EXPECT_EQ(second.wait(), quirn::ExitStatus::exited(1));
    EXPECT_THAT(second.stop(), HasSubstr("failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use"));
}

}  // namespace
