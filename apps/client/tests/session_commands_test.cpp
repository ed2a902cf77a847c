// The session commands' two bodies: the request each one sends to the service worker in service mode, and the
// in-process start and read-only change against a real engine (the stand-in).
#include "app_test_support.hpp"

#include "quirn/base/json.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace quirn::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = quirn::service_ipc;
using tcp = asio::ip::tcp;
using test::AppFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A service worker stand-in on 127.0.0.1: every connection's request line is recorded and answered with the
// same reply line.
class IpcLineServer {
public:
    explicit IpcLineServer(std::string reply_line)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), reply_(std::move(reply_line)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    IpcLineServer(const IpcLineServer&) = delete;
    IpcLineServer& operator=(const IpcLineServer&) = delete;
    ~IpcLineServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // Wakes the blocking accept.
        asio::io_context io;
        tcp::socket wake(io);
        boost::system::error_code ignored;
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            if (ec) continue;
            std::string line;
            asio::read_until(socket, asio::dynamic_buffer(line), '\n', ec);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            asio::write(socket, asio::buffer(reply_), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string reply_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards the members below
    bool stop_ = false;
    std::vector<std::string> requests_;
};

// --- service mode: each command's request ------------------------------------------------------------------

struct RemoteCase {
    std::string name;
    friend void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }
    std::string command;
    std::string args;
    ipc::IpcCommand expected;
};

const std::string kToken = "5d41402abc4b2a76b9719d911017c592aaaabbbbccccddddeeeeffff00001111";

class ServiceModeCommands : public AppFixture, public ::testing::WithParamInterface<RemoteCase> {
protected:
    // The worker's state: unlike anything the in-process controller could answer.
    static state::SessionSnapshot worker_state() {
        state::SessionSnapshot s;
        s.phase = state::ConnectionPhase::Connected;
        s.relay_url = "https://worker.example";
        s.session_code = "777-888";
        s.read_only = true;
        s.active_viewers = 2;
        return s;
    }

    quirn::test::TempDir tmp_;
    quirn::test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    IpcLineServer worker_{ipc::to_json(ipc::IpcReply(ipc::IpcReply::State{worker_state()})) + "\n"};

    void SetUp() override {
        const fs::path endpoint = tmp_.path() / "quirn-support-service" / "ipc.json";
        fs::create_directories(endpoint.parent_path());
        quirn::test::write_file(endpoint, ipc::to_json(ipc::IpcEndpointInfo{worker_.port(), kToken}));
        rt_.service_mode->store(true);
    }
};

TEST_P(ServiceModeCommands, SendTheirOperationAndFieldsAndAnswerWithTheWorkersState) {
    make_app();
    const auto before = json::write(controller_.snapshot());
    const auto& c = GetParam();
    auto a = answer(c.command, c.args);
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, json::write(worker_state()));

    const auto requests = worker_.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto sent = ipc::read_request(requests[0]);
    ASSERT_TRUE(sent) << requests[0];
    EXPECT_EQ(sent->token, kToken);
    EXPECT_EQ(ipc::to_json(sent->command), ipc::to_json(c.expected));
    EXPECT_EQ(json::write(controller_.snapshot()), before) << "nothing reached the in-process controller";
}

INSTANTIATE_TEST_SUITE_P(
    App, ServiceModeCommands,
    ::testing::Values(
        // Starting and stopping leave the worker's session alone: the page only learns its state.
        RemoteCase{"StartSession", "start_session", R"({"relayUrl":"https://other","readOnly":true})",
                   ipc::IpcCommand::GetState{}},
        RemoteCase{"StopSession", "stop_session", "{}", ipc::IpcCommand::GetState{}},
        RemoteCase{"GetState", "get_state", "{}", ipc::IpcCommand::GetState{}},
        RemoteCase{"SetReadOnlyOn", "set_read_only", R"({"readOnly":true})", ipc::IpcCommand::SetReadOnly{true}},
        RemoteCase{"SetReadOnlyOff", "set_read_only", R"({"readOnly":false})", ipc::IpcCommand::SetReadOnly{false}},
        RemoteCase{"Accept", "respond_session_request", R"({"requestId":"req-7","accepted":true})",
                   ipc::IpcCommand::RespondSessionRequest{"req-7", true}},
        RemoteCase{"Decline", "respond_session_request", R"({"requestId":"req-8","accepted":false})",
                   ipc::IpcCommand::RespondSessionRequest{"req-8", false}},
        RemoteCase{"DisconnectViewers", "disconnect_viewers", "{}", ipc::IpcCommand::DisconnectViewers{}},
        RemoteCase{"ClearLogs", "clear_logs", "{}", ipc::IpcCommand::ClearLogs{}},
        RemoteCase{"MarkChatRead", "mark_chat_read", "{}", ipc::IpcCommand::MarkChatRead{}}),
    [](const auto& p) { return p.param.name; });

// --- in process: start and read-only change with the stand-in engine ---------------------------------------

// The engine is found by its bare name on the search path: a script there records each start's arguments and
// runs the stand-in, whose script file gives each started instance its faults.
class InProcessSession : public AppFixture {
protected:
    quirn::test::TempDir tools_;
    quirn::test::ScopedEnv path_{"PATH", tools_.path().string() + ":" + std::string(std::getenv("PATH"))};
    quirn::test::ScopedEnv script_{"TELK_STANDIN_SCRIPT", (tools_.path() / "faults").string()};

    void SetUp() override {
        std::ostringstream wrapper;
        wrapper << "#!/bin/sh\n"
                << "printf '%s\\n' \"$*\" >> '" << calls_file().string() << "'\n"
                << "exec '" << telk_standin::program_path() << "' \"$@\"\n";
        quirn::test::write_file(tools_.path() / "telk", wrapper.str());
        fs::permissions(tools_.path() / "telk", fs::perms::owner_all);
        // The first two engines are fine, the third dies at its start.
        quirn::test::write_file(tools_.path() / "faults", "ok\nok\nexit=3\n");
    }
    void TearDown() override {
        if (app_) answer("stop_session");
        AppFixture::TearDown();
    }

    fs::path calls_file() const { return tools_.path() / "telk.calls"; }
    // One line of arguments per engine start.
    std::vector<std::string> engine_starts() const {
        std::vector<std::string> out;
        std::istringstream in(quirn::test::read_file(calls_file()).value_or(""));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// Nothing listens on port 1: the tunnel keeps trying while the session and its engine run.
constexpr const char* kRelay = "http://127.0.0.1:1/pfad";

TEST_F(InProcessSession, StartPassesTheArgumentsAndTheConfiguredSwitches) {
    config::ClientConfig cfg;
    cfg.auto_accept = true;
    cfg.audio_enabled = false;
    rt_.shared_config->replace(cfg);
    make_app();

    auto a = answer("start_session", std::string(R"({"relayUrl":")") + kRelay + R"(","readOnly":true})");
    ASSERT_TRUE(a.ok) << a.payload;
    auto s = json::read<state::SessionSnapshot>(a.payload);
    ASSERT_TRUE(s) << a.payload;
    EXPECT_EQ(s->relay_url, kRelay);
    EXPECT_TRUE(s->read_only);
    EXPECT_TRUE(s->auto_accept) << "from the configuration";
    EXPECT_FALSE(s->audio_enabled) << "from the configuration";
    EXPECT_NE(s->phase, state::ConnectionPhase::Error);

    const auto starts = engine_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_THAT(starts[0], HasSubstr("--file-transfers=upload,download"));
    EXPECT_THAT(starts[0], HasSubstr("--audio-enabled=false"));
    EXPECT_THAT(starts[0], HasSubstr("--read-only"));
}

TEST_F(InProcessSession, ReadOnlyChangeSwapsTheEngineAndAFailedSwapAnswersWithItsError) {
    make_app();
    auto started = answer("start_session", std::string(R"({"relayUrl":")") + kRelay + R"(","readOnly":false})");
    ASSERT_TRUE(started.ok) << started.payload;
    ASSERT_EQ(engine_starts().size(), 1u);
    EXPECT_THAT(engine_starts()[0], Not(HasSubstr("--read-only")));

    auto on = answer("set_read_only", R"({"readOnly":true})");
    ASSERT_TRUE(on.ok) << on.payload;
    auto s = json::read<state::SessionSnapshot>(on.payload);
    ASSERT_TRUE(s) << on.payload;
    EXPECT_TRUE(s->read_only);
    ASSERT_EQ(engine_starts().size(), 2u);
    EXPECT_THAT(engine_starts()[1], HasSubstr("--read-only"));

    // The third engine dies at its start: the change fails with the engine's start error, the old engine stays.
    auto off = answer("set_read_only", R"({"readOnly":false})");
    EXPECT_FALSE(off.ok);
    EXPECT_THAT(off.payload, StartsWith("telk wurde beim Start beendet ("));
    EXPECT_EQ(engine_starts().size(), 3u);
    EXPECT_TRUE(controller_.snapshot().read_only);
}

}  // namespace
}  // namespace quirn::app
