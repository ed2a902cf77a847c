// The server half of the service IPC, run by the headless service worker: a loopback listener on a port the system
// picks, the endpoint file with that port and a fresh access token, and one request line per connection answered by
// the worker's SupportController or the service configuration.
//
//   auto server = co_await ServiceIpcServer::start(win_service::service_ipc_path(), controller, telk_bin, timing);
//   ...                                   // connections are served concurrently, one task each
//   co_await server->stop_serving();      // from now on every request is answered "Dienst wird beendet."
//   co_await server->close();             // listener closed, endpoint file deleted (dropping does both too)
//
// The endpoint folder is made private to this user (mode 0700) and the endpoint file is written with mode 0600
// through a temporary file and a rename, so no other local user can read the token. The server deletes the endpoint
// file only while it still names this server's port and token. The server writes no log entries; the token never
// reaches a diagnostic or an error text.
//
// What a client without the token can make the server hold is bounded by bytes and by connections, not by
// readers, so a short request never waits behind long ones. A connection that has sent nothing holds no buffer (its
// read waits for bytes first). The first piece of kRequestReadSize bytes of every request line is its own; each
// further piece is taken from the server's shared room of kRequestRoom bytes, and a connection that finds the room
// used up waits for it with its own time limit running: request lines hold about 12 MiB at most. At most
// kMaxAcceptedConnections connections are taken; a further one closes the oldest connection that is still reading
// its request or writing an error reply that needed no token (never one whose command runs) and takes its place, so a
// new request is served however many connections wait without a line or never read their reply. The listen queue is
// taken kAcceptBatch connections at a time. An error reply quotes at most json::kMaxQuotedChars characters of an
// offending value, and only the reply's line is held while it waits for its client: about 10 KB at most for a client
// without the token.
#pragma once

#include "quirn/base/async/task.hpp"
#include "quirn/base/error.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/session/controller.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// The server end of the service IPC: in the namespace of the protocol it serves (quirn::service_ipc), beside its
// client in libs/service.
namespace quirn::service_ipc {

// The longest request line, line feed included; a longer one closes the connection without a reply.
inline constexpr std::size_t kMaxRequestLine = 262144;
// The server reads at most this many bytes at a time.
inline constexpr std::size_t kRequestReadSize = 8192;
// Bytes of request lines beyond each connection's first piece, all connections together: 16 of the longest lines at
// once. Requests are short; a larger room would only be filled and refilled by a flood's lines.
inline constexpr std::size_t kRequestRoom = 16 * kMaxRequestLine;
// Connections taken and not yet ended; a further one takes the place of the oldest that runs no command.
inline constexpr std::size_t kMaxAcceptedConnections = 1024;
// Connections taken from the listen queue in one go; the readers they replace close meanwhile, so up to this many
// descriptors come on top of kMaxAcceptedConnections for a moment.
inline constexpr std::size_t kAcceptBatch = 64;
// The answer to every request once the server has begun to stop.
inline constexpr const char* kStopping = "Dienst wird beendet.";

struct ServerTiming {
    // The whole request line, counted from the start of the connection.
    std::chrono::milliseconds request{3000};
    // The pause after a failed accept (too many open files, an aborted connection) before accepting again.
    std::chrono::milliseconds accept_retry{100};
};

// What the accept loop and the connections of one server share: the room for request lines, the connections
// still reading, the commands running, the stop.
struct ServerState;

class ServiceIpcServer {
public:
    // Binds 127.0.0.1 on a free port, makes a new token, writes the endpoint file and starts accepting. Fails with
    // "failed binding local service IPC port" over the system's error, with the private folder's error ("Konnte
    // Ordner {} nicht anlegen") or with the system's error of writing the endpoint file; nothing keeps running then.
    // `telk_bin` goes to SupportController::start when a save_service_config restarts the session.
    static boost::asio::awaitable<Result<ServiceIpcServer>> start(std::filesystem::path endpoint_path,
                                                                  controller::SupportController controller,
                                                                  std::optional<std::string> telk_bin,
                                                                  ServerTiming timing);

    // No server: a handle to hold a moved or closed one.
    ServiceIpcServer() = default;
    ServiceIpcServer(ServiceIpcServer&& other) noexcept;
    ServiceIpcServer& operator=(ServiceIpcServer&& other) noexcept;
    ServiceIpcServer(const ServiceIpcServer&) = delete;
    ServiceIpcServer& operator=(const ServiceIpcServer&) = delete;
    // Stops accepting (the listener closes once the accept loop has seen it) and deletes the endpoint file.
    // Connections being served end on their own.
    ~ServiceIpcServer();

    // From now on every request is answered with the error kStopping and runs nothing; returns once the commands
    // already running have ended. The server keeps accepting and answering until it is closed.
    boost::asio::awaitable<void> stop_serving();

    const std::filesystem::path& endpoint_path() const { return endpoint_path_; }
    std::uint16_t port() const { return port_; }
    // How many accepts have failed so far (each is followed by a short pause and a new accept).
    std::size_t accept_failures() const;

    // Stops accepting, waits until the listener is closed, then deletes the endpoint file (unless another server
    // has replaced it). Afterwards the server is spent and its drop does nothing more.
    boost::asio::awaitable<void> close();

private:
    ServiceIpcServer(std::filesystem::path endpoint_path, std::uint16_t port, std::string token, async::Task accept_task,
                     std::shared_ptr<ServerState> state);
    void release();

    std::filesystem::path endpoint_path_;
    std::uint16_t port_ = 0;
    std::string token_;
    async::Task accept_task_;
    std::shared_ptr<ServerState> state_;
    bool active_ = false;
};

// Serves one connection: one request line within the time limit (waiting for room in the shared budget counts),
// then one reply line, then the connection is closed. A connection that sends nothing, too much, no line in time or
// bytes that are not UTF-8 is closed without a reply (the result then says why; the caller discards it). `number`
// is its place among the server's readers (ServerState): until its token is accepted, the accept loop may end it
// (also while its error reply is written) to take a newer connection.
boost::asio::awaitable<Result<void>> handle_connection(boost::asio::ip::tcp::socket stream,
                                                       controller::SupportController controller, std::string token,
                                                       std::optional<std::string> telk_bin, ServerTiming timing,
                                                       std::shared_ptr<ServerState> state, std::uint64_t number);

// Runs one command against the controller or the service configuration and gives its reply. Every command has
// its own handler; a command without one does not compile.
boost::asio::awaitable<IpcReply> dispatch(IpcCommand command, controller::SupportController controller,
                                          std::optional<std::string> telk_bin);

}  // namespace quirn::service_ipc
