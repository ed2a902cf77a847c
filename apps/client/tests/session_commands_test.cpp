// The session operations' two implementations: the request each command sends to the service worker in service
// mode, the flag read again by every command, and the in-process start and read-only change against a real engine
// (the stand-in).
#include "app_test_support.hpp"
#include "standin_engine.hpp"

#include "quirn/base/json.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/testing/ipc_line_server.hpp"
#include "quirn/testing/support.hpp"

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
using test::AppFixture;
using test::InProcessSession;
using quirn::test::IpcLineServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// --- service mode: each command's request ------------------------------------------------------------------

struct RemoteCase {
    // The name doubles as the test's name; command and args go to the application, and expected is
    // the IPC command the worker must receive.
    std::string name;
    friend void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }
    std::string command;
    std::string args;
    ipc::IpcCommand expected;
};

// Written into the endpoint file and expected back on every request.
const std::string kToken = "5d41402abc4b2a76b9719d911017c592aaaabbbbccccddddeeeeffff00001111";

// A worker that answers every request with its state, reachable through the endpoint file; service mode on.
class ServiceModeWorker : public AppFixture {
protected:
    // The worker's state: unlike anything the in-process controller could answer.
    static state::SessionSnapshot worker_state() {
        // Each value differs from what the in-process controller would report, so an answer shows
        // which side produced it.
        state::SessionSnapshot s;
        s.phase = state::ConnectionPhase::Connected;
        s.relay_url = "https://worker.example";
        s.session_code = "777-888";
        s.read_only = true;
        s.active_viewers = 2;
        return s;
    }

    quirn::test::TempDir tmp_;
    // Points TMPDIR at tmp_, under which SetUp writes the endpoint file that leads the application
    // to worker_.
    quirn::test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    // Answers every request with this one line: a State reply carrying worker_state(), ended by a
    // newline.
    IpcLineServer worker_{ipc::to_json(ipc::IpcReply(ipc::IpcReply::State{worker_state()})) + "\n"};

    void SetUp() override {
        const fs::path endpoint = tmp_.path() / "quirn-support-service" / "ipc.json";
        fs::create_directories(endpoint.parent_path());
        // The endpoint file gives the worker's port and kToken.
        quirn::test::write_file(endpoint, ipc::to_json(ipc::IpcEndpointInfo{worker_.port(), kToken}));
        // Set before make_app, so the very first command already goes to the worker.
        rt_.service_mode->store(true);
    }
};

class ServiceModeCommands : public ServiceModeWorker, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(ServiceModeCommands, SendTheirOperationAndFieldsAndAnswerWithTheWorkersState) {
    make_app();
    // Taken before the command, so any change to the in-process controller would show in the final
    // comparison.
    const auto before = json::write(controller_.snapshot());
    const auto& c = GetParam();
    auto a = answer(c.command, c.args);
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, json::write(worker_state()));

    const auto requests = worker_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Parses the recorded line; token and command are then compared, the command through its JSON
    // form.
    auto sent = ipc::read_request(requests[0]);
    ASSERT_TRUE(sent) << requests[0];
    EXPECT_EQ(sent->token, kToken);
    EXPECT_EQ(ipc::to_json(sent->command), ipc::to_json(c.expected));
    EXPECT_EQ(json::write(controller_.snapshot()), before) << "nothing reached the in-process controller";
}

// start_session and stop_session with any arguments map to GetState, and their fields are not
// sent.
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

// The service action may clear the flag while the application runs: each command reads it again at its start.
TEST_F(ServiceModeWorker, EachCommandFollowsTheFlagAsItsStartFindsIt) {
    make_app();
    EXPECT_EQ(answer("get_state").payload, json::write(worker_state()));
    ASSERT_EQ(worker_.requests().size(), 1u);

    // Cleared while the application runs; the next commands answer from the local controller.
    rt_.service_mode->store(false);
    const auto local = json::write(controller_.snapshot());
    // Guards the checks below: were the local snapshot equal to the worker's, an answer could not
    // tell which side gave it.
    ASSERT_NE(local, json::write(worker_state()));
    EXPECT_EQ(answer("get_state").payload, local);
    auto cleared = answer("clear_logs");
    ASSERT_TRUE(cleared.ok) << cleared.payload;
    EXPECT_EQ(cleared.payload, local);
    EXPECT_EQ(worker_.requests().size(), 1u) << "the worker is no longer asked";

    // Setting the flag again sends the next command back to the worker, adding a second request.
    rt_.service_mode->store(true);
    EXPECT_EQ(answer("get_state").payload, json::write(worker_state()));
    EXPECT_EQ(worker_.requests().size(), 2u);
}

// --- in process: start and read-only change with the stand-in engine ---------------------------------------

using test::kRelay;

TEST_F(InProcessSession, StartPassesTheArgumentsAndTheConfiguredSwitches) {
    config::ClientConfig cfg;
    // auto_accept and audio come from the shared configuration; the request only gives the relay
    // URL and read-only.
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
    // File transfers are not configured here, yet the engine starts with both upload and download.
    EXPECT_THAT(starts[0], HasSubstr("--file-transfers=upload,download"));
    EXPECT_THAT(starts[0], HasSubstr("--audio-enabled=false"));
    EXPECT_THAT(starts[0], HasSubstr("--read-only"));
}

TEST_F(InProcessSession, ReadOnlyChangeSwapsTheEngineAndAFailedSwapAnswersWithItsError) {
    make_app();
    auto started = answer("start_session", std::string(R"({"relayUrl":")") + kRelay + R"(","readOnly":false})");
    ASSERT_TRUE(started.ok) << started.payload;
    ASSERT_EQ(engine_starts().size(), 1u);
    // The first engine starts without --read-only because the request asked for false.
    EXPECT_THAT(engine_starts()[0], Not(HasSubstr("--read-only")));

    auto on = answer("set_read_only", R"({"readOnly":true})");
    ASSERT_TRUE(on.ok) << on.payload;
    auto s = json::read<state::SessionSnapshot>(on.payload);
    ASSERT_TRUE(s) << on.payload;
    EXPECT_TRUE(s->read_only);
    // Switching read-only starts a new engine with the new switch, so the count rises to 2.
    ASSERT_EQ(engine_starts().size(), 2u);
    EXPECT_THAT(engine_starts()[1], HasSubstr("--read-only"));

    // The third engine dies at its start: the change fails with the engine's start error, the old engine stays.
    auto off = answer("set_read_only", R"({"readOnly":false})");
    EXPECT_FALSE(off.ok);
    // The failed swap answers with the engine's start error.
    EXPECT_THAT(off.payload, StartsWith("telk wurde beim Start beendet ("));
    EXPECT_EQ(engine_starts().size(), 3u);
    // The snapshot keeps read-only on, because the old engine stays after the failed swap.
    EXPECT_TRUE(controller_.snapshot().read_only);
}

}  // namespace
}  // namespace quirn::app
