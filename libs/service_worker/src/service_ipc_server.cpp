#include "quirn/service_worker/service_ipc_server.hpp"

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/semaphore.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"
#include "quirn/proto/helpers.hpp"
#include "quirn/service/ipc_line.hpp"
#include "quirn/service/win_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quirn::service_ipc {

struct ServerState {
    // Pieces of request lines beyond each connection's first one, all connections together.
    async::Semaphore room{kRequestRoom / kRequestReadSize};
    async::Semaphore accepted{kMaxAcceptedConnections};  // one permit per taken connection, until it ends
    std::atomic<std::size_t> accept_failures{0};

    // The connections still reading their request or writing an error reply that runs no command, by the number
    // the accept loop gave them (oldest first). The accept loop puts a connection in before it starts it and hands
    // its task over right after; the connection takes itself out once its token is accepted, or at its end.
    void reading(std::uint64_t number) {
        std::lock_guard lock(readers_mutex);
        readers.emplace(number, async::Task());
    }
    void reading_task(std::uint64_t number, async::Task task) {
        std::lock_guard lock(readers_mutex);
        if (auto it = readers.find(number); it != readers.end()) it->second = std::move(task);
    }
    // False when the connection was closed for a newer one meanwhile: its command must not run.
    bool done_reading(std::uint64_t number) {
        std::lock_guard lock(readers_mutex);
        return readers.erase(number) == 1;
    }
    // Ends the oldest connection still reading its request or writing an error reply (never one whose command
    // runs); false when there is none.
    // Its permit of `accepted` comes back once its task has ended.
    bool close_oldest_reader() {
        async::Task oldest;
        {
            std::lock_guard lock(readers_mutex);
            if (readers.empty()) return false;
            oldest = std::move(readers.begin()->second);
            readers.erase(readers.begin());
        }
        oldest.abort();
        return true;
    }

    // Whether a command may run; every true is followed by one leave().
    bool enter() {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        ++running;
        return true;
    }
    void leave() {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            --running;
            last = stopping && running == 0;
        }
        if (last) idle.ring();
    }
    // Refuses further commands and waits until none runs any more.
    boost::asio::awaitable<void> stop_and_wait() {
        for (;;) {
            bool idle_now = false;
            {
                std::lock_guard lock(mutex);
                stopping = true;
                idle_now = running == 0;
                if (!idle_now) idle.reset();
            }
            if (idle_now) co_return;
            co_await idle.wait();
        }
    }

private:
    std::mutex readers_mutex;  // never held together with `mutex`
    std::map<std::uint64_t, async::Task> readers;

    std::mutex mutex;
    bool stopping = false;
    std::size_t running = 0;
    async::Bell idle;  // rung when the last command ended after the stop began
};

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kUnauthorized = "Unauthorized";
constexpr const char* kInvalidRequest = "Invalid request: ";

// Same length and same bytes, compared in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

Error read_failure(const LineRead& r) {
    if (r.overlong) return Error("request line too long");
    if (r.closed_empty) return Error("connection closed without a request");
    return Error(r.error.message());
}

// Whether the endpoint file still names this server: its port and its token.
bool names_this_server(const fs::path& endpoint_path, std::uint16_t port, const std::string& token) {
    auto text = platform::read_file(endpoint_path);
    if (!text) return false;
    auto info = read_endpoint_info(*text);
    return info && info->port == port && same_token(info->token, token);
}

asio::awaitable<IpcReply> save_service_config(config::ClientConfig config, controller::SupportController controller,
                                              std::optional<std::string> telk_bin) {
    if (auto saved = win_service::save_service_config(config); !saved)
        co_return IpcReply::Error{saved.error().outermost()};
    const state::SessionSnapshot current = controller.snapshot();
    const std::string_view trimmed = config.relay_url ? text::trim(*config.relay_url) : std::string_view();
    if (!trimmed.empty() && trimmed != current.relay_url) {
        controller::SessionStart what = controller::SessionStart::from(current);
        what.relay_url = std::string(trimmed);
        what.telk_bin = std::move(telk_bin);
        what.auto_accept = config.auto_accept;
        what.audio_enabled = config.audio_enabled;
        auto started = co_await controller.start(std::move(what));
        if (!started) co_return IpcReply::Error{started.error().outermost()};
    } else {
        (void)co_await controller.set_auto_accept(config.auto_accept);
        auto audio = co_await controller.set_audio_enabled(config.audio_enabled);
        if (!audio) co_return IpcReply::Error{audio.error().outermost()};
    }
    co_return IpcReply::Config{std::move(config)};
}

IpcReply state_reply(state::SessionSnapshot snapshot) { return IpcReply::State{std::move(snapshot)}; }

IpcReply state_or_error(Result<state::SessionSnapshot> result) {
    if (!result) return IpcReply::Error{result.error().outermost()};
    return state_reply(std::move(*result));
}

// Serves one taken connection; at its end, also when it was aborted, it leaves the readers and then gives its place
// back (its socket is closed by then). In that order: the accept loop must never pick a connection whose place is
// free already as the one to make way, for then no place comes of it.
asio::awaitable<void> serve(tcp::socket socket, controller::SupportController controller, std::string token,
                            std::optional<std::string> telk_bin, ServerTiming timing, std::shared_ptr<ServerState> state,
                            std::uint64_t number, async::Semaphore::Permit place) {
    struct Ended {
        std::shared_ptr<ServerState> state;
        std::uint64_t number;
        async::Semaphore::Permit place;
        ~Ended() {
            (void)state->done_reading(number);
            place.release();
        }
    } ended{state, number, std::move(place)};
    (void)co_await handle_connection(std::move(socket), std::move(controller), std::move(token), std::move(telk_bin),
                                     timing, std::move(state), number);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::string token, controller::SupportController controller,
                                  std::optional<std::string> telk_bin, ServerTiming timing,
                                  std::shared_ptr<ServerState> state) {
    const auto ex = co_await asio::this_coro::executor;
    const auto connections = async::base_executor(ex);
    asio::steady_timer pause(ex);
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);  // for the connections taken after the first of a batch
    std::uint64_t number = 0;
    for (;;) {
        auto [ec, first] = co_await acceptor.async_accept(kTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection that went away before it was taken: the listener itself is fine.
            state->accept_failures.fetch_add(1);
            pause.expires_after(timing.accept_retry);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        // What else waits in the listen queue is taken along without a wait of its own, so that under a flood a
        // request behind a thousand connections waits for a turn of the runtime per kAcceptBatch of them, not per
        // connection.
        std::vector<tcp::socket> batch;
        batch.push_back(std::move(first));
        while (batch.size() < kAcceptBatch) {
            boost::system::error_code more_ec;
            tcp::socket more = acceptor.accept(more_ec);
            if (more_ec) break;  // none waits, or a failure the next async_accept meets again
            batch.push_back(std::move(more));
        }
        // Free places first; for the rest the oldest connections still reading their request make way, and their
        // places are waited for (when every connection runs its command, until one of them ends). The free ones
        // are all taken before any connection is closed: a place it gives back belongs to the wait.
        std::vector<async::Semaphore::Permit> places;
        while (places.size() < batch.size()) {
            std::optional<async::Semaphore::Permit> free = state->accepted.try_acquire();
            if (!free) break;
            places.push_back(std::move(*free));
        }
        for (std::size_t i = places.size(); i < batch.size(); ++i) (void)state->close_oldest_reader();
        while (places.size() < batch.size()) {
            async::Semaphore::Permit place = co_await state->accepted.acquire();
            places.push_back(std::move(place));
        }
        for (std::size_t i = 0; i < batch.size(); ++i, ++number) {
            state->reading(number);
            async::Task task = async::Task::spawn(connections, serve(std::move(batch[i]), controller, token, telk_bin,
                                                                     timing, state, number, std::move(places[i])));
            state->reading_task(number, std::move(task));
        }
    }
}

}  // namespace

asio::awaitable<Result<ServiceIpcServer>> ServiceIpcServer::start(fs::path endpoint_path,
                                                                 controller::SupportController controller,
                                                                 std::optional<std::string> telk_bin,
                                                                 ServerTiming timing) {
    const auto ex = async::base_executor(co_await asio::this_coro::executor);
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Error::with_cause("failed binding local service IPC port", Error(ec.message()));
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) co_return Error(ec.message());

    IpcEndpointInfo info;
    info.port = bound.port();
    info.token = proto::random_hex(32);
    if (auto folder = win_service::prepare_private_folder(endpoint_path.parent_path()); !folder)
        co_return std::move(folder).error();
    if (auto written = win_service::replace_private_file(endpoint_path, to_json(info)); !written)
        co_return std::move(written).error();

    auto state = std::make_shared<ServerState>();
    async::Task task = async::Task::spawn(ex, accept_loop(std::move(acceptor), info.token, std::move(controller),
                                                          std::move(telk_bin), timing, state));
    co_return ServiceIpcServer(std::move(endpoint_path), info.port, std::move(info.token), std::move(task),
                               std::move(state));
}

ServiceIpcServer::ServiceIpcServer(fs::path endpoint_path, std::uint16_t port, std::string token,
                                   async::Task accept_task, std::shared_ptr<ServerState> state)
    : endpoint_path_(std::move(endpoint_path)),
      port_(port),
      token_(std::move(token)),
      accept_task_(std::move(accept_task)),
      state_(std::move(state)),
      active_(true) {}

ServiceIpcServer::ServiceIpcServer(ServiceIpcServer&& other) noexcept
    : endpoint_path_(std::move(other.endpoint_path_)),
      port_(other.port_),
      token_(std::move(other.token_)),
      accept_task_(std::move(other.accept_task_)),
      state_(std::move(other.state_)),
      active_(std::exchange(other.active_, false)) {}

ServiceIpcServer& ServiceIpcServer::operator=(ServiceIpcServer&& other) noexcept {
    if (this != &other) {
        release();
        endpoint_path_ = std::move(other.endpoint_path_);
        port_ = other.port_;
        token_ = std::move(other.token_);
        accept_task_ = std::move(other.accept_task_);
        state_ = std::move(other.state_);
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

ServiceIpcServer::~ServiceIpcServer() { release(); }

void ServiceIpcServer::release() {
    if (!std::exchange(active_, false)) return;
    accept_task_.abort();
    // Another server may have taken the endpoint over; its file stays.
    if (!names_this_server(endpoint_path_, port_, token_)) return;
    std::error_code ignored;
    fs::remove(endpoint_path_, ignored);
}

std::size_t ServiceIpcServer::accept_failures() const { return state_ ? state_->accept_failures.load() : 0; }

asio::awaitable<void> ServiceIpcServer::stop_serving() {
    if (state_) co_await state_->stop_and_wait();
}

asio::awaitable<void> ServiceIpcServer::close() {
    if (!active_) co_return;
    accept_task_.abort();
    co_await accept_task_.join();
    release();
}

asio::awaitable<Result<void>> handle_connection(tcp::socket stream, controller::SupportController controller,
                                                std::string token, std::optional<std::string> telk_bin,
                                                ServerTiming timing, std::shared_ptr<ServerState> state,
                                                std::uint64_t number) {
    // The reply's line is all that waits for the client to take it: the request and the reply it is written from
    // are gone before the write starts.
    std::string out;
    {
        Result<IpcRequestEnvelope> envelope = Error("no request");
        {
            // The request line, read in pieces of at most kRequestReadSize bytes: the first piece is the connection's
            // own, each further one waits for room in the server's shared budget. Reading stops as soon as the line
            // passes kMaxRequestLine bytes, so a client cannot make the server hold more.
            auto reading = read_bounded_line(stream, kMaxRequestLine, kRequestReadSize, &state->room);
            std::optional<LineRead> read = co_await async::with_timeout(std::move(reading), timing.request);
            if (!read || !read->line || !utf8::is_valid(*read->line)) {
                close_quietly(stream);
                if (!read) co_return Error("IPC read timeout");
                if (!read->line) co_return read_failure(*read);
                co_return Error("stream did not contain valid UTF-8");
            }
            envelope = read_request(*read->line);
        }  // the line and its room go here

        // Until its token is accepted the connection stays among those that may be closed for a newer one, also
        // while its error reply is written: a client that never reads that reply must not keep its place.
        IpcReply reply;
        if (!envelope) {
            reply = IpcReply::Error{kInvalidRequest + envelope.error().outermost()};
        } else if (!same_token(envelope->token, token)) {
            reply = IpcReply::Error{kUnauthorized};
        } else if (!state->done_reading(number)) {
            // Closed for a newer one just before; it ends here.
            close_quietly(stream);
            co_return Error("connection closed for a newer one");
        } else if (!state->enter()) {
            reply = IpcReply::Error{kStopping};
        } else {
            struct Leave {
                ServerState& state;
                ~Leave() { state.leave(); }
            } leave{*state};
            reply = co_await dispatch(std::move(envelope->command), std::move(controller), std::move(telk_bin));
        }
        out = to_json(reply);
        out += '\n';
    }
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
    close_quietly(stream);
    if (ec) co_return Error(ec.message());
    co_return ok();
}

namespace {

// One handler per command, over the worker's session. std::visit in dispatch needs one for every alternative of
// IpcCommand, so a command added without its handler does not compile. The handlers run while dispatch waits for
// them, so the session they refer to outlives them.
struct Handlers {
    controller::SupportController& controller;
    std::optional<std::string>& telk_bin;

    asio::awaitable<IpcReply> operator()(IpcCommand::GetState) const { co_return state_reply(controller.snapshot()); }

    asio::awaitable<IpcReply> operator()(IpcCommand::GetConfig) const {
        co_return IpcReply::Config{win_service::load_service_config()};
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::GetLogs) const { co_return IpcReply::Logs{controller.get_logs()}; }

    asio::awaitable<IpcReply> operator()(IpcCommand::ClearLogs) const {
        controller.clear_logs();
        co_return state_reply(controller.snapshot());
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::SetReadOnly c) const {
        auto r = co_await controller.set_read_only(c.read_only);
        co_return state_or_error(std::move(r));
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::SetAutoAccept c) const {
        auto s = co_await controller.set_auto_accept(c.auto_accept);
        co_return state_reply(std::move(s));
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::SetAudioEnabled c) const {
        auto r = co_await controller.set_audio_enabled(c.audio_enabled);
        co_return state_or_error(std::move(r));
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::RespondSessionRequest c) const {
        std::string request_id = std::move(c.request_id);
        auto s = co_await controller.respond_session_request(std::move(request_id), c.accepted);
        co_return state_reply(std::move(s));
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::DisconnectViewers) const {
        auto s = co_await controller.disconnect_viewers();
        co_return state_reply(std::move(s));
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::SaveServiceConfig c) const {
        config::ClientConfig config = std::move(c.config);
        co_return co_await save_service_config(std::move(config), controller, telk_bin);
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::TriggerUpdate) const {
        controller.request_update_check();
        co_return state_reply(controller.snapshot());
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::GetChat) const {
        co_return IpcReply::Chat{controller.get_chat_messages()};
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::SendChat c) const {
        std::string text = std::move(c.text);
        auto sent = co_await controller.send_chat_message(std::move(text));
        if (!sent) co_return IpcReply::Error{sent.error().outermost()};
        co_return IpcReply::Chat{controller.get_chat_messages()};
    }

    asio::awaitable<IpcReply> operator()(IpcCommand::MarkChatRead) const {
        controller.mark_chat_read();
        co_return state_reply(controller.snapshot());
    }
};

template <class... Commands>
constexpr bool handles_every(const std::variant<Commands...>*) {
    return (std::is_invocable_r_v<asio::awaitable<IpcReply>, const Handlers&, Commands&&> && ...);
}
static_assert(handles_every(static_cast<const IpcCommand::Variant*>(nullptr)), "every IPC command needs a handler");

}  // namespace

asio::awaitable<IpcReply> dispatch(IpcCommand command, controller::SupportController controller,
                                   std::optional<std::string> telk_bin) {
    const Handlers handlers{controller, telk_bin};
    asio::awaitable<IpcReply> handled = std::visit(handlers, std::move(command.value));
    co_return co_await std::move(handled);
}

}  // namespace quirn::service_ipc
