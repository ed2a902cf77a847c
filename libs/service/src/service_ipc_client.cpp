// The service IPC client: the endpoint file, one request line and one reply line per call.
#include "quirn/service/ipc_line.hpp"
#include "quirn/service/service_ipc.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"
#include "quirn/service/win_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quirn::service_ipc {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// as_tuple makes each awaited operation hand back its error code in a tuple instead of throwing
// it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Piece size for read_bounded_line: the reply is gathered in 8192-byte pieces until the newline
// arrives or kMaxReplyLine is passed.
constexpr std::size_t kReadChunk = 8192;

constexpr const char* kEndpointFileMissing = "Service-IPC-Datei nicht gefunden";
constexpr const char* kConnectTimeout = "Service-IPC Timeout";
constexpr const char* kAnswerTimeout = "Service-IPC Antwort-Timeout";
constexpr const char* kClosedWithoutAnswer = "Service-IPC Verbindung ohne Antwort geschlossen";
constexpr const char* kUnexpectedReply = "Unerwartete Service-Antwort: ";
constexpr const char* kInvalidReply = "Unerwartete Service-Antwort";
// Used when the endpoint file or the reply line is not valid UTF-8. For the endpoint file it
// becomes the cause under kEndpointFileMissing.
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// The endpoint file names the port that the token and the command go to. In a temporary folder shared with other
// users anyone could plant a file naming a server of their own, so the file and its folder must belong to this user
// and must not be writable by others.
Result<void> check_owner(const std::filesystem::path& path, std::string_view what) {
    struct stat st {};
    // stat follows symbolic links, so for a link the owner and mode checked are those of its
    // target.
    if (::stat(path.c_str(), &st) != 0) return Error(std::system_category().message(errno));
    if (st.st_uid != ::geteuid()) return Error(std::string(what) + " belongs to another user");
    // Only the write bit for others is tested here; the group bits are not looked at.
    if ((st.st_mode & S_IWOTH) != 0) return Error(std::string(what) + " is writable by others");
    return ok();
}

Result<IpcEndpointInfo> load_endpoint(const std::filesystem::path& path) {
    // Every failure in loading (ownership, mode, read or encoding) is reported under the same
    // outer message kEndpointFileMissing, with the specific reason as its cause.
    auto file_ok = check_owner(path, "endpoint file");
    if (!file_ok) return Error::with_cause(kEndpointFileMissing, std::move(file_ok).error());
    // A bare file name has an empty parent path, so the current folder is checked in its place.
    auto folder_ok = check_owner(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."),
                                 "endpoint folder");
    if (!folder_ok) return Error::with_cause(kEndpointFileMissing, std::move(folder_ok).error());
    auto text = platform::read_file(path);
    if (!text) return Error::with_cause(kEndpointFileMissing, std::move(text).error());
    if (!utf8::is_valid(*text)) return Error::with_cause(kEndpointFileMissing, Error(kNotUtf8));
    // The port and token are parsed only after both ownership checks pass. A JSON error comes back
    // as the reader's own error, not under kEndpointFileMissing.
    return read_endpoint_info(*text);
}

asio::awaitable<Result<void>> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
    // With as_tuple a refused connection arrives as an error code, which becomes a Result error
    // carrying its message.
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    if (ec) co_return Error(ec.message());
    co_return ok();
}

Error overlong_reply() {
    return Error::with_cause(kInvalidReply,
                             Error("reply line longer than " + std::to_string(kMaxReplyLine) + " bytes"));
}

// The reply line; over kMaxReplyLine bytes it is refused as soon as the limit is passed.
asio::awaitable<Result<std::string>> read_line(tcp::socket& socket) {
    // No room semaphore is given, so the only bound on the pieces held is kMaxReplyLine.
    LineRead r = co_await read_bounded_line(socket, kMaxReplyLine, kReadChunk);
    if (r.line) co_return Result<std::string>(boost::system::in_place_value, std::move(*r.line));
    if (r.overlong) co_return overlong_reply();
    // The peer closed before sending any byte. A last line without a newline is not treated this
    // way: it arrives in r.line.
    if (r.closed_empty) co_return Error(kClosedWithoutAnswer);
    // The remaining case is a system error from waiting or reading, and its message becomes the
    // error text.
    co_return Error(r.error.message());
}

// Errors are dropped because shutdown fails on a socket that never connected, and closing must
// still go on.
void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

namespace {

asio::awaitable<Result<IpcReply>> call_target(IpcCommand command, IpcTarget target) {
    // An empty endpoint_path selects the service's own ipc.json in the temporary folder. Any other
    // path lets the caller target another endpoint file.
    std::filesystem::path path =
        target.endpoint_path.empty() ? win_service::service_ipc_path() : std::move(target.endpoint_path);
    // Not a coroutine itself: it returns call_service_ipc's awaitable, whose parameters are taken
    // by value.
    return call_service_ipc(std::move(path), std::move(command), target.timing);
}

// A chat reply's lines; anything else becomes the page's error text.
asio::awaitable<Result<std::vector<proto::ChatMessage>>> expect_chat(IpcCommand command, IpcTarget target) {
    auto call = call_target(std::move(command), std::move(target));
    auto reply = co_await std::move(call);
    // Only the outermost message of a transport or parse failure is kept, so the caller sees, for
    // example, kConnectTimeout without its causes.
    if (!reply) co_return Error(reply.error().outermost());
    if (auto* c = reply->get_if<IpcReply::Chat>()) co_return std::move(c->messages);
    if (auto* e = reply->get_if<IpcReply::Error>()) co_return Error(std::move(e->message));
    // Any other reply kind, such as state, logs or config, becomes an error carrying the reply's
    // debug form.
    co_return Error(kUnexpectedReply + reply->fmt());
}

}  // namespace

asio::awaitable<Result<IpcReply>> call_service_ipc(std::filesystem::path endpoint_path, IpcCommand command,
                                                   IpcTiming timing) {
    // The endpoint file is read anew on every call, so a changed port or token takes effect at the
    // next call.
    auto endpoint = load_endpoint(endpoint_path);
    if (!endpoint) co_return std::move(endpoint).error();

    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);

    // Only loopback is dialled; the file supplies just the port, not an address.
    auto connect_op = connect_socket(socket, tcp::endpoint(asio::ip::address_v4::loopback(), endpoint->port));
    // with_timeout gives an empty value when timing.connect elapses first. Otherwise the inner
    // Result carries the connect outcome.
    auto connected = co_await async::with_timeout(std::move(connect_op), timing.connect);
    if (!connected) {
        // Closing the socket ends the connect that is still pending before the timeout error is
        // returned.
        close_quietly(socket);
        co_return Error(kConnectTimeout);
    }
    // A connect that finished in time but failed, for example because it was refused, returns its
    // own message rather than the timeout text.
    if (!*connected) co_return std::move(*connected).error();

    IpcRequestEnvelope envelope;
    envelope.token = std::move(endpoint->token);
    envelope.command = std::move(command);
    std::string request = to_json(envelope);
    // The trailing newline marks the end of the single request line.
    request += '\n';
    // The write runs without a timeout; only connecting and waiting for the answer are timed.
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
    if (write_ec) {
        close_quietly(socket);
        co_return Error(write_ec.message());
    }

    auto read_op = read_line(socket);
    // The answer timeout covers the whole reply line, from waiting for the first byte to the
    // newline.
    auto answered = co_await async::with_timeout(std::move(read_op), timing.answer);
    // Closed in every outcome, the timeout included, before the result is looked at.
    close_quietly(socket);
    if (!answered) co_return Error(kAnswerTimeout);
    if (!*answered) co_return std::move(*answered).error();
    const std::string& line = **answered;
    // The checked line still ends with its newline byte, because read_bounded_line counts the
    // newline in the line.
    if (!utf8::is_valid(line)) co_return Error(kNotUtf8);
    co_return read_reply(line);
}

// Same shape as expect_chat but for a session snapshot. The text of an Error reply becomes the
// error, and any other kind becomes kUnexpectedReply with the reply's debug form.
asio::awaitable<Result<state::SessionSnapshot>> ipc_expect_state(IpcCommand command, IpcTarget target) {
    auto call = call_target(std::move(command), std::move(target));
    auto reply = co_await std::move(call);
    if (!reply) co_return Error(reply.error().outermost());
    if (auto* s = reply->get_if<IpcReply::State>()) co_return std::move(s->snapshot);
    if (auto* e = reply->get_if<IpcReply::Error>()) co_return Error(std::move(e->message));
    co_return Error(kUnexpectedReply + reply->fmt());
}

namespace remote {

namespace {

// Wrapper that keeps each remote command below to one line. Snapshot is what ipc_expect_state
// returns.
Snapshot expect_state_of(IpcCommand command, IpcTarget target) {
    return ipc_expect_state(std::move(command), std::move(target));
}

}  // namespace

Snapshot start_session(IpcTarget target) { return expect_state_of(IpcCommand::GetState{}, std::move(target)); }
Snapshot stop_session(IpcTarget target) { return expect_state_of(IpcCommand::GetState{}, std::move(target)); }
Snapshot set_read_only(bool read_only, IpcTarget target) {
    return expect_state_of(IpcCommand::SetReadOnly{read_only}, std::move(target));
}
Snapshot respond_session_request(std::string request_id, bool accepted, IpcTarget target) {
    return expect_state_of(IpcCommand::RespondSessionRequest{std::move(request_id), accepted}, std::move(target));
}
Snapshot disconnect_viewers(IpcTarget target) {
    return expect_state_of(IpcCommand::DisconnectViewers{}, std::move(target));
}
// Each of these expects a State reply; any other reply kind is turned into an error by
// ipc_expect_state.
Snapshot clear_logs(IpcTarget target) { return expect_state_of(IpcCommand::ClearLogs{}, std::move(target)); }
Snapshot mark_chat_read(IpcTarget target) { return expect_state_of(IpcCommand::MarkChatRead{}, std::move(target)); }

asio::awaitable<std::optional<state::SessionSnapshot>> get_state(IpcTarget target) {
    auto call = ipc_expect_state(IpcCommand::GetState{}, std::move(target));
    auto snapshot = co_await std::move(call);
    // Every failure, an Error reply included, is flattened to nullopt and its message is dropped.
    if (!snapshot) co_return std::nullopt;
    co_return std::move(*snapshot);
}

asio::awaitable<std::optional<std::vector<state::LogEntry>>> get_logs(IpcTarget target) {
    auto call = call_target(IpcCommand::GetLogs{}, std::move(target));
    auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    auto* logs = reply->get_if<IpcReply::Logs>();
    // A reply of any other kind, Error included, also yields nullopt.
    if (logs == nullptr) co_return std::nullopt;
    co_return std::move(logs->entries);
}

// The Chat reply's messages come back as the lines, and failures come back as text for the page.
ChatLines get_chat(IpcTarget target) { return expect_chat(IpcCommand::GetChat{}, std::move(target)); }

ChatLines send_chat(std::string text, IpcTarget target) {
    return expect_chat(IpcCommand::SendChat{std::move(text)}, std::move(target));
}

}  // namespace remote

}  // namespace quirn::service_ipc
