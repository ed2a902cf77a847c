// Every command of the service IPC through the wire, driven by the desktop application's client, against a real
// controller whose session runs the stand-in engine and registers with the stand-in relay: the replies, what reaches
// the relay, the rule of save_service_config, failures as error replies, and a slow command beside quick ones.
#include "quirn/service_worker/service_ipc_server.hpp"


#include "quirn/base/async/runtime.hpp"
#include "quirn/base/text.hpp"
#include "quirn/host/device.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/session_timings.hpp"
#include "quirn/testing/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quirn::service_ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using state::ConnectionPhase;

const std::string kStandin = QUIRN_TELK_STANDIN;

class IpcDispatch : public ::testing::Test {
protected:
    // `dir_` is already built when the body runs, so `set_script` can write into it before the
    // relay starts.
    IpcDispatch() {
        device::set_device_id_override("ipc-dispatch-test-device");
        set_script("ok");
        relay_ = std::move(relay_standin::RelayStandin::start().value());
    }
    // The gate opens first so blocking jobs held by a test can finish; then the server goes, the
    // session stops on the runtime, and the runtime stops. The relays are destroyed after this
    // body, before the runtime and the gate.
    ~IpcDispatch() override {
        pool_gate_.open();
        server_.reset();
        test::run_async(rt_, ctl_.stop());
        rt_.stop();
    }

    // A fatal assertion inside `start_server` makes gtest skip the test body.
    void SetUp() override { start_server(); }

    // The engine path is given to the server as its override; the failure test restarts the server
    // with a copied engine so that sessions started by a save spawn that copy.
    void start_server(const std::string& telk_bin = kStandin) {
        auto started = test::run_async(rt_, ServiceIpcServer::start(win_service::service_ipc_path(), ctl_,
                                                                    std::optional<std::string>(telk_bin),
                                                                    ServerTiming{}));
        ASSERT_TRUE(started) << started.error().full();
        server_.emplace(std::move(*started));
    }

    // The fault list of every engine started from now on.
    void set_script(const std::string& faults) {
        test::write_file(dir_.path() / "engines.script", faults + "\n");
        std::error_code ec;
        fs::remove(dir_.path() / "engines.script.instance", ec);
    }

    // The default read-only start matches the read-only expectations of most tests.
    Result<state::SessionSnapshot> start_session(bool read_only = true, const std::string& telk_bin = kStandin) {
        return test::run_async(
            rt_, ctl_.start({.relay_url = relay_->http_url(), .telk_bin = telk_bin, .read_only = read_only}));
    }
    // Polls the controller's phase for up to ten seconds.
    bool wait_phase(ConnectionPhase phase) {
        return test::eventually([&] { return ctl_.snapshot().phase == phase; }, 10s);
    }

    // The 20 s answer limit leaves room for slow engine starts. A failed call is a non-fatal
    // failure and yields an error reply, so the test goes on and the caller's checks fail too.
    IpcReply call(IpcCommand command) {
        IpcTiming timing;
        timing.answer = 20s;
        auto reply = test::run_async(rt_, call_service_ipc(win_service::service_ipc_path(), std::move(command), timing));
        if (!reply) {
            ADD_FAILURE() << reply.error().full();
            return IpcReply::Error{"<call failed>"};
        }
        return std::move(*reply);
    }
    // A wrong reply kind yields an empty snapshot after a non-fatal failure, so later checks fail
    // instead of dereferencing null.
    state::SessionSnapshot state_of(IpcCommand command) {
        IpcReply reply = call(std::move(command));
        auto* s = reply.get_if<IpcReply::State>();
        if (!s) {
            ADD_FAILURE() << "not a state reply: " << reply.fmt();
            return {};
        }
        return s->snapshot;
    }
    std::string error_of(IpcCommand command) {
        IpcReply reply = call(std::move(command));
        auto* e = reply.get_if<IpcReply::Error>();
        if (!e) {
            ADD_FAILURE() << "not an error reply: " << reply.fmt();
            return {};
        }
        return e->message;
    }

    // Called from `ctl_`'s initializer; it relies on `rt_` being declared, and so built, before
    // `ctl_`.
    controller::ControllerOptions options() {
        controller::ControllerOptions o;
        o.blocking_pool = &rt_.blocking_pool();
        o.timings = test::fast_session_timings();
        return o;
    }

    test::TempDir dir_;
    test::ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
    test::ScopedEnv script_env_{"TELK_STANDIN_SCRIPT", (dir_.path() / "engines.script").string()};
    test::ScopedEnv displays_env_{"QUIRN_MACOS_STANDIN", std::nullopt};
    test::Gate pool_gate_;  // holds blocking-pool jobs that a test posts; outlives the pool
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<relay_standin::RelayStandin> relay_;
    // A second relay for a changed relay URL; it outlives the session that the test leaves running.
    std::unique_ptr<relay_standin::RelayStandin> relay2_ = std::move(relay_standin::RelayStandin::start().value());
    // Read-only from the start; each session a test starts supplies its own relay URL.
    controller::SupportController ctl_{"https://relay.invalid", true, {}, options()};
    std::optional<ServiceIpcServer> server_;
};

// Waits up to five seconds for `n` control messages of `type` at that relay.
bool saw(const relay_standin::RelayStandin& relay, std::string_view type, std::size_t n = 1) {
    return relay.wait_for_control(type, n, 5s);
}

TEST_F(IpcDispatch, EveryCommandAgainstARunningSession) {
    // The controller keeps a copy of the sender, and the test keeps the receiver to count trigger
    // requests at the end.
    auto [trigger_tx, trigger_rx] = async::make_mpsc<tunnel::Signal>(4);
    ctl_.set_update_trigger_sender(trigger_tx);
    ASSERT_TRUE(start_session());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));

    state::SessionSnapshot s = state_of(IpcCommand::GetState{});
    EXPECT_EQ(s.phase, ConnectionPhase::Connected);
    ASSERT_TRUE(relay_->last_registered());
    EXPECT_EQ(s.session_code, relay_->last_registered()->session_code);
    EXPECT_TRUE(s.read_only);

    // The stored configuration, not what the session runs with.
    test::write_file(win_service::service_config_path(), R"({"relay_url":"wss://elsewhere","auto_update":false})");
    IpcReply config = call(IpcCommand::GetConfig{});
    ASSERT_TRUE(config.is<IpcReply::Config>()) << config.fmt();
    // Only relay_url and auto_update are in the file, so the other fields take their defaults,
    // written out in the expected value.
    EXPECT_EQ(config.get_if<IpcReply::Config>()->config,
              (config::ClientConfig{"wss://elsewhere", false, false, true, false, false}));

    // Changing read-only on a live session is reported to the relay as `update_mode`.
    s = state_of(IpcCommand::SetReadOnly{false});
    EXPECT_FALSE(s.read_only);
    EXPECT_TRUE(saw(*relay_, "update_mode"));
    s = state_of(IpcCommand::SetAutoAccept{true});
    EXPECT_TRUE(s.auto_accept);
    EXPECT_TRUE(saw(*relay_, "update_auto_accept"));
    // Auto-accept goes off again so that the session request below stays pending until the IPC
    // answers it.
    s = state_of(IpcCommand::SetAutoAccept{false});
    s = state_of(IpcCommand::SetAudioEnabled{false});
    EXPECT_FALSE(s.audio_enabled);

    ASSERT_TRUE(relay_->send(proto::ControlMsg{proto::msg::SessionRequest{"req-7", "Sam", "sam@example.org"}}));
    ASSERT_TRUE(test::eventually([&] { return ctl_.snapshot().pending_request.has_value(); }));
    s = state_of(IpcCommand::RespondSessionRequest{"req-7", true});
    EXPECT_FALSE(s.pending_request);
    ASSERT_TRUE(saw(*relay_, "session_decision"));
    bool decided = false;
    // The loop keeps the result of the last SessionDecision seen, so `decided` reflects the newest
    // decision.
    for (const auto& m : relay_->controls())
        if (auto* d = m.get_if<proto::msg::SessionDecision>()) decided = d->request_id == "req-7" && d->accepted;
    EXPECT_TRUE(decided);

    ASSERT_TRUE(relay_->send(proto::ControlMsg{proto::msg::Chat{{"c1", "supporter", "Sam", "Hallo", 1}}}));
    ASSERT_TRUE(test::eventually([&] { return ctl_.snapshot().unread_chat_count == 1; }));
    IpcReply chat = call(IpcCommand::GetChat{});
    ASSERT_TRUE(chat.is<IpcReply::Chat>()) << chat.fmt();
    EXPECT_EQ(chat.get_if<IpcReply::Chat>()->messages.size(), 1u);
    // The text is trimmed before sending, and the reply carries the whole history, including the
    // supporter's line `c1`.
    chat = call(IpcCommand::SendChat{"  Guten Tag  "});
    ASSERT_TRUE(chat.is<IpcReply::Chat>()) << chat.fmt();
    const auto& lines = chat.get_if<IpcReply::Chat>()->messages;
    ASSERT_EQ(lines.size(), 2u) << "the whole history";
    EXPECT_EQ(lines[0].id, "c1");
    EXPECT_EQ(lines[1].text, "Guten Tag");
    EXPECT_EQ(lines[1].sender_role, "customer");
    EXPECT_TRUE(saw(*relay_, "chat"));
    // Text of only whitespace is refused with an error reply, and nothing is sent.
    EXPECT_EQ(error_of(IpcCommand::SendChat{" \t "}), "Nachricht darf nicht leer sein.");
    EXPECT_EQ(state_of(IpcCommand::MarkChatRead{}).unread_chat_count, 0u);

    IpcReply logs = call(IpcCommand::GetLogs{});
    ASSERT_TRUE(logs.is<IpcReply::Logs>()) << logs.fmt();
    EXPECT_EQ(logs.get_if<IpcReply::Logs>()->entries, ctl_.get_logs());
    // The log is newest first, so the request accepted above is at the front.
    EXPECT_EQ(logs.get_if<IpcReply::Logs>()->entries.front().summary, "Support-Anfrage angenommen")
        << "newest first";
    // An error entry is pushed so that ClearLogs has a nonzero error count to reset.
    ctl_.push_log(state::LogLevel::Error, "Fehler");
    ASSERT_GT(ctl_.snapshot().error_count, 0u);
    s = state_of(IpcCommand::ClearLogs{});
    EXPECT_EQ(s.error_count, 0u);
    EXPECT_TRUE(call(IpcCommand::GetLogs{}).get_if<IpcReply::Logs>()->entries.empty());

    s = state_of(IpcCommand::DisconnectViewers{});
    EXPECT_TRUE(saw(*relay_, "disconnect_viewers"));
    // After DisconnectViewers the chat history is empty.
    EXPECT_TRUE(call(IpcCommand::GetChat{}).get_if<IpcReply::Chat>()->messages.empty());

    // trigger_update answers with the state at once and leaves the request in the worker's trigger channel.
    s = state_of(IpcCommand::TriggerUpdate{});
    EXPECT_EQ(s.phase, ConnectionPhase::Connected);
    // Exactly one signal sits in the channel after the single TriggerUpdate.
    EXPECT_TRUE(trigger_rx.try_recv().ok());
    EXPECT_FALSE(trigger_rx.try_recv().ok()) << "one request";
}

TEST_F(IpcDispatch, FailuresAnswerWithTheOutermostMessage) {
    // Without a session (and without a trigger channel, which is ignored).
    EXPECT_EQ(error_of(IpcCommand::SendChat{"Hallo"}), "Keine aktive Verbindung zum Support-Server.");
    // Without a trigger channel and without a session, TriggerUpdate still answers with the state,
    // here Idle.
    EXPECT_EQ(state_of(IpcCommand::TriggerUpdate{}).phase, ConnectionPhase::Idle);

    // A live change whose new engine cannot start: the error reply, and the old engine keeps serving.
    ASSERT_TRUE(start_session(true));
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    // With `exit=3` every engine started from now on fails, and a live change that needs a new
    // engine fails with it.
    set_script("exit=3");
    const std::string message = error_of(IpcCommand::SetReadOnly{false});
    EXPECT_FALSE(message.empty());
    // The reply holds only the outermost message, so it is one line.
    EXPECT_THAT(message, ::testing::Not(HasSubstr("\n")));
    EXPECT_TRUE(ctl_.snapshot().read_only);
    EXPECT_EQ(state_of(IpcCommand::GetState{}).phase, ConnectionPhase::Connected);
    EXPECT_FALSE(error_of(IpcCommand::SetAudioEnabled{false}).empty());
    EXPECT_TRUE(ctl_.snapshot().audio_enabled);
    set_script("ok");

    // Failures with a chain of context: an engine that cannot be run ("failed to spawn telk binary at ..." over the
    // system's reason) and a service folder that cannot be made private ("Konnte Ordner ... nicht anlegen" over
    // "the folder is a symbolic link"). Only the outermost message is answered.
    const fs::path engine = dir_.path() / "engine-copy";
    fs::copy_file(kStandin, engine);
    ASSERT_TRUE(start_session(true, engine.string()));
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    // Taking away execute permission lets the running engine go on serving while any new spawn of
    // this file fails.
    fs::permissions(engine, fs::perms::owner_read | fs::perms::owner_write);  // no longer executable
    const std::string spawn_failed = "failed to spawn telk binary at " + engine.string();
    EXPECT_EQ(error_of(IpcCommand::SetReadOnly{false}), spawn_failed);
    EXPECT_TRUE(ctl_.snapshot().read_only);
    EXPECT_EQ(state_of(IpcCommand::GetState{}).phase, ConnectionPhase::Connected) << "the old engine keeps serving";
    EXPECT_EQ(error_of(IpcCommand::SetAudioEnabled{false}), spawn_failed);
    EXPECT_TRUE(ctl_.snapshot().audio_enabled);

    // The server is restarted with the copied engine as its override, so the save's new session
    // spawns the non-executable copy.
    server_.reset();
    start_server(engine.string());
    config::ClientConfig cfg;
    cfg.relay_url = relay2_->http_url();
    // A different relay URL makes the save start a new session, and the spawn error becomes the
    // reply.
    EXPECT_EQ(error_of(IpcCommand::SaveServiceConfig{cfg}), spawn_failed);

    const fs::path folder = win_service::service_folder();
    fs::rename(folder, dir_.path() / "moved");
    // The service folder becomes a symbolic link, which the save's folder preparation refuses, as
    // the message asserted below shows.
    fs::create_directory_symlink(dir_.path() / "moved", folder);
    EXPECT_EQ(error_of(IpcCommand::SaveServiceConfig{cfg}), "Konnte Ordner " + folder.string() + " nicht anlegen");
}

// One row of the save rule: whether a session runs first, the relay URL to send (or none), and
// whether a new session is expected.
struct SaveCase {
    const char* name;
    bool session_before;
    // The relay URL to send; "<R>" stands for the running relay's URL, "<R2>" for a second relay's.
    std::optional<std::string> relay_url;
    bool restarts;  // a new session at the trimmed URL
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

// Replaces only the first occurrence of each placeholder. Example: " <R2> " becomes " " followed
// by the second relay's URL and " ".
std::string fill(std::string text, const std::string& r, const std::string& r2) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"<R>", r}, {"<R2>", r2}}) {
        if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
}

class IpcSaveConfig : public IpcDispatch, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(IpcSaveConfig, StoresAppliesAndAnswersWithTheConfigurationAsSent) {
    const SaveCase& c = GetParam();
    auto& relay2 = relay2_;
    if (c.session_before) {
        ASSERT_TRUE(start_session(true));
        ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    }
    config::ClientConfig cfg;
    // A missing relay_url stays missing, so the save carries none.
    if (c.relay_url) cfg.relay_url = fill(*c.relay_url, relay_->http_url(), relay2->http_url());
    cfg.auto_accept = true;
    cfg.audio_enabled = false;
    cfg.default_allow_control = true;  // only stored
    cfg.auto_update = false;           // only stored

    IpcReply reply = call(IpcCommand::SaveServiceConfig{cfg});
    ASSERT_TRUE(reply.is<IpcReply::Config>()) << reply.fmt();
    EXPECT_EQ(reply.get_if<IpcReply::Config>()->config, cfg) << "exactly as received";
    EXPECT_EQ(win_service::load_service_config(), cfg);

    const state::SessionSnapshot s = ctl_.snapshot();
    EXPECT_TRUE(s.auto_accept);
    EXPECT_FALSE(s.audio_enabled);
    // Saving changes auto_accept and audio_enabled on the session but leaves read-only as it was.
    EXPECT_TRUE(s.read_only) << "the read-only state is kept, default_allow_control only stored";
    if (c.restarts) {
        // The session runs at the trimmed URL, while the stored and answered configuration keeps
        // the spaces.
        EXPECT_EQ(s.relay_url, std::string(text::trim(*cfg.relay_url)));
        ASSERT_TRUE(relay2->wait_until([&] { return relay2->registers().size() == 1; }, 10s));
        // The new registration is read-only because the running session's read-only state carries
        // over.
        EXPECT_TRUE(relay2->registers()[0].read_only);
        if (c.session_before) {
            EXPECT_TRUE(saw(*relay_, "close_session"));
        }
        EXPECT_TRUE(wait_phase(ConnectionPhase::Connected));
    } else {
        EXPECT_EQ(relay2->registers().size(), 0u);
        // Without a restart, the first relay has exactly the one registration of the session
        // started before, or none.
        EXPECT_EQ(relay_->registers().size(), c.session_before ? 1u : 0u);
        if (c.session_before) {
            EXPECT_EQ(s.phase, ConnectionPhase::Connected);
        }
    }
}

// Blank, missing or same-after-trimming URLs keep the session as it is; a different relay starts a
// session whether or not one ran before.
INSTANTIATE_TEST_SUITE_P(
    Rule, IpcSaveConfig,
    ::testing::Values(SaveCase{"NoRelayUrl", true, std::nullopt, false},
                      SaveCase{"BlankRelayUrl", true, " \t ", false},
                      SaveCase{"SameRelayOnceTrimmed", true, "  <R>\n", false},
                      SaveCase{"OtherRelayRestarts", true, " <R2> ", true},
                      SaveCase{"OtherRelayStartsWithoutSession", false, "<R2>", true},
                      SaveCase{"NoRelayUrlWithoutSession", false, std::nullopt, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(IpcDispatch, SaveThatCannotStoreChangesNothing) {
    ASSERT_TRUE(start_session(true));
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    // A directory at the config path makes the final rename fail with the system's "Is a
    // directory".
    fs::create_directory(win_service::service_config_path());  // the rename onto it fails
    config::ClientConfig cfg;
    cfg.auto_accept = true;
    EXPECT_EQ(error_of(IpcCommand::SaveServiceConfig{cfg}), "Is a directory");
    EXPECT_FALSE(ctl_.snapshot().auto_accept);
    // No temporary file from the failed save is left beside the config.
    for (const auto& e : fs::directory_iterator(win_service::service_config_path().parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The configuration is stored before the new session starts, so it stays stored when that start
// fails and the phase ends in Error.
TEST_F(IpcDispatch, SaveWhoseNewSessionCannotStartAnswersWithTheStartError) {
    auto& relay2 = relay2_;
    set_script("exit=3");
    config::ClientConfig cfg;
    cfg.relay_url = relay2->http_url();
    const std::string message = error_of(IpcCommand::SaveServiceConfig{cfg});
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(ctl_.snapshot().phase, ConnectionPhase::Error);
    EXPECT_EQ(win_service::load_service_config(), cfg) << "stored before the start";
}

// A command that waits for a slow engine start does not hold up the other connections: they are answered while it
// runs, with the state it has reached.
TEST_F(IpcDispatch, SlowCommandDoesNotHoldUpOthers) {
    auto& relay2 = relay2_;
    // The next engine is slow to become ready, which keeps the save inside its engine start.
    set_script("ready-after=3000");
    config::ClientConfig cfg;
    cfg.relay_url = relay2->http_url();
    IpcTiming timing;
    timing.answer = 20s;
    // Runs on its own strand and completes a future, so the test thread can issue other calls
    // while it waits.
    auto slow = asio::co_spawn(
        asio::make_strand(rt_.executor()),
        call_service_ipc(win_service::service_ipc_path(), IpcCommand::SaveServiceConfig{cfg}, timing),
        asio::use_future);
    ASSERT_TRUE(wait_phase(ConnectionPhase::StartingTelk));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(state_of(IpcCommand::GetState{}).phase, ConnectionPhase::StartingTelk);
        EXPECT_TRUE(call(IpcCommand::GetConfig{}).is<IpcReply::Config>());
    }
    // The save is checked as still running after five rounds of quick commands, showing they did
    // not wait for it.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow command is still running";
    ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
    auto reply = slow.get();
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_TRUE(reply->is<IpcReply::Config>()) << reply->fmt();
}

// Once the stop has begun, every request is answered "Dienst wird beendet." and changes nothing; the stop returns
// only after the command that was running already (a save that restarts the session, held in its engine start) has
// ended, so that command cannot act after the session's stop.
TEST_F(IpcDispatch, StopServingRefusesRequestsAndWaitsForTheRunningOnes) {
    // Both threads of the blocking pool held: a session start waits in its first blocking step.
    for (int i = 0; i < 2; ++i) asio::post(rt_.blocking_pool(), [this] { pool_gate_.pass(); });
    // Both blocking threads are parked in the gate, so the save's start cannot make progress until
    // the gate opens.
    ASSERT_TRUE(pool_gate_.wait_arrivals(2, 5s));
    config::ClientConfig running;
    running.relay_url = relay2_->http_url();
    IpcTiming timing;
    timing.answer = 20s;
    auto slow = asio::co_spawn(asio::make_strand(rt_.executor()),
                               call_service_ipc(win_service::service_ipc_path(), IpcCommand::SaveServiceConfig{running},
                                                timing),
                               asio::use_future);
    ASSERT_TRUE(wait_phase(ConnectionPhase::Stopped)) << "the save stored its configuration and waits in its start";
    // The stop runs on its own strand; its future stays unready while the held save runs.
    auto stopped = asio::co_spawn(asio::make_strand(rt_.executor()), server_->stop_serving(), asio::use_future);

    // Polled, since the stop begins asynchronously and earlier requests may still be answered
    // normally.
    ASSERT_TRUE(test::eventually([&] {
        IpcReply reply = call(IpcCommand::GetState{});
        auto* e = reply.get_if<IpcReply::Error>();
        return e && e->message == "Dienst wird beendet.";
    }));
    config::ClientConfig other;
    other.relay_url = relay_->http_url();
    other.auto_accept = true;
    EXPECT_EQ(error_of(IpcCommand::SaveServiceConfig{other}), "Dienst wird beendet.");
    EXPECT_EQ(error_of(IpcCommand::SetAutoAccept{true}), "Dienst wird beendet.");
    EXPECT_EQ(error_of(IpcCommand::GetConfig{}), "Dienst wird beendet.");
    EXPECT_EQ(win_service::load_service_config(), running) << "nothing stored";
    EXPECT_FALSE(ctl_.snapshot().auto_accept);
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the stop waits for the running save";
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

    // Opening the gate lets the held start go on; the save then answers with its configuration,
    // and only after that can the stop finish.
    pool_gate_.open();
    ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
    auto reply = slow.get();
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_TRUE(reply->is<IpcReply::Config>()) << reply->fmt();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    stopped.get();
    // The running save still reached the second relay, and the refused save started nothing at the
    // first.
    EXPECT_TRUE(relay2_->wait_until([&] { return relay2_->registers().size() == 1; }, 10s));
    EXPECT_EQ(relay_->registers().size(), 0u) << "the refused save started nothing";
    EXPECT_EQ(error_of(IpcCommand::GetState{}), "Dienst wird beendet.");
}

}  // namespace
}  // namespace quirn::service_ipc
