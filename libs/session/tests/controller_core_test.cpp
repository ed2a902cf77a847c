/*
 * Unit tests of the support controller's state that need neither relay nor engine. They cover the
 * first snapshot, the bounded log and its problem count, and the bounded chat with its duplicate
 * check, text cutting and cleaning. They also cover chat sends into the control queue of a session
 * put straight into the session slot by session_with, and the update-trigger channel. Coroutines
 * run on a private io_context, either to the end through run() or polled by hand where a test must
 * see a send or a listener stand still in its wait.
 */
#include "quirn/session/controller.hpp"
#include "quirn/session/detail/controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <filesystem>
#include <thread>

namespace quirn::controller {
namespace {

namespace asio = boost::asio;
using state::LogLevel;
using namespace detail;

// Runs one awaitable to its end on a fresh io_context on the calling thread: ctx.run() returns
// once no work is left, and fut.get() hands back the value or rethrows what the coroutine threw.
template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
    ctx.run();
    return fut.get();
}

SupportController make() { return SupportController("https://relay.example", false, {proto::DisplayInfo{1, 0, "Main", 1920, 1080, 0, 0, true}}); }

TEST(ControllerState, InitialSnapshot) {
    SupportController c("wss://r", true, {proto::DisplayInfo{1, 0, "Main", 1920, 1080, 0, 0, true}});
    const auto s = c.snapshot();
    EXPECT_EQ(s.phase, state::ConnectionPhase::Idle);
    EXPECT_EQ(s.relay_url, "wss://r");
    EXPECT_TRUE(s.read_only);
    EXPECT_TRUE(s.audio_enabled);
    EXPECT_EQ(s.displays.size(), 1u);
    EXPECT_EQ(s.quality_preset, proto::QualityPreset::Sharp);
    // Copies share everything.
    SupportController copy = c;
    // The warning pushed through the copy raises the original's error_count, so copies share one
    // log and warnings count as problems as well as errors.
    copy.push_log(LogLevel::Warn, "x");
    EXPECT_EQ(c.snapshot().error_count, 1u);
}

TEST(ControllerLog, KeepsNewestHundredAndCountsOnlyKeptProblems) {
    auto c = make();
    c.push_log(LogLevel::Error, "first");
    // Odd i gives Warn and even i gives Info; with the first error that makes 101 entries, one
    // more than is kept, so id 1 is the entry evicted.
    for (int i = 2; i <= 101; ++i) c.push_log(i % 2 ? LogLevel::Warn : LogLevel::Info, "n" + std::to_string(i));
    const auto logs = c.get_logs();
    ASSERT_EQ(logs.size(), 100u);
    EXPECT_EQ(logs.front().id, 101u);
    EXPECT_EQ(logs.back().id, 2u);
    // The error entry fell out; odd ids 3..101 are warnings.
    EXPECT_EQ(c.snapshot().error_count, 50u);
}

TEST(ControllerLog, ErrorsDoNotSetLastErrorAndClearResetsCountsNotIds) {
    auto c = make();
    c.snapshot_tx().send_modify([](state::SessionSnapshot& s) { s.last_error = "alt"; });
    c.push_log(LogLevel::Error, "Fehler", "detail");
    EXPECT_EQ(c.snapshot().error_count, 1u);
    EXPECT_EQ(c.snapshot().last_error, "alt");
    c.clear_logs();
    EXPECT_EQ(c.snapshot().error_count, 0u);
    // clear_logs also clears last_error, which push_log never set.
    EXPECT_FALSE(c.snapshot().last_error.has_value());
    EXPECT_TRUE(c.get_logs().empty());
    c.push_log(LogLevel::Info, "weiter");
    // Ids keep counting across a clear: the entry before the clear had id 1, so the next one is 2.
    EXPECT_EQ(c.get_logs().front().id, 2u);
}

TEST(ControllerLog, ConcurrentPushAndClearKeepCountConsistent) {
    auto c = make();
    std::vector<std::thread> threads;
    // Six threads push 400 lines each while thread 0 clears every 50 of its lines; the count must
    // still match the kept non-Info entries, and no id may appear twice.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 400; ++i) {
                if (t == 0 && i % 50 == 0) c.clear_logs();
                c.push_log(i % 3 == 0 ? LogLevel::Info : LogLevel::Error, "x");
            }
        });
    }
    for (auto& th : threads) th.join();
    std::uint64_t kept = 0;
    for (const auto& e : c.get_logs())
        if (e.level != LogLevel::Info) ++kept;
    EXPECT_EQ(c.snapshot().error_count, kept);
    std::set<std::uint64_t> ids;
    for (const auto& e : c.get_logs()) ids.insert(e.id);
    EXPECT_EQ(ids.size(), c.get_logs().size());
}

// Every test message has the same sender, text and time; only the id differs, which is what the
// duplicate check compares here.
proto::ChatMessage chat(std::string id) { return {std::move(id), "supporter", "Bernd", "hallo", 1}; }

TEST(ControllerChat, DuplicatesDroppedOldestEvictedUnreadCounted) {
    auto c = make();
    c.push_chat_message(chat("a"), true);
    c.push_chat_message(chat("a"), true);
    EXPECT_EQ(c.get_chat_messages().size(), 1u);
    EXPECT_EQ(c.snapshot().unread_chat_count, 1u);
    // One hundred more messages overflow the 100-message store, so "a" is evicted. The list is
    // oldest first, unlike the log, and unread_chat_count stays 1: evicting an unread message does
    // not lower it.
    for (int i = 0; i < 100; ++i) c.push_chat_message(chat("m" + std::to_string(i)), false);
    const auto msgs = c.get_chat_messages();
    ASSERT_EQ(msgs.size(), 100u);
    EXPECT_EQ(msgs.front().id, "m0");
    EXPECT_EQ(msgs.back().id, "m99");
    EXPECT_EQ(c.snapshot().unread_chat_count, 1u);
    c.clear_chat();
    EXPECT_TRUE(c.get_chat_messages().empty());
    EXPECT_EQ(c.snapshot().unread_chat_count, 0u);
}

// Chat lines from the relay are kept cut to their limits, never split inside a character: the page never receives
// megabytes. "ü" is two bytes, so a byte count would cut it in half.
TEST(ControllerChat, LongTextsAreCutWithAnEllipsis) {
    const std::string ellipsis = "\xE2\x80\xA6";
    auto c = make();
    std::string huge;
    for (int i = 0; i < 1 << 19; ++i) huge += "\xC3\xBC";  // 1 MiB of "ü"
    std::string name_at_limit;
    for (std::size_t i = 0; i < state::kMaxSupporterNameChars; ++i) name_at_limit += "\xC3\xBC";
    std::string text_at_limit;
    for (std::size_t i = 0; i < kMaxReceivedChatChars; ++i) text_at_limit += "\xC3\xBC";

    c.push_chat_message({"big", "supporter", huge, huge, 1}, true);
    c.push_chat_message({"limit", "supporter", name_at_limit, text_at_limit, 2}, true);
    // One character over the limit gets the same cut as the 1 MiB text: limit − 1 characters and
    // the ellipsis.
    c.push_chat_message({"over", "supporter", name_at_limit + "x", text_at_limit + "x", 3}, true);
    const auto msgs = c.get_chat_messages();
    ASSERT_EQ(msgs.size(), 3u);

    // Each "ü" is two bytes, so 2 * (limit − 1) bytes are limit − 1 whole characters; with the
    // ellipsis the cut text is exactly limit characters long.
    const std::string cut_text = text_at_limit.substr(0, 2 * (kMaxReceivedChatChars - 1)) + ellipsis;
    const std::string cut_name = name_at_limit.substr(0, 2 * (state::kMaxSupporterNameChars - 1)) + ellipsis;
    EXPECT_EQ(msgs[0].text, cut_text);
    EXPECT_EQ(msgs[0].sender_name, cut_name);
    EXPECT_EQ(msgs[1].text, text_at_limit) << "a text at the limit stays whole";
    EXPECT_EQ(msgs[1].sender_name, name_at_limit);
    EXPECT_EQ(msgs[2].text, cut_text);
    EXPECT_EQ(msgs[2].sender_name, cut_name);
    EXPECT_EQ(msgs[2].id, "over");
}

TEST(ControllerChat, MarkReadWakesSubscribersEvenWhenAlreadyZero) {
    auto c = make();
    auto rx = c.subscribe();
    EXPECT_FALSE(rx.has_changed());
    c.mark_chat_read();
    EXPECT_TRUE(rx.has_changed());
    (void)rx.get_and_mark_seen();
    c.dismiss_elevation_request();
    EXPECT_TRUE(rx.has_changed());
}

// `name` becomes the suffix of the generated test name, so it may hold only letters, digits and
// underscores.
struct CleanCase {
    const char* name;
    std::string in;
    std::string out;
};

class CleanChat : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanChat, Cleans) { EXPECT_EQ(clean_chat_text(GetParam().in), GetParam().out); }

// Cleaning cuts to 1000 characters without the ellipsis that push_chat_message adds: 1500 'a'
// become 1000, and 1200 two-byte "ä" become 1000 whole ones.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanChat,
    ::testing::Values(CleanCase{"trim", "  hallo \n", "hallo"}, CleanCase{"tab_cr_dropped", "a\tb\r\nc", "ab\nc"},
                      CleanCase{"bell_then_blank_keeps_blank", "\a hallo", " hallo"},
                      CleanCase{"only_space_and_controls", " \t\x01\x7f ", ""},
                      CleanCase{"c1_controls", "a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0" "d", "abc\xC2\xA0" "d"},
                      CleanCase{"unicode_space_trim", "\xE3\x80\x80" "x\xE2\x80\xA8", "x"},
                      CleanCase{"multibyte_kept", "Grüße 👋", "Grüße 👋"},
                      CleanCase{"cut_by_scalars", std::string(1500, 'a'), std::string(1000, 'a')},
                      CleanCase{"cut_multibyte", [] { std::string s; for (int i = 0; i < 1200; ++i) s += "ä"; return s; }(),
                                [] { std::string s; for (int i = 0; i < 1000; ++i) s += "ä"; return s; }()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ControllerChat, SendFailsWithoutTextOrSession) {
    auto c = make();
    // Text made only of blanks and control characters is rejected as empty before any session is
    // looked for.
    auto empty = run(c.send_chat_message(" \t\x01 "));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().outermost(), "Nachricht darf nicht leer sein.");
    auto none = run(c.send_chat_message("hallo"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().outermost(), "Keine aktive Verbindung zum Support-Server.");
    EXPECT_TRUE(c.get_chat_messages().empty());
}

// The fields follow ActiveSession's declaration order. There is no engine, and only the control
// sender comes from the caller. The watches start at Sharp and Running, and the tunnel task is
// empty. The exit queue's receiver goes out of scope at return.
ActiveSession session_with(async::MpscSender<proto::ControlMsg> control_tx) {
    auto [exit_tx, exit_rx] = async::make_mpsc<telk_proc::TelkUnexpectedExit>(kEngineExitQueueCapacity);
    ActiveSession s{
        std::nullopt,
        telk_proc::TelkLaunchConfig{},
        exit_tx,
        std::make_shared<tunnel::LocalTarget>(),
        async::WatchSender<bool>(false),
        async::WatchSender<bool>(false),
        std::move(control_tx),
        async::WatchSender<tunnel::DisplayState>(tunnel::DisplayState{}),
        async::WatchSender<proto::QualityPreset>(proto::QualityPreset::Sharp),
        async::WatchSender<tunnel::ShutdownMode>(tunnel::ShutdownMode::Running),
        async::Task{}};
    return s;
}

TEST(ControllerChat, SendQueuesStoresAndDoesNotCountOwnLine) {
    auto c = make();
    auto [tx, rx] = async::make_mpsc<proto::ControlMsg>(kControlQueueCapacity);
    session_slot(c).session = session_with(tx);
    // The surrounding blanks and the carriage return are removed, and the stored copy is the very
    // message put into the queue.
    auto sent = run(c.send_chat_message("  Guten Tag\r "));
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(sent->text, "Guten Tag");
    EXPECT_EQ(sent->sender_role, "customer");
    EXPECT_EQ(sent->id.size(), 16u);
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued.ok());
    const auto* msg = queued.value()->get_if<proto::msg::Chat>();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->message, *sent);
    EXPECT_EQ(c.get_chat_messages().size(), 1u);
    EXPECT_EQ(c.snapshot().unread_chat_count, 0u);
}

TEST(ControllerChat, SendToClosedQueueStoresNothing) {
    auto c = make();
    auto [tx, rx] = async::make_mpsc<proto::ControlMsg>(kControlQueueCapacity);
    session_slot(c).session = session_with(tx);
    // With the receiver closed the queue refuses the line, and nothing is stored, since storing
    // comes only after the queue took it.
    rx.close();
    auto sent = run(c.send_chat_message("hallo"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost(), "channel closed");
    EXPECT_TRUE(c.get_chat_messages().empty());
}

// A send into a full control queue waits for room (it neither fails nor drops the line) and goes out behind the
// messages queued before it as soon as the tunnel takes one. The loop is driven by hand: once it has nothing left to
// run, the send stands still in its wait.
TEST(ControllerChat, SendWaitsForRoomInAFullQueue) {
    auto c = make();
    auto [tx, rx] = async::make_mpsc<proto::ControlMsg>(kControlQueueCapacity);
    session_slot(c).session = session_with(tx);
    // The queue is filled to capacity with other messages, so the chat send finds no room.
    for (std::size_t i = 0; i < kControlQueueCapacity; ++i)
        ASSERT_TRUE(tx.try_send(proto::ControlMsg{proto::msg::DisconnectViewers{}}).ok());

    asio::io_context ctx;
    auto sending = asio::co_spawn(ctx, c.send_chat_message("warte"), asio::use_future);
    // poll() runs only handlers that are ready and never blocks, so a send that waits for room is
    // still pending afterwards.
    ctx.poll();
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the send did not wait";
    EXPECT_EQ(rx.size(), kControlQueueCapacity);
    EXPECT_TRUE(c.get_chat_messages().empty()) << "stored before the queue took it";

    auto first = rx.try_recv();  // the tunnel takes one message: room for one
    ASSERT_TRUE(first.ok());
    // poll() stopped the context when it ran out of work; restart() is needed before it runs
    // handlers again.
    ctx.restart();
    // run_one_for returns 0 when nothing ran within 10 s, which would mean the freed slot never
    // woke the send.
    while (sending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        ASSERT_EQ(ctx.run_one_for(std::chrono::seconds(10)), 1u) << "the send was not woken by the room";
    auto sent = sending.get();
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(sent->text, "warte");
    // The queue is full again: capacity − 1 older messages, with the chat line behind them.
    EXPECT_EQ(rx.size(), kControlQueueCapacity);
    for (std::size_t i = 1; i < kControlQueueCapacity; ++i) {
        auto queued = rx.try_recv();
        ASSERT_TRUE(queued.ok());
        EXPECT_TRUE(queued.value()->is<proto::msg::DisconnectViewers>()) << "message " << i;
    }
    auto last = rx.try_recv();
    ASSERT_TRUE(last.ok());
    const auto* chat = last.value()->get_if<proto::msg::Chat>();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->message, *sent);
    ASSERT_EQ(c.get_chat_messages().size(), 1u);
    EXPECT_EQ(c.get_chat_messages()[0], *sent);
}

// Sets or, with nullptr, unsets one environment variable and restores the previous value or
// absence when it goes out of scope; `name` is kept as a pointer, so it must outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ControllerChat, SenderNameFallsBackToAnwender) {
    // With the user and host variables emptied or unset and PATH leading to an empty directory,
    // the test expects the sender name to fall back to the fixed text.
    const auto empty_dir = std::filesystem::temp_directory_path() / ("quirn-empty-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty_dir);
    ScopedEnv user_name("USERNAME", ""), user("USER", nullptr), logname("LOGNAME", nullptr);
    ScopedEnv host("HOSTNAME", ""), path("PATH", empty_dir.c_str());
    auto c = make();
    auto [tx, rx] = async::make_mpsc<proto::ControlMsg>(kControlQueueCapacity);
    session_slot(c).session = session_with(tx);
    auto sent = run(c.send_chat_message("hallo"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "Anwender");
    std::filesystem::remove_all(empty_dir);
}

// The controller holds the last sender of the update trigger: replacing it (or the controller going away) closes the
// channel, and the receiving side ends cleanly after the requests already offered.
TEST(ControllerUpdateTrigger, ReceiverEndsWhenTheLastSenderGoes) {
    struct Case {
        const char* name;
        // Takes the controller wrapped in an optional, so that the "controller gone" case can
        // destroy it.
        std::function<void(std::optional<SupportController>&)> drop_sender;
    };
    const std::vector<Case> cases{
        {"sender replaced by none", [](auto& c) { c->set_update_trigger_sender(std::nullopt); }},
        {"sender replaced by another",
         [](auto& c) { c->set_update_trigger_sender(async::make_mpsc<tunnel::Signal>(1).first); }},
        {"controller gone", [](auto& c) { c.reset(); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::optional<SupportController> c(make());
        auto [tx, rx] = async::make_mpsc<tunnel::Signal>(kUpdateTriggerCapacity);
        c->set_update_trigger_sender(std::move(tx));
        c->request_update_check();
        // Both requests are offered before the listener runs and must wait in the queue.
        c->request_update_check();

        asio::io_context ctx;
        auto listened = asio::co_spawn(
            ctx,
            [](async::MpscReceiver<tunnel::Signal> requests) -> asio::awaitable<int> {
                int n = 0;
                while (auto request = co_await requests.recv()) ++n;
                co_return n;
            }(std::move(rx)),
            asio::use_future);
        // The listener takes both requests and then waits, because the controller still holds a
        // sender.
        ctx.poll();
        ASSERT_EQ(listened.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the listener ended while the controller still held the sender";

        tc.drop_sender(c);
        ctx.restart();
        while (listened.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ASSERT_EQ(ctx.run_one_for(std::chrono::seconds(10)), 1u) << "the listener did not see the close";
        EXPECT_EQ(listened.get(), 2) << "requests offered before the close were lost";
    }
}

TEST(ControllerUpdateTrigger, OffersWithoutWaitingAndIgnoresFullOrMissing) {
    auto c = make();
    c.request_update_check();  // no sender: nothing happens
    auto [tx, rx] = async::make_mpsc<tunnel::Signal>(kUpdateTriggerCapacity);
    c.set_update_trigger_sender(tx);
    // Six requests into a queue of kUpdateTriggerCapacity: the extra ones are dropped instead of
    // waiting, leaving the queue exactly full.
    for (int i = 0; i < 6; ++i) c.request_update_check();
    EXPECT_EQ(rx.size(), kUpdateTriggerCapacity);
    c.set_update_trigger_sender(std::nullopt);
    EXPECT_FALSE(c.update_trigger_sender().has_value());
}

}  // namespace
}  // namespace quirn::controller
