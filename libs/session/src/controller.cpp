/*
 * Implements the shared record behind every copy of a controller, plus its session log, chat
 * history, update trigger and elevation flag. The log, the chat and the update trigger each have
 * their own mutex, and any change to a count in the published snapshot is sent while that mutex is
 * held. send_chat_message holds the asynchronous session-slot lock only long enough to copy the
 * control sender. It then sends after releasing the lock and stores the line locally only once the
 * send succeeded.
 */
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/proto/helpers.hpp"
#include "quirn/host/displays.hpp"
#include "quirn/host/sysinfo.hpp"

#include <limits>

namespace quirn::controller {

using state::LogEntry;
using async::now_ms;
using detail::clean_chat_text;

namespace detail {

ControllerState& state_of(const SupportController& controller) { return *controller.s_; }

SessionSlot& session_slot(const SupportController& controller) { return state_of(controller).session; }

// Works on Unicode scalar values: it repairs the input to valid UTF-8, decodes it, trims white
// space at both ends, then copies characters until 1000 have been kept. Dropped control characters
// do not count toward that limit. For example, "a\tb" becomes "ab", while "a\nb" stays as it is.
std::string clean_chat_text(std::string_view raw) {
    const std::string text = utf8::make_valid(raw);
    std::vector<char32_t> chars;
    // The byte count is an upper bound on the number of decoded characters, so this one
    // reservation is always enough.
    chars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(utf8::next(text, pos));

    std::size_t begin = 0, end = chars.size();
    while (begin < end && utf8::is_whitespace(chars[begin])) ++begin;
    while (end > begin && utf8::is_whitespace(chars[end - 1])) --end;

    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = begin; i < end && kept < kMaxChatChars; ++i) {
        const char32_t c = chars[i];
        // Covers C0 controls, DEL and the C1 range.
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control && c != U'\n') continue;
        utf8::append(out, c);
        ++kept;
    }
    return out;
}

}  // namespace detail

namespace {

// The state before any session: idle, auto-accept off, audio on, first display, Sharp quality;
// every other field keeps its default.
SessionSnapshot initial_snapshot(std::string relay_url, bool read_only, std::vector<proto::DisplayInfo> displays) {
    SessionSnapshot s;
    s.phase = state::ConnectionPhase::Idle;
    s.relay_url = std::move(relay_url);
    s.read_only = read_only;
    s.auto_accept = false;
    s.audio_enabled = true;
    s.displays = std::move(displays);
    s.selected_display = 0;
    s.quality_preset = proto::QualityPreset::Sharp;
    return s;
}

}  // namespace

SupportController::SupportController(std::string relay_url, bool read_only, std::vector<proto::DisplayInfo> displays)
    : SupportController(std::move(relay_url), read_only, std::move(displays), ControllerOptions{}) {}

// Enumerates the displays right here on the constructing thread; the blocking pool is not used for
// this read.
SupportController::SupportController(std::string relay_url, bool read_only, ControllerOptions options)
    : SupportController(std::move(relay_url), read_only, displays::enumerate_displays(), std::move(options)) {}

// Copies of the controller share this one state record through s_, so a change made through any
// copy is seen by all of them.
SupportController::SupportController(std::string relay_url, bool read_only, std::vector<proto::DisplayInfo> displays,
                                     ControllerOptions options)
    : s_(std::make_shared<detail::ControllerState>(
          initial_snapshot(std::move(relay_url), read_only, std::move(displays)), std::move(options))) {}

SessionSnapshot SupportController::snapshot() const { return s_->snapshot_tx.get(); }

async::WatchReceiver<SessionSnapshot> SupportController::subscribe() const { return s_->snapshot_tx.subscribe(); }

const async::WatchSender<SessionSnapshot>& SupportController::snapshot_tx() const { return s_->snapshot_tx; }

// The log is kept newest first. At 100 entries the oldest is dropped before the new one goes in.
// error_count counts every kept entry that is not Info, so warnings count too, and the count can
// fall. Example: 100 entries with 3 non-Info ones, the oldest being an error; pushing an Info
// entry leaves 2.
void SupportController::push_log(LogLevel level, std::string summary, std::optional<std::string> detail) {
    const std::uint64_t id = s_->next_log_id.fetch_add(1);
    const std::uint64_t ts = now_ms();
    std::lock_guard lock(s_->logs_mutex);
    if (s_->logs.size() >= kMaxLogEntries) s_->logs.pop_back();
    s_->logs.push_front(LogEntry{id, ts, level, std::move(summary), std::move(detail)});
    std::uint64_t errors = 0;
    for (const auto& e : s_->logs)
        if (e.level != LogLevel::Info) ++errors;
    // Published while the log lock is held, so concurrent writers cannot leave a stale count.
    s_->snapshot_tx.send_modify([errors](SessionSnapshot& s) { s.error_count = errors; });
}

std::vector<LogEntry> SupportController::get_logs() const {
    std::lock_guard lock(s_->logs_mutex);
    return {s_->logs.begin(), s_->logs.end()};
}

// Also forgets last_error, so the published error state starts over along with the list.
void SupportController::clear_logs() {
    std::lock_guard lock(s_->logs_mutex);
    s_->logs.clear();
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
        s.error_count = 0;
        s.last_error.reset();
    });
}

// Text and name are cut before the lock is taken. A duplicate is detected only among the kept
// lines, so an id evicted after 100 newer lines would be accepted again. Lines are kept oldest
// first, and the unread count stops at the largest uint64 value instead of wrapping.
void SupportController::push_chat_message(proto::ChatMessage message, bool count_unread) {
    message.text = text::truncate_chars(message.text, kMaxReceivedChatChars);
    message.sender_name = text::truncate_chars(message.sender_name, state::kMaxSupporterNameChars);
    std::lock_guard lock(s_->chat_mutex);
    for (const auto& m : s_->chat)
        if (m.id == message.id) return;
    if (s_->chat.size() >= kMaxChatMessages) s_->chat.pop_front();
    s_->chat.push_back(std::move(message));
    if (!count_unread) return;
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
        if (s.unread_chat_count != std::numeric_limits<std::uint64_t>::max()) ++s.unread_chat_count;
    });
}

std::vector<proto::ChatMessage> SupportController::get_chat_messages() const {
    std::lock_guard lock(s_->chat_mutex);
    return {s_->chat.begin(), s_->chat.end()};
}

void SupportController::clear_chat() {
    std::lock_guard lock(s_->chat_mutex);
    s_->chat.clear();
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.unread_chat_count = 0; });
}

// The chat lock orders this reset against a concurrent push_chat_message increment.
void SupportController::mark_chat_read() {
    std::lock_guard lock(s_->chat_mutex);
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.unread_chat_count = 0; });
}

// Sender name falls back from user name to host name to "Anwender". The line is stored without
// raising the unread count. Because the cleaned text is at most 1000 characters, the
// 4000-character cut in push_chat_message leaves it unchanged.
boost::asio::awaitable<Result<proto::ChatMessage>> SupportController::send_chat_message(std::string text) {
    std::string cleaned = clean_chat_text(text);
    if (cleaned.empty()) co_return Error("Nachricht darf nicht leer sein.");

    std::string sender_name = sysinfo::detect_username();
    if (sender_name.empty()) sender_name = detect_hostname().value_or("Anwender");

    proto::ChatMessage message{proto::random_hex(8), "customer", std::move(sender_name), std::move(cleaned), now_ms()};

    std::optional<async::MpscSender<proto::ControlMsg>> control_tx;
    {
        // The send is awaited only after this lock is released, so a send waiting on a full
        // control queue does not hold up starts, stops or live changes.
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) control_tx = s_->session.session->control_tx;
    }
    if (!control_tx) co_return Error("Keine aktive Verbindung zum Support-Server.");

    // Named, not a temporary: GCC 12 may destroy temporaries of a co_await expression twice.
    proto::ControlMsg outgoing{proto::msg::Chat{message}};
    auto sent = co_await control_tx->send(std::move(outgoing));
    // Reached when the session's control queue closed after its sender was copied; nothing is
    // stored then.
    if (!sent) co_return Error("channel closed");

    push_chat_message(message, false);
    co_return message;
}

// A trigger is dropped when no sender is set or the channel (capacity 4) is full, so bursts of
// requests collapse into the ones already queued.
void SupportController::request_update_check() {
    std::lock_guard lock(s_->update_trigger_mutex);
    if (s_->update_trigger) (void)s_->update_trigger->try_send(tunnel::Signal{});
}

void SupportController::set_update_trigger_sender(std::optional<async::MpscSender<tunnel::Signal>> sender) {
    // Declared before the lock guard, so the replaced sender is destroyed only after the mutex is
    // released.
    std::optional<async::MpscSender<tunnel::Signal>> previous;
    std::lock_guard lock(s_->update_trigger_mutex);
    previous = std::exchange(s_->update_trigger, std::move(sender));
}

std::optional<async::MpscSender<tunnel::Signal>> SupportController::update_trigger_sender() const {
    std::lock_guard lock(s_->update_trigger_mutex);
    return s_->update_trigger;
}

void SupportController::dismiss_elevation_request() {
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.elevation_requested = false; });
}

}  // namespace quirn::controller
