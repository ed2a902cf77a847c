// The service IPC client against scripted loopback servers: what it sends, how it reads the reply, and each of its
// failures. The access token must never show up in an error.
#include "quirn/service/service_ipc.hpp"

#include "quirn/testing/ipc_line_server.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"

#include <boost/asio/read_until.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quirn::service_ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::IpcLineServer;

// Closes a raw descriptor at the end of a test.
struct FdCloser {
    // Owns one descriptor and closes it on destruction.
    explicit FdCloser(int f) : fd(f) {}
    // Moving leaves -1 behind, so only one object closes the descriptor. emplace_back into a
    // vector needs only this move construction, which is why copying and assignment can stay
    // deleted.
    FdCloser(FdCloser&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    FdCloser& operator=(FdCloser&&) = delete;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

// A fixed token written into every endpoint file. Its long, distinct value lets call search each
// error text for it.
const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class ServiceIpcClient : public ::testing::Test {
protected:
    // Writes the endpoint file the client reads: the server's port plus kToken.
    void write_endpoint(std::uint16_t port) {
        fs::create_directories(endpoint_.parent_path());
        test::write_file(endpoint_, to_json(IpcEndpointInfo{port, kToken}));
    }

    // Runs the asynchronous call to completion on rt_. Every failing call also checks that the
    // token is absent, so each failure test covers the leak rule without extra code.
    Result<IpcReply> call(IpcCommand command, IpcTiming timing = {}) {
        auto r = test::run_async(rt_, call_service_ipc(endpoint_, std::move(command), timing));
        if (!r) {
            EXPECT_EQ(r.error().full().find(kToken), std::string::npos) << "token leaked into the error";
        }
        return r;
    }

    // The exact bytes the client must send: one JSON envelope with the token and the command,
    // ended by a line feed.
    static std::string request_line(const IpcCommand& command) {
        return to_json(IpcRequestEnvelope{kToken, command}) + "\n";
    }

    async::Runtime rt_{async::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
    test::TempDir dir_;
    // Same layout as the service folder, so the endpoint sits in quirn-support-service under the
    // test folder.
    fs::path endpoint_ = dir_.path() / "quirn-support-service" / "ipc.json";
};

// Sets several non-default fields, so equality shows the reply was decoded rather than defaulted.
state::SessionSnapshot connected_snapshot() {
    state::SessionSnapshot s;
    s.phase = state::ConnectionPhase::Connected;
    s.relay_url = "https://relay.example";
    s.session_code = "123-456";
    s.read_only = true;
    return s;
}

std::string state_line(const state::SessionSnapshot& s) { return to_json(IpcReply(IpcReply::State{s})) + "\n"; }

TEST_F(ServiceIpcClient, SendsOneLineWithTheFilesTokenAndReturnsTheReply) {
    IpcLineServer server(IpcLineServer::After::Answer, state_line(connected_snapshot()));
    write_endpoint(server.port());
    const IpcCommand command = IpcCommand::RespondSessionRequest{"req-7", true};
    auto r = call(command);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, IpcReply(IpcReply::State{connected_snapshot()}));
    // The server's recorded request is compared byte for byte, including the token and the line
    // feed.
    EXPECT_EQ(server.request(), request_line(command));
}

// An error reply is still a completed exchange. The Result holds the reply; only transport or
// parse problems fail it.
TEST_F(ServiceIpcClient, AnErrorReplyIsASuccessfulCall) {
    IpcLineServer server(IpcLineServer::After::Answer, "{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n");
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, IpcReply(IpcReply::Error{"Unauthorized"}));
}

TEST_F(ServiceIpcClient, ReadsTheEndpointFileAnewForEveryCall) {
    {
        // The first server is destroyed at the end of this block, closing its port. The second
        // call only succeeds if the client reads the file again and finds the new port.
        IpcLineServer first(IpcLineServer::After::Answer, "{\"kind\":\"logs\",\"entries\":[]}\n");
        write_endpoint(first.port());
        auto r = call(IpcCommand::GetLogs{});
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_TRUE(r->is<IpcReply::Logs>());
    }
    IpcLineServer second(IpcLineServer::After::Answer, "{\"kind\":\"chat\",\"messages\":[]}\n");
    write_endpoint(second.port());
    auto r = call(IpcCommand::GetChat{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->is<IpcReply::Chat>());
}

TEST_F(ServiceIpcClient, OnlyTheFirstReplyLineCounts) {
    IpcLineServer server(IpcLineServer::After::Answer,
                             "{\"kind\":\"error\",\"message\":\"first\"}\n{\"kind\":\"error\",\"message\":\"second\"}\n");
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, IpcReply(IpcReply::Error{"first"}));
}

TEST_F(ServiceIpcClient, AReplyEndedByTheStreamInsteadOfALineFeedCounts) {
    // No line feed is sent and the server then closes. End of stream ends the line.
    IpcLineServer server(IpcLineServer::After::Answer, "{\"kind\":\"error\",\"message\":\"no newline\"}");
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, IpcReply(IpcReply::Error{"no newline"}));
}

TEST_F(ServiceIpcClient, AReplyLongerThanOneReadIsJoined) {
    IpcReply::Chat chat;
    // 40 messages with 1000-byte texts make a line over 40000 bytes. The assertion below checks it
    // exceeds 4 × 8192 bytes, so the reply cannot come in one read of that size.
    for (int i = 0; i < 40; ++i) {
        chat.messages.push_back(proto::ChatMessage{std::to_string(i), "supporter", "Eva", std::string(1000, 'x'),
                                                   static_cast<std::uint64_t>(i)});
    }
    const IpcReply expected(chat);
    const std::string line = to_json(expected) + "\n";
    ASSERT_GT(line.size(), 4 * 8192u);
    IpcLineServer server(IpcLineServer::After::Answer, line);
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetChat{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, expected);
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(ServiceIpcClient, MissingEndpointFile) {
    // No endpoint file is written. The root is the system's text for a missing file, under the
    // client's own message.
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "Service-IPC-Datei nicht gefunden");
    EXPECT_EQ(r.error().root(), "No such file or directory");
}

TEST_F(ServiceIpcClient, EndpointFileThatIsNotUtf8) {
    fs::create_directories(endpoint_.parent_path());
    // The token holds a byte that is not valid UTF-8. It gets the same outer message as a missing
    // file.
    test::write_file(endpoint_, "{\"port\":1,\"token\":\"\xff\"}");
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "Service-IPC-Datei nicht gefunden");
}

TEST_F(ServiceIpcClient, EndpointThatOthersCouldHavePlantedIsRefused) {
    IpcLineServer server(IpcLineServer::After::Answer, state_line(connected_snapshot()));
    write_endpoint(server.port());
    const fs::path folder = endpoint_.parent_path();

    ::chmod(folder.c_str(), 0777);
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "Service-IPC-Datei nicht gefunden");
    EXPECT_EQ(r.error().root(), "endpoint folder is writable by others");
    ::chmod(folder.c_str(), 0700);

    ::chmod(endpoint_.c_str(), 0666);
    r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "endpoint file is writable by others");
    ::chmod(endpoint_.c_str(), 0644);

    if (::geteuid() == 0) {
        // Only root can hand the folder to another user.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        r = call(IpcCommand::GetState{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().root(), "endpoint folder belongs to another user");
        // The test runs as root here, so the folder goes back to user and group 0.
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }

    // Nothing reached the server so far; the sound endpoint still works.
    r = call(IpcCommand::GetState{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(server.request(), request_line(IpcCommand::GetState{}));
}

TEST_F(ServiceIpcClient, EndpointFileWithoutToken) {
    fs::create_directories(endpoint_.parent_path());
    // Without a token the parse fails. Column 13 is the end of the 13-character text
    // {"port":4711}.
    test::write_file(endpoint_, "{\"port\":4711}");
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "missing field `token` at line 1 column 13");
}

TEST_F(ServiceIpcClient, StalePortIsRefused) {
    // No one listens on this port, so the connect is refused. The outermost message is the
    // system's text alone.
    write_endpoint(test::free_port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "Connection refused");
}

TEST_F(ServiceIpcClient, ConnectThatIsNeverAnsweredTimesOut) {
    // A listener whose accept queue is full drops further handshakes, so the connect hangs.
    asio::io_context io;
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A backlog of 0 leaves almost no room in the accept queue, and nothing ever accepts.
    full.listen(0);
    const tcp::endpoint target(asio::ip::address_v4::loopback(), full.local_endpoint().port());
    // Handshakes started without waiting for them: the first fills the queue, the others hang like the client's.
    std::vector<FdCloser> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connects are non-blocking and their results are ignored. They only start handshakes that
    // occupy the queue.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // The descriptors live until the test ends, keeping the queue full for the client's
        // connect.
        fillers.emplace_back(fd);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    write_endpoint(target.port());
    // The connect limit of 300 ms is far below the 4000 ms answer limit, so the failure must come
    // from the connect stage.
    auto r = call(IpcCommand::GetState{}, IpcTiming{.connect = 300ms, .answer = 4000ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Service-IPC Timeout");
}

TEST_F(ServiceIpcClient, SilentServerTimesOutAfterTheWrite) {
    // The server takes the request but never answers. The 300 ms answer limit then ends the call,
    // after the write has gone through.
    IpcLineServer server(IpcLineServer::After::Silent);
    write_endpoint(server.port());
    auto r = call(IpcCommand::TriggerUpdate{}, IpcTiming{.connect = 2000ms, .answer = 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Service-IPC Antwort-Timeout");
    EXPECT_EQ(server.request(), request_line(IpcCommand::TriggerUpdate{}));
}

TEST_F(ServiceIpcClient, ClosedBeforeAnyReplyByte) {
    // The server closes after reading the request, without sending a single byte.
    IpcLineServer server(IpcLineServer::After::Close);
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Service-IPC Verbindung ohne Antwort geschlossen");
}

TEST_F(ServiceIpcClient, ReplyThatIsNotUtf8) {
    // The message holds two bytes that are not valid UTF-8, so the reply line fails the UTF-8
    // check before it is parsed.
    IpcLineServer server(IpcLineServer::After::Answer, "{\"kind\":\"error\",\"message\":\"\xc3\x28\"}\n");
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "stream did not contain valid UTF-8");
}

TEST_F(ServiceIpcClient, ReplyThatIsNotAValidReply) {
    // The message field is missing. Column 16 is the end of the 16-character text
    // {"kind":"error"}.
    IpcLineServer server(IpcLineServer::After::Answer, "{\"kind\":\"error\"}\n");
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "missing field `message` at line 1 column 16");
}

// An error reply whose line, line feed included, is `size` bytes long.
IpcReply error_reply_of_size(std::size_t size) {
    // frame is the length of an error line with an empty message, line feed included. Padding with
    // size − frame x's gives exactly size bytes. For instance, if frame were 30, size 100 would
    // give 70 x's. size must be at least frame.
    const std::size_t frame = to_json(IpcReply(IpcReply::Error{""})).size() + 1;
    return IpcReply(IpcReply::Error{std::string(size - frame, 'x')});
}
std::string error_line_of_size(std::size_t size) { return to_json(error_reply_of_size(size)) + "\n"; }

TEST_F(ServiceIpcClient, AReplyLineOfTheLimitIsRead) {
    // A line of exactly the limit, line feed included, is still accepted.
    const std::string line = error_line_of_size(kMaxReplyLine);
    ASSERT_EQ(line.size(), kMaxReplyLine);
    IpcLineServer server(IpcLineServer::After::Answer, line);
    write_endpoint(server.port());
    auto r = call(IpcCommand::GetState{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, error_reply_of_size(kMaxReplyLine));
}

// The answers are made when a case runs: built while the cases are registered, their 8 MiB each would be made
// again by every test process that the test runner starts, whichever test it runs.
struct OverlongReply {
    std::string name;
    friend void PrintTo(const OverlongReply& c, std::ostream* os) { *os << c.name; }
    // A function pointer rather than a string, so each 8 MiB answer is built only when its case
    // runs.
    std::string (*answer)();
    IpcLineServer::After after;
};

class OverlongReplies : public ServiceIpcClient, public ::testing::WithParamInterface<OverlongReply> {};

// A line over the limit is an invalid reply, found as soon as the limit is passed: the server that keeps the
// connection open without ever sending a line feed is not waited for until the answer's time limit.
TEST_P(OverlongReplies, AreAnInvalidReply) {
    // The answer is built here, at run time.
    IpcLineServer server(GetParam().after, GetParam().answer());
    write_endpoint(server.port());
    // The answer limit is 10 s. The root message proves the call ended through the length check,
    // not through a timeout.
    auto r = call(IpcCommand::GetState{}, IpcTiming{.connect = 2000ms, .answer = 10000ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "Unerwartete Service-Antwort");
    EXPECT_EQ(r.error().root(), "reply line longer than 8388608 bytes");
}

// Three ways to go one byte over: a line feed after the excess, the stream ending after the
// excess, and no line feed with the connection left open.
INSTANTIATE_TEST_SUITE_P(
    Limit, OverlongReplies,
    ::testing::Values(
        OverlongReply{"OneByteOverWithLineFeed", [] { return error_line_of_size(kMaxReplyLine + 1); },
                      IpcLineServer::After::Answer},
        OverlongReply{"OneByteOverEndedByTheStream", [] { return std::string(kMaxReplyLine + 1, 'x'); },
                      IpcLineServer::After::Answer},
        OverlongReply{"NoLineFeedAndNoEnd", [] { return std::string(kMaxReplyLine + 1, 'x'); },
                      IpcLineServer::After::AnswerThenSilent}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// ipc_expect_state

class ExpectState : public ServiceIpcClient {
protected:
    Result<state::SessionSnapshot> expect_state(IpcCommand command) {
        // The explicit target uses the fixture's endpoint with default timing.
        return test::run_async(rt_, ipc_expect_state(std::move(command), IpcTarget{endpoint_, {}}));
    }
};

TEST_F(ExpectState, StateReplyGivesTheSnapshot) {
    IpcLineServer server(IpcLineServer::After::Answer, state_line(connected_snapshot()));
    write_endpoint(server.port());
    auto r = expect_state(IpcCommand::SetReadOnly{true});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, connected_snapshot());
    EXPECT_EQ(server.request(), request_line(IpcCommand::SetReadOnly{true}));
}

TEST_F(ExpectState, ErrorReplyGivesItsMessageUnchanged) {
    // The worker's message comes back as the whole error text, without a prefix.
    IpcLineServer server(IpcLineServer::After::Answer,
                             "{\"kind\":\"error\",\"message\":\"Invalid request: missing field `op` at line 1 column 9\"}\n");
    write_endpoint(server.port());
    auto r = expect_state(IpcCommand::ClearLogs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Invalid request: missing field `op` at line 1 column 9");
}

TEST_F(ExpectState, OtherReplyIsUnexpected) {
    // A reply of any other kind becomes an error carrying the reply's printed form.
    IpcLineServer server(
        IpcLineServer::After::Answer,
        "{\"kind\":\"logs\",\"entries\":[{\"id\":1,\"ts_ms\":2,\"level\":\"error\",\"summary\":\"S\",\"detail\":null}]}\n");
    write_endpoint(server.port());
    auto r = expect_state(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              "Unerwartete Service-Antwort: Logs { entries: [LogEntry { id: 1, ts_ms: 2, level: Error, summary: \"S\", "
              "detail: None }] }");
}

TEST_F(ExpectState, FailedCallGivesOnlyTheOutermostMessage) {
    // No endpoint file exists, so the call fails. Only its outermost message is kept, which is why
    // depth is 1 and the system's root is dropped.
    auto r = expect_state(IpcCommand::GetState{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Service-IPC-Datei nicht gefunden");
    EXPECT_EQ(r.error().depth(), 1u);
}

TEST_F(ExpectState, DefaultTargetIsTheEndpointUnderTheTemporaryFolder) {
    // endpoint_ lies in dir_ under quirn-support-service, so pointing TMPDIR at dir_ makes the
    // default target the same file.
    test::ScopedEnv tmp("TMPDIR", dir_.path().string());
    IpcLineServer server(IpcLineServer::After::Answer, state_line(connected_snapshot()));
    write_endpoint(server.port());
    auto r = test::run_async(rt_, ipc_expect_state(IpcCommand::GetState{}));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, connected_snapshot());
}

// ---------------------------------------------------------------------------------------------
// The page commands' service-mode paths

struct StateCommandCase {
    const char* name;
    friend void PrintTo(const StateCommandCase& c, std::ostream* os) { *os << c.name; }
    // The command under test, bound to a target and returning the worker's state.
    std::function<remote::Snapshot(IpcTarget)> run;
    // The command the server must receive. StartSession and StopSession send GetState, as the
    // cases below show.
    IpcCommand sent;
};

class RemoteStateCommand : public ServiceIpcClient, public ::testing::WithParamInterface<StateCommandCase> {};

TEST_P(RemoteStateCommand, SendsItsCommandAndGivesTheWorkersState) {
    IpcLineServer server(IpcLineServer::After::Answer, state_line(connected_snapshot()));
    write_endpoint(server.port());
    // Each case runs its command against the fixture's endpoint and must send exactly its listed
    // command.
    auto r = test::run_async(rt_, GetParam().run(IpcTarget{endpoint_, {}}));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, connected_snapshot());
    EXPECT_EQ(server.request(), request_line(GetParam().sent));
}

TEST_P(RemoteStateCommand, WorkerRefusalIsTheErrorText) {
    IpcLineServer server(IpcLineServer::After::Answer, "{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n");
    write_endpoint(server.port());
    // An error reply becomes a failure whose whole text is the worker's message.
    auto r = test::run_async(rt_, GetParam().run(IpcTarget{endpoint_, {}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Unauthorized");
}

// RespondSessionRequest keeps the blanks around the request id, so the id is sent unchanged.
INSTANTIATE_TEST_SUITE_P(
    Commands, RemoteStateCommand,
    ::testing::Values(
        StateCommandCase{"StartSession", [](IpcTarget where) { return remote::start_session(std::move(where)); },
                         IpcCommand::GetState{}},
        StateCommandCase{"StopSession", [](IpcTarget where) { return remote::stop_session(std::move(where)); },
                         IpcCommand::GetState{}},
        StateCommandCase{"SetReadOnly", [](IpcTarget where) { return remote::set_read_only(false, std::move(where)); },
                         IpcCommand::SetReadOnly{false}},
        StateCommandCase{"RespondSessionRequest",
                         [](IpcTarget where) { return remote::respond_session_request(" r-1 ", false, std::move(where)); },
                         IpcCommand::RespondSessionRequest{" r-1 ", false}},
        StateCommandCase{"DisconnectViewers", [](IpcTarget where) { return remote::disconnect_viewers(std::move(where)); },
                         IpcCommand::DisconnectViewers{}},
        StateCommandCase{"ClearLogs", [](IpcTarget where) { return remote::clear_logs(std::move(where)); },
                         IpcCommand::ClearLogs{}},
        StateCommandCase{"MarkChatRead", [](IpcTarget where) { return remote::mark_chat_read(std::move(where)); },
                         IpcCommand::MarkChatRead{}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class Remote : public ServiceIpcClient {
protected:
    // The fixture's endpoint with default timing.
    IpcTarget target() const { return IpcTarget{endpoint_, {}}; }
};

// A state reply gives the snapshot. An error reply and a missing endpoint file both give nullopt,
// so failures are not told apart.
TEST_F(Remote, GetStateGivesTheWorkersStateOrNothing) {
    {
        IpcLineServer server(IpcLineServer::After::Answer, state_line(connected_snapshot()));
        write_endpoint(server.port());
        EXPECT_EQ(test::run_async(rt_, remote::get_state(target())), connected_snapshot());
    }
    {
        IpcLineServer server(IpcLineServer::After::Answer, "{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n");
        write_endpoint(server.port());
        EXPECT_EQ(test::run_async(rt_, remote::get_state(target())), std::nullopt);
    }
    std::filesystem::remove(endpoint_);
    EXPECT_EQ(test::run_async(rt_, remote::get_state(target())), std::nullopt);
}

TEST_F(Remote, GetLogsTakesOnlyALogReply) {
    // The entries are not in id order; equality shows the order is kept as sent.
    const std::vector<state::LogEntry> entries = {
        state::LogEntry{2, 20, state::LogLevel::Error, "Zwei", std::nullopt},
        state::LogEntry{1, 10, state::LogLevel::Info, "Eins", std::string("d")}};
    {
        IpcLineServer server(IpcLineServer::After::Answer, to_json(IpcReply(IpcReply::Logs{entries})) + "\n");
        write_endpoint(server.port());
        EXPECT_EQ(test::run_async(rt_, remote::get_logs(target())), entries);
        EXPECT_EQ(server.request(), request_line(IpcCommand::GetLogs{}));
    }
    // Both an error reply and a reply of another kind give nullopt.
    for (const char* other : {"{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n", "{\"kind\":\"chat\",\"messages\":[]}\n"}) {
        IpcLineServer server(IpcLineServer::After::Answer, other);
        write_endpoint(server.port());
        EXPECT_EQ(test::run_async(rt_, remote::get_logs(target())), std::nullopt) << other;
    }
    std::filesystem::remove(endpoint_);
    EXPECT_EQ(test::run_async(rt_, remote::get_logs(target())), std::nullopt);
}

struct ChatCase {
    const char* name;
    friend void PrintTo(const ChatCase& c, std::ostream* os) { *os << c.name; }
    // An empty answer means no server is started and no endpoint file is written.
    std::string answer;  // empty: no endpoint file
    // Set when the call must succeed with these messages; otherwise error holds the expected
    // failure text.
    std::optional<std::vector<proto::ChatMessage>> lines;
    std::string error;
};

class RemoteChat : public ServiceIpcClient, public ::testing::WithParamInterface<ChatCase> {
protected:
    // Runs get_chat or send_chat against a server that gives the case's answer.
    void check(bool send) {
        const auto& c = GetParam();
        // Stays empty in the no-file case, so there is no listener and endpoint_ is never written.
        std::optional<IpcLineServer> server;
        if (!c.answer.empty()) {
            server.emplace(IpcLineServer::After::Answer, c.answer);
            write_endpoint(server->port());
        }
        const IpcTarget target{endpoint_, {}};
        // Blanks and a tab around the text are sent unchanged.
        auto r = send ? test::run_async(rt_, remote::send_chat("  Hallo\tdu  ", target))
                      : test::run_async(rt_, remote::get_chat(target));
        if (c.lines) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(*r, *c.lines);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), c.error);
        }
        // The request is checked only where a server took it.
        if (server) {
            const IpcCommand sent = send ? IpcCommand(IpcCommand::SendChat{"  Hallo\tdu  "}) : IpcCommand(IpcCommand::GetChat{});
            EXPECT_EQ(server->request(), request_line(sent));
        }
    }
};

TEST_P(RemoteChat, GetChat) { check(false); }
TEST_P(RemoteChat, SendChat) { check(true); }

// The second text contains a tab, which must survive the JSON round trip.
const std::vector<proto::ChatMessage> kHistory = {{"1", "supporter", "Eva", "Hallo", 1},
                                                  {"2", "customer", "Anwender", "Hallo\tdu", 2}};

INSTANTIATE_TEST_SUITE_P(
    Replies, RemoteChat,
    ::testing::Values(
        ChatCase{"ChatReply", to_json(IpcReply(IpcReply::Chat{kHistory})) + "\n", kHistory, ""},
        ChatCase{"ErrorReply", "{\"kind\":\"error\",\"message\":\"Nachricht darf nicht leer sein.\"}\n", std::nullopt,
                 "Nachricht darf nicht leer sein."},
        ChatCase{"OtherReply", "{\"kind\":\"config\",\"config\":{}}\n", std::nullopt,
                 "Unerwartete Service-Antwort: Config { config: ClientConfig { relay_url: None, auto_accept: false, "
                 "default_allow_control: false, audio_enabled: true, auto_update: true, autostart: false } }"},
        ChatCase{"FailedCall", "", std::nullopt, "Service-IPC-Datei nicht gefunden"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quirn::service_ipc
