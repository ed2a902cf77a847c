// The service IPC server on the wire: what each request line gets (reply, "Unauthorized", "Invalid request: ..." or
// a close without a reply), the 3 s limit from the start of a connection, the endpoint file's life and modes, and an
// accept failure that does not end the service.
#include "quirn/service_worker/service_ipc_server.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/platform/open_files.hpp"
#include "quirn/testing/heap.hpp"
#include "quirn/testing/processes.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/raw_http.hpp"
#include "quirn/testing/files.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quirn::service_ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

using test::folder_entries;
using test::mode_of;

// How a raw exchange ended.
struct Exchange {
    std::string received;
    bool closed = false;       // the server ended the connection (close or reset)
    Clock::duration elapsed{};  // from the connect to the end
};

// Connects, sends `bytes` (then ends the sending side when asked) and reads until the server ends the connection,
// or until it has sent nothing for `quiet`.
Exchange exchange(std::uint16_t port, const std::string& bytes, bool end_sending = false,
                  std::chrono::milliseconds quiet = 15s) {
    const auto t0 = Clock::now();
    Exchange out;
    raw_http::Socket s = raw_http::connect(port, quiet);
    if (!s) return out;
    if (!bytes.empty()) raw_http::send_all(s, bytes);
    if (end_sending) ::shutdown(s.fd(), SHUT_WR);
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            out.received.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        out.closed = n == 0 || errno == ECONNRESET;
        break;
    }
    out.elapsed = Clock::now() - t0;
    return out;
}

std::string request_line(const std::string& token, const std::string& command = R"({"op":"get_state"})") {
    return R"({"token":")" + token + R"(","command":)" + command + "}\n";
}

class IpcServer : public ::testing::Test {
protected:
    ~IpcServer() override {
        server_.reset();
        rt_.stop();
    }

    void start(ServerTiming timing = {}) {
        auto started = test::run_async(rt_, ServiceIpcServer::start(endpoint_, ctl_, std::nullopt, timing));
        ASSERT_TRUE(started) << started.error().full();
        server_.emplace(std::move(*started));
        auto info = read_endpoint_info(test::read_file(endpoint_).value_or(""));
        ASSERT_TRUE(info) << info.error().full();
        token_ = info->token;
    }
    std::uint16_t port() const { return server_->port(); }

    test::TempDir tmp_;
    fs::path endpoint_ = tmp_.path() / "quirn-support-service" / "ipc.json";
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    controller::SupportController ctl_{"https://relay.invalid", true, std::vector<proto::DisplayInfo>{}};
    std::optional<ServiceIpcServer> server_;
    std::string token_;
};

// One request line and what it must get.
struct LineCase {
    const char* name;
    std::function<std::string(const std::string& token)> bytes;
    bool end_sending;                 // the client ends its sending side after the bytes
    std::optional<std::string> kind;  // the reply's kind; none: closed without a reply
    std::string message_prefix;       // for an error reply
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// A get_state request padded with an unknown key to exactly `size` bytes, line feed included.
std::string padded_request(const std::string& token, std::size_t size) {
    const std::string head = R"({"token":")" + token + R"(","pad":")";
    const std::string tail = R"(","command":{"op":"get_state"}})" "\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string other_token(std::string token, std::size_t at) {
    token[at] = token[at] == '0' ? '1' : '0';
    return token;
}

const std::string kUnknownVariant =
    "Invalid request: unknown variant `bogus`, expected one of `get_state`, `get_config`, `get_logs`, `clear_logs`, "
    "`set_read_only`, `set_auto_accept`, `set_audio_enabled`, `respond_session_request`, `disconnect_viewers`, "
    "`save_service_config`, `trigger_update`, `get_chat`, `send_chat`, `mark_chat_read` at line 1 column";

class IpcServerLines : public IpcServer, public ::testing::WithParamInterface<LineCase> {};

TEST_P(IpcServerLines, AnswerOrCloseAsTheLineDeserves) {
    start();
    const LineCase& c = GetParam();
    const Exchange ex = exchange(port(), c.bytes(token_), c.end_sending);
    ASSERT_TRUE(ex.closed) << "the server ends every connection";
    if (!c.kind) {
        EXPECT_EQ(ex.received, "") << "no reply";
        return;
    }
    ASSERT_FALSE(ex.received.empty());
    EXPECT_EQ(ex.received.back(), '\n');
    EXPECT_EQ(std::count(ex.received.begin(), ex.received.end(), '\n'), 1) << "one reply line";
    auto reply = read_reply(ex.received);
    ASSERT_TRUE(reply) << reply.error().full() << "\n" << ex.received;
    EXPECT_EQ(reply->kind_name(), *c.kind);
    if (auto* e = reply->get_if<IpcReply::Error>()) {
        EXPECT_THAT(e->message, StartsWith(c.message_prefix));
    }
    EXPECT_THAT(ex.received, ::testing::Not(HasSubstr(token_))) << "the token is never echoed";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IpcServerLines,
    ::testing::Values(
        LineCase{"RightToken", [](const std::string& tok) { return request_line(tok); }, false, "state", ""},
        LineCase{"OtherTokenOfTheSameLength", [](const std::string& tok) { return request_line(other_token(tok, 0)); },
                 false, "error", "Unauthorized"},
        LineCase{"LastDigitDiffers", [](const std::string& tok) { return request_line(other_token(tok, 63)); }, false,
                 "error", "Unauthorized"},
        LineCase{"PrefixOfTheToken", [](const std::string& tok) { return request_line(tok.substr(0, 63)); }, false,
                 "error", "Unauthorized"},
        LineCase{"TokenWithOneMoreDigit", [](const std::string& tok) { return request_line(tok + "0"); }, false, "error",
                 "Unauthorized"},
        LineCase{"EmptyToken", [](const std::string&) { return request_line(""); }, false, "error", "Unauthorized"},
        LineCase{"UnknownOpAndWrongToken",
                 [](const std::string&) { return request_line("nope", R"({"op":"bogus"})"); }, false, "error",
                 kUnknownVariant},
        LineCase{"LongUnknownOpIsQuotedCutShort",
                 [](const std::string&) {
                     return request_line("nope", R"({"op":")" + std::string(250000, 'x') + R"("})");
                 },
                 false, "error",
                 "Invalid request: unknown variant `" + std::string(1023, 'x') + "\u2026`, expected one of `get_state`"},
        LineCase{"NoTokenKey", [](const std::string&) { return std::string(R"({"command":{"op":"get_state"}})" "\n"); },
                 false, "error", "Invalid request: missing field `token` at line 1 column"},
        LineCase{"BareLineFeed", [](const std::string&) { return std::string("\n"); }, false, "error",
                 "Invalid request: EOF while parsing a value at line 2 column 0"},
        LineCase{"NoFinalLineFeedThenEndOfSending",
                 [](const std::string& tok) {
                     std::string line = request_line(tok);
                     line.pop_back();
                     return line;
                 },
                 true, "state", ""},
        LineCase{"BytesAfterTheLineAreIgnored",
                 [](const std::string& tok) { return request_line(tok) + request_line("nope", R"({"op":"bogus"})"); },
                 false, "state", ""},
        LineCase{"ExactlyTheLongestLine", [](const std::string& tok) { return padded_request(tok, kMaxRequestLine); },
                 false, "state", ""},
        LineCase{"OneByteOverTheLongestLine",
                 [](const std::string& tok) { return padded_request(tok, kMaxRequestLine + 1); }, false, std::nullopt, ""},
        LineCase{"OverlongWithoutLineFeedThenEndOfSending",
                 [](const std::string& tok) {
                     std::string line = padded_request(tok, kMaxRequestLine + 2);
                     line.pop_back();
                     return line;
                 },
                 true, std::nullopt, ""},
        LineCase{"NotUtf8",
                 [](const std::string& tok) { return request_line(tok, "{\"op\":\"send_chat\",\"text\":\"\xff\"}"); },
                 false, std::nullopt, ""},
        LineCase{"NothingThenEndOfSending", [](const std::string&) { return std::string(); }, true, std::nullopt,
                 ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The limit runs from the start of the connection: neither silence nor a slow drip of bytes extends it.
TEST_F(IpcServer, ClosesAConnectionWithoutALineThreeSecondsAfterItsStart) {
    start();
    const Exchange silent = exchange(port(), "");
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.received, "");
    EXPECT_GE(silent.elapsed, 2900ms);
    EXPECT_LT(silent.elapsed, 6s);

    // A byte every 400 ms: each read succeeds, but the line is never complete.
    const auto t0 = Clock::now();
    raw_http::Socket s = raw_http::connect(port(), 15s);
    ASSERT_TRUE(s);
    std::atomic<bool> open{true};
    std::thread drip([&] {
        const std::string line = request_line(token_);
        for (std::size_t i = 0; i + 1 < line.size() && open; ++i) {
            if (!raw_http::send_all(s, line.substr(i, 1))) break;
            std::this_thread::sleep_for(400ms);
        }
    });
    std::string got;
    const bool closed = raw_http::read_to_end(s, got);
    const auto elapsed = Clock::now() - t0;
    open = false;
    drip.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 6s);
}

TEST_F(IpcServer, EndpointFileIsPrivateAndNewForEveryStartAndGoesWithTheServer) {
    // A stale file of an earlier run is replaced; a wide folder of this user is narrowed.
    fs::create_directories(endpoint_.parent_path());
    ::chmod(endpoint_.parent_path().c_str(), 0755);
    test::write_file(endpoint_, R"({"port":1,"token":"stale"})");

    start();
    const std::string text = test::read_file(endpoint_).value_or("");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{64}"\})"))) << text;
    EXPECT_EQ(text, R"({"port":)" + std::to_string(port()) + R"(,"token":")" + token_ + R"("})");
    EXPECT_EQ(mode_of(endpoint_), 0600u);
    EXPECT_EQ(mode_of(endpoint_.parent_path()), 0700u);
    EXPECT_EQ(folder_entries(endpoint_.parent_path()), std::vector<std::string>{"ipc.json"});

    // The client of the desktop application reaches it through the file.
    auto reply = test::run_async(rt_, call_service_ipc(endpoint_, IpcCommand::GetState{}, IpcTiming{}));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_TRUE(reply->is<IpcReply::State>());

    const std::uint16_t first_port = port();
    const std::string first_token = token_;
    test::run_async(rt_, server_->close());
    EXPECT_FALSE(fs::exists(endpoint_));
    EXPECT_FALSE(raw_http::connect(first_port)) << "the old port refuses connections";
    server_.reset();

    start();
    EXPECT_NE(token_, first_token);
    // Dropping the handle deletes the file at once; the listener closes as soon as its loop sees the abort.
    const std::uint16_t second_port = port();
    server_.reset();
    EXPECT_FALSE(fs::exists(endpoint_));
    EXPECT_TRUE(test::eventually([&] { return !raw_http::connect(second_port); }));
}

TEST_F(IpcServer, StartFailsWhenTheFolderIsALink) {
    fs::create_directories(tmp_.path() / "elsewhere");
    fs::create_directory_symlink(tmp_.path() / "elsewhere", endpoint_.parent_path());
    auto started = test::run_async(rt_, ServiceIpcServer::start(endpoint_, ctl_, std::nullopt, ServerTiming{}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().outermost(), "Konnte Ordner " + endpoint_.parent_path().string() + " nicht anlegen");
    EXPECT_TRUE(folder_entries(tmp_.path() / "elsewhere").empty());
}

// With every descriptor in use the listener cannot take a connection; once descriptors are free again it serves the
// connection that waited, instead of having given up. Nothing in this process may need a descriptor while they are
// used up (the sanitizers' own checks do), so a first request runs every path of the server once beforehand and the
// descriptors come back while the server pauses after its failed accept.
TEST_F(IpcServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
    start(ServerTiming{.request = 3000ms, .accept_retry = 1000ms});
    ASSERT_THAT(exchange(port(), request_line(token_)).received, StartsWith(R"({"kind":"state")"));
    raw_http::Socket waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(waiting);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(waiting.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> filler;
    {
        rlimit low = old;
        low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            const int fd = ::dup(waiting.fd());
            if (fd < 0) break;
            filler.push_back(fd);
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(waiting.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const bool sent = connected && raw_http::send_all(waiting, request_line(token_));
    // The server fails to accept while nothing is free; then the descriptors come back.
    const bool failed = test::eventually([&] { return server_->accept_failures() >= 1; }, 10s);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(failed) << "the accept failed while the descriptors were used up";

    std::string got;
    EXPECT_TRUE(raw_http::read_to_end(waiting, got));
    EXPECT_THAT(got, StartsWith(R"({"kind":"state")"));
}

// The server deletes the endpoint file only while it names this server's port and token: a file that another server
// has put there since stays, at a close and at a drop alike.
TEST_F(IpcServer, LeavesAnEndpointFileThatNamesAnotherServer) {
    struct Case {
        const char* name;
        bool other_port;
        bool other_token;
        bool by_close;
    };
    for (const Case c : {Case{"OtherPortAndToken", true, true, true}, Case{"OtherTokenOnly", false, true, true},
                         Case{"OtherPortOnly", true, false, false}, Case{"DroppedOtherToken", false, true, false}}) {
        SCOPED_TRACE(c.name);
        start();
        IpcEndpointInfo other;
        other.port = c.other_port ? static_cast<std::uint16_t>(port() == 65535 ? 1 : port() + 1) : port();
        other.token = c.other_token ? other_token(token_, 10) : token_;
        test::write_file(endpoint_, to_json(other));
        if (c.by_close) test::run_async(rt_, server_->close());
        server_.reset();
        EXPECT_EQ(test::read_file(endpoint_), to_json(other));
        fs::remove(endpoint_);
    }
}

// The listener takes connections to 127.0.0.1 only: another address of the loopback network, which a listener on all
// interfaces would take as well, is refused.
TEST_F(IpcServer, ListensOnTheLoopbackAddressOnly) {
    start();
    EXPECT_TRUE(raw_http::connect(port()));
    raw_http::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
    const int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err, ECONNREFUSED);
}

// This process's end of the connection whose other end is `client` (the server runs in this process); -1 when there
// is none.
int server_end_of(const raw_http::Socket& client) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        if (fd != client.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

// Bytes that have arrived on a socket and are not read yet; -1 when it cannot tell.
int unread_bytes(int fd) {
    int n = -1;
    if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

// Below the bound on places a newer connection takes a free one and closes no older connection: one that is still
// sending its line when the next arrives gets its answer as well as the newer one.
TEST_F(IpcServer, ANewerConnectionBelowTheBoundClosesNoOlderOne) {
    start();
    const std::string line = request_line(token_);
    for (const std::size_t sent_first : {std::size_t{1}, line.size() - 1}) {
        SCOPED_TRACE("bytes sent before the newer connection: " + std::to_string(sent_first));
        raw_http::Socket older = raw_http::connect(port(), 15s);
        ASSERT_TRUE(older);
        ASSERT_TRUE(raw_http::send_all(older, line.substr(0, sent_first)));
        // The server has taken the older connection and begun to read it: its reader runs, so the newer one comes
        // in a later turn of the accept loop.
        ASSERT_TRUE(test::eventually([&] {
            const int fd = server_end_of(older);
            return fd >= 0 && unread_bytes(fd) == 0;
        }));

        const Exchange newer = exchange(port(), line);
        EXPECT_THAT(newer.received, StartsWith(R"({"kind":"state")"));

        ASSERT_TRUE(raw_http::send_all(older, line.substr(sent_first)));
        std::string got;
        EXPECT_TRUE(raw_http::read_to_end(older, got));
        EXPECT_THAT(got, StartsWith(R"({"kind":"state")")) << "the older connection is answered too";
    }
}

// A flood of connections that each send a long line without its end: beyond the first piece of each, the lines share
// the server's room of kRequestRoom bytes and the others wait within their time limit, so 2,000 of them cost a small
// part of what 2,000 lines would; at most kMaxAcceptedConnections are taken at once (and a batch of new ones while
// the oldest make way for them). Once their time has run out the server has closed every one, and a real request is
// answered.
TEST_F(IpcServer, FloodOfUnendedLinesHoldsLittleMemory) {
    constexpr std::size_t kFlood = 2000;
    constexpr std::size_t kBytes = 262000;
    const auto files = platform::raise_open_file_limit();
    ASSERT_TRUE(files) << files.error().full();
    if (files->after.soft < 2 * kFlood + 256) GTEST_SKIP() << "needs " << 2 * kFlood + 256 << " open files";
    start();  // 3 s: time enough for the flood's bytes to arrive
    const std::string payload(kBytes, 'x');
    // Descriptors of this process: the flood's own, and those of the connections the server has taken.
    const std::size_t fds_before = test::open_fd_count();
    std::size_t fds_peak = fds_before;

    test::HeapPeak peak;
    std::vector<raw_http::Socket> flood;
    flood.reserve(kFlood);
    for (std::size_t i = 0; i < kFlood; ++i) {
        raw_http::Socket s = raw_http::connect(port());
        ASSERT_TRUE(s) << i;
        ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
        flood.push_back(std::move(s));
    }
    // Each connection gets its bytes as the server takes them, until the server has closed it.
    std::vector<std::size_t> sent(kFlood, 0);
    std::vector<bool> open(kFlood, true);
    std::size_t still_open = kFlood;
    bool answered = false;
    std::vector<pollfd> fds(kFlood);
    const auto deadline = Clock::now() + 120s;  // a bound for a loaded machine; the loop ends once all are closed
    while (still_open > 0 && Clock::now() < deadline) {
        for (std::size_t i = 0; i < kFlood; ++i) {
            const short events = sent[i] < kBytes ? POLLIN | POLLOUT : POLLIN;
            fds[i] = pollfd{open[i] ? flood[i].fd() : -1, events, 0};
        }
        ::poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < kFlood; ++i) {
            if (!open[i] || fds[i].revents == 0) continue;
            bool closed = false;
            if ((fds[i].revents & POLLOUT) != 0) {
                const ssize_t n = ::send(fds[i].fd, payload.data() + sent[i], kBytes - sent[i],
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent[i] += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed = true;
            }
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buf[64];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) answered = true;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
            }
            if (closed) {
                open[i] = false;
                --still_open;
            }
        }
        peak.sample();
        fds_peak = std::max(fds_peak, test::open_fd_count());
    }
    ASSERT_EQ(still_open, 0u) << "the server closes every connection once its time has run out";
    EXPECT_LE(fds_peak, fds_before + kFlood + kMaxAcceptedConnections + kAcceptBatch + 16)
        << "the server takes at most " << kMaxAcceptedConnections << " at once";
    EXPECT_FALSE(answered) << "no reply to an unended line";
    EXPECT_LT(peak.peak_growth(), std::size_t{64} << 20) << "peak growth " << (peak.peak_growth() >> 20) << " MiB";

    const Exchange ex = exchange(port(), request_line(token_));
    EXPECT_THAT(ex.received, StartsWith(R"({"kind":"state")"));
}

// How long a real request may take once a flood's connections have all been taken. Without optimisation and with the
// sanitizer's bookkeeping the server's work takes about four times as long.
#ifdef QUIRN_TEST_SANITIZER_HEAP
constexpr auto kRealBound = 5s;
#else
constexpr auto kRealBound = 1s;
#endif

// A local client without the token floods the server: connections that send nothing, connections that each send a
// long line without its end, connections that drip a byte a second, each opened again as soon as the server closes
// it, so the flood holds. Meanwhile the desktop application's requests are all answered, each long before a request
// line's time limit, and the process holds at most 64 MiB more and no more descriptors than the flood's own plus the
// server's bound.
//
// A real request waits in the listen queue behind the flood's connections beyond the server's bound (about 1,000
// here), and the server spends some processor time on each before it gets to the request, so the wait grows with
// what the machine leaves the test: on two busy cores the slowest answer took up to 4.3 s without optimisation and
// with the sanitizer's bookkeeping, 0.4 to 0.9 s optimised. A server whose requests wait for what the flood holds
// until the flood's connections reach their time limit answers them that late or never: when readers were the bound,
// with the limit at 3 s, 12 of 20 went unanswered and the slowest took 8.6 s; with it at 60 s none was answered
// within 15 s. So the limit is made long here, and each request must be answered within a quarter of it: a wait for
// the flood's limits cannot pass, and the server's own work has more than three times the room it took on two busy
// cores.
TEST_F(IpcServer, AnswersRealRequestsPromptlyWhileAFloodHolds) {
    constexpr auto kLineLimit = 60s;
    constexpr auto kAnswerBound = kLineLimit / 4;
    constexpr std::size_t kIdle = 1000;
    constexpr std::size_t kLong = 1000;
    constexpr std::size_t kDrip = 50;
    constexpr std::size_t kFlood = kIdle + kLong + kDrip;
    constexpr std::size_t kLongBytes = 262000;
    constexpr int kRealRequests = 20;
    constexpr std::size_t kMemoryBound = std::size_t{64} << 20;
    const auto files = platform::raise_open_file_limit();
    ASSERT_TRUE(files) << files.error().full();
    const std::size_t needed = kFlood + kMaxAcceptedConnections + 256;
    if (files->after.soft < needed)
        GTEST_SKIP() << "needs " << needed << " open files; the hard limit is " << files->after.hard;
    start(ServerTiming{.request = kLineLimit});

    enum class Kind { Idle, Long, Drip };
    struct Flooder {
        Kind kind = Kind::Idle;
        raw_http::Socket socket;
        std::size_t sent = 0;
        Clock::time_point next_drip{};
    };
    const std::string payload(kLongBytes, 'x');
    std::vector<Flooder> flood(kFlood);
    // The flood is watched through epoll: a pass costs what is ready, not what is open, so the flood's own client
    // takes little processor time from the server.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    raw_http::Socket ep_guard(ep);
    std::vector<epoll_event> ready(256);
    std::vector<Clock::duration> took;
    std::vector<std::string> replies;
    took.reserve(kRealRequests);
    replies.reserve(kRealRequests);
    std::size_t reopened = 0;
    bool flood_answered = false;
    const auto open = [&](std::size_t i) {
        Flooder& f = flood[i];
        f.socket = raw_http::connect(port(), 15s);
        f.sent = 0;
        f.next_drip = Clock::now() + 1s;
        if (!f.socket) return false;
        ::fcntl(f.socket.fd(), F_SETFL, ::fcntl(f.socket.fd(), F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = f.kind == Kind::Long ? EPOLLIN | EPOLLOUT : EPOLLIN;
        ev.data.u64 = i;
        return ::epoll_ctl(ep, EPOLL_CTL_ADD, f.socket.fd(), &ev) == 0;
    };

    const std::size_t fds_before = test::open_fd_count();
    const std::size_t rss_before = test::resident_bytes();
    std::size_t fds_peak = fds_before;
    std::size_t rss_peak = rss_before;
    test::HeapPeak heap;
    for (std::size_t i = 0; i < kFlood; ++i) {
        flood[i].kind = i < kIdle ? Kind::Idle : i < kIdle + kLong ? Kind::Long : Kind::Drip;
        ASSERT_TRUE(open(i)) << i;
    }
    std::vector<std::size_t> closed;  // connections to open again after a pass

    // The desktop application's requests, one after the other, while this thread keeps the flood up.
    std::atomic<bool> real_done{false};
    std::thread real([&] {
        for (int i = 0; i < kRealRequests; ++i) {
            const Exchange ex = exchange(port(), request_line(token_), false, kAnswerBound);
            took.push_back(ex.elapsed);
            replies.push_back(ex.received);
            std::this_thread::sleep_for(100ms);  // spreads the requests over the flood's course
        }
        real_done = true;
    });
    auto next_count = Clock::now();
    while (!real_done) {
        const auto now = Clock::now();
        for (std::size_t i = kIdle + kLong; i < kFlood; ++i) {
            Flooder& f = flood[i];
            if (f.socket && now >= f.next_drip) {
                (void)::send(f.socket.fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                f.next_drip = now + 1s;
            }
        }
        const int n_ready = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
        for (int k = 0; k < n_ready; ++k) {
            const std::size_t i = ready[static_cast<std::size_t>(k)].data.u64;
            const std::uint32_t events = ready[static_cast<std::size_t>(k)].events;
            Flooder& f = flood[i];
            bool gone = false;
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                char buf[64];
                const ssize_t n = ::recv(f.socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) flood_answered = true;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
            } else if ((events & EPOLLOUT) != 0) {
                const ssize_t n = ::send(f.socket.fd(), payload.data() + f.sent, kLongBytes - f.sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) f.sent += static_cast<std::size_t>(n);
                if (f.sent == kLongBytes) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u64 = i;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, f.socket.fd(), &ev);
                }
            }
            if (gone) {
                f.socket = raw_http::Socket();  // closing takes it out of the epoll set
                closed.push_back(i);
            }
        }
        // A connect that fails is tried again in the next pass.
        std::vector<std::size_t> retry;
        for (const std::size_t i : closed) {
            if (open(i)) ++reopened;
            else retry.push_back(i);
        }
        closed.swap(retry);
        heap.sample();
        // Reading /proc costs far more than a pass: every 20 ms is enough for a level that holds.
        if (Clock::now() >= next_count) {
            fds_peak = std::max(fds_peak, test::open_fd_count());
            rss_peak = std::max(rss_peak, test::resident_bytes());
            next_count = Clock::now() + 20ms;
        }
    }
    real.join();

    const auto slowest = *std::max_element(took.begin(), took.end());
    const auto answered = std::count_if(replies.begin(), replies.end(),
                                        [](const std::string& r) { return r.starts_with(R"({"kind":"state")"); });
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ figures  ] " << answered << " of " << kRealRequests << " real requests answered, the slowest in "
              << ms(slowest) << " ms (bound " << ms(kAnswerBound) << " ms); heap +" << (heap.peak_growth() >> 20)
              << " MiB, resident +" << ((rss_peak - std::min(rss_peak, rss_before)) >> 20) << " MiB; descriptors " << fds_peak << " at most ("
              << fds_before << " before, " << kFlood << " of the flood); " << reopened << " flood connections reopened"
              << std::endl;
    EXPECT_EQ(answered, kRealRequests) << "real requests answered with the state";
    for (std::size_t i = 0; i < took.size(); ++i)
        EXPECT_LT(took[i], kAnswerBound) << "real request " << i << " took " << ms(took[i]) << " ms";
    EXPECT_FALSE(flood_answered) << "no reply to a connection without a line";
    EXPECT_LE(fds_peak, fds_before + kFlood + 1 + kMaxAcceptedConnections + kAcceptBatch + 16)
        << "the server holds at most " << kMaxAcceptedConnections << " connections, and a batch of new ones while "
        << "those they replace close";
    EXPECT_LT(heap.peak_growth(), kMemoryBound) << "heap peak growth " << (heap.peak_growth() >> 20) << " MiB";
#ifndef QUIRN_TEST_SANITIZER_HEAP  // a sanitizer's resident set holds its quarantine of freed memory as well
    EXPECT_LT(rss_peak - std::min(rss_peak, rss_before), kMemoryBound)
        << "resident growth " << ((rss_peak - std::min(rss_peak, rss_before)) >> 20) << " MiB";
#endif
}

// The descriptor of this process's socket that listens on `port`; -1 when there is none.
int listener_of(std::uint16_t port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
        sockaddr_in addr{};
        socklen_t addr_length = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_length) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port)
            return fd;
    }
    return -1;
}

// Clients that each sent their line and never read: how many have a reply waiting and how many the server closed.
struct UnreadFlood {
    std::vector<raw_http::Socket> sockets;  // still open: the replies are never taken
    std::size_t replied = 0;
    std::size_t closed = 0;
    Clock::duration took{};
};

// Opens `count` connections whose receive buffers are as small as the system allows, at most `at_once` of them
// sending their `line` or waiting for its reply at a time (long lines that all wait for the shared room at once would
// each hold part of it until their time runs out), and waits until each has a reply (looked at, never taken) or has
// been closed, at most `limit`: a bound for a loaded machine, the wait ends once every one is done. `each_pass` runs
// after every pass.
UnreadFlood flood_without_reading(std::uint16_t port, std::size_t count, std::size_t at_once, const std::string& line,
                                  Clock::duration limit, const std::function<void()>& each_pass = {}) {
    constexpr int kSmallestBuffer = 1;  // the system raises it to its smallest
    UnreadFlood out;
    out.sockets.reserve(count);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::size_t> sent(count, 0);
    std::vector<bool> done(count, false);  // a reply has arrived, or the server has closed the connection
    std::vector<pollfd> fds(count);
    const auto started = Clock::now();
    while (out.replied + out.closed < count && Clock::now() < started + limit) {
        while (out.sockets.size() < count && out.sockets.size() - out.replied - out.closed < at_once) {
            raw_http::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!s) {
                ADD_FAILURE() << "socket " << out.sockets.size();
                return out;
            }
            ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &kSmallestBuffer, sizeof kSmallestBuffer);
            if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ADD_FAILURE() << "connect " << out.sockets.size();
                return out;
            }
            ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
            out.sockets.push_back(std::move(s));
        }
        const std::size_t opened = out.sockets.size();
        for (std::size_t i = 0; i < opened; ++i) {
            const short events = sent[i] < line.size() ? POLLIN | POLLOUT : POLLIN;
            fds[i] = pollfd{done[i] ? -1 : out.sockets[i].fd(), events, 0};
        }
        ::poll(fds.data(), opened, 100);
        for (std::size_t i = 0; i < opened; ++i) {
            if (done[i] || fds[i].revents == 0) continue;
            if ((fds[i].revents & POLLOUT) != 0) {
                const ssize_t n = ::send(fds[i].fd, line.data() + sent[i], line.size() - sent[i],
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent[i] += static_cast<std::size_t>(n);
            }
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char byte = 0;
                const ssize_t n = ::recv(fds[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) {
                    done[i] = true;
                    ++out.replied;
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    done[i] = true;
                    ++out.closed;
                }
            }
        }
        if (each_pass) each_pass();
    }
    out.took = Clock::now() - started;
    return out;
}

// Makes the send buffer of every connection the listener on `port` takes as small as the system allows.
void shrink_send_buffers(std::uint16_t port) {
    constexpr int kSmallestBuffer = 1;
    const int listener = listener_of(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &kSmallestBuffer, sizeof kSmallestBuffer), 0);
}

// The command that gets the longest error reply a client without the token can get, about 9 KB: a string of U+FEFF
// (why, below).
std::string longest_quoted_command() {
    std::string invisible;
    for (int i = 0; i < 2000; ++i) invisible += "\xEF\xBB\xBF";  // U+FEFF
    return '"' + invisible + '"';
}

// Connections without the token that each send a line whose command is a long string and then never read: the reply
// quotes the string, and its write waits as long as the client takes nothing. Such a connection runs no command, so
// it still makes way for a newer one: more than kMaxAcceptedConnections of them do not lock the desktop application
// out.
//
// Linux gives a loopback connection a send buffer of several MiB, which takes any reply whole; the listener's send
// buffer, which the connections it takes inherit, and each flood client's receive buffer are made as small as the
// system allows here (about 5 KB of a reply fit in both), so that a reply longer than that waits on its client as a
// longer one would with larger buffers. The longest error reply a client without the token can get quotes its value
// cut short, each character as long as its debug form makes it: U+FEFF is "\u{feff}", written as nine bytes, so the
// reply is about 9 KB. The line is one piece, which needs none of the shared room, and the reads get time enough for
// every line however busy the machine is: what is looked at here is the reply.
TEST_F(IpcServer, UnreadErrorRepliesDoNotHoldThePlaces) {
    constexpr std::size_t kFlood = kMaxAcceptedConnections + kAcceptBatch;
    const auto files = platform::raise_open_file_limit();
    ASSERT_TRUE(files) << files.error().full();
    const std::size_t needed = kFlood + kMaxAcceptedConnections + kAcceptBatch + 256;
    if (files->after.soft < needed)
        GTEST_SKIP() << "needs " << needed << " open files; the hard limit is " << files->after.hard;
    start(ServerTiming{.request = 60s});
    ASSERT_NO_FATAL_FAILURE(shrink_send_buffers(port()));
    const std::string line = request_line("nope", longest_quoted_command());
    ASSERT_LE(line.size(), kRequestReadSize);

    const UnreadFlood flood = flood_without_reading(port(), kFlood, kFlood, line, 60s);
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ figures  ] " << flood.replied << " flood connections with a reply and " << flood.closed
              << " closed after " << ms(flood.took) << " ms" << std::endl;
    ASSERT_EQ(flood.replied + flood.closed, kFlood) << "the server answers or closes every connection of the flood";
    ASSERT_GE(flood.replied, kMaxAcceptedConnections) << "as many replies wait as the server has places";

    const Exchange ex = exchange(port(), request_line(token_));
    EXPECT_THAT(ex.received, StartsWith(R"({"kind":"state")"));
    EXPECT_LT(ex.elapsed, kRealBound) << "the real request took " << ms(ex.elapsed) << " ms";
}

// 1,024 clients without the token that each send a line and never read their replies, with the send buffers of the
// server's side and the receive buffers of the clients as small as the system allows: each reply waits for its
// client. The server holds only the reply's line meanwhile, and a real request is answered.
//
// Two lines: one whose op is 250,000 bytes long, which the reply quotes only a short prefix of (while the reply quoted
// it whole and the server held it three times, 1,024 of them grew the heap by close to 1 GiB), and the one with the
// longest error reply a client without the token can get (longest_quoted_command). The latter's bound tells one copy
// of each reply from three: the reply's line, about 9 KB in a string of 16 KiB, and the rest of the connection's
// state came to 21 KB a connection (under ASan at -O0 and optimised alike); with the reply record and the request's
// error, or the request line, kept alive beside it during the write, to 35 to 37 KB. The bound, 28 KB a connection,
// lies between them.
TEST_F(IpcServer, UnreadErrorRepliesHoldLittleMemory) {
    constexpr std::size_t kFlood = kMaxAcceptedConnections;
    constexpr std::size_t kLinesAtOnce = 8;  // 8 lines of 31 pieces fit in the shared room together
    struct Case {
        const char* name;
        std::string command;
        std::size_t heap_bound;  // the live heap's growth while the replies wait
    };
    const Case cases[] = {
        {"LongUnknownOp", R"({"op":")" + std::string(250000, 'x') + R"("})", std::size_t{64} << 20},
        {"LongestQuote", longest_quoted_command(), kFlood * (std::size_t{28} << 10)},
    };
    const auto files = platform::raise_open_file_limit();
    ASSERT_TRUE(files) << files.error().full();
    const std::size_t needed = 2 * kFlood + kAcceptBatch + 256;
    if (files->after.soft < needed)
        GTEST_SKIP() << "needs " << needed << " open files; the hard limit is " << files->after.hard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.reset();
        // Each connection is opened when its line is sent: time enough for its line on a loaded machine.
        start(ServerTiming{.request = 60s});
        ASSERT_NO_FATAL_FAILURE(shrink_send_buffers(port()));
        const std::string line = request_line("nope", c.command);
        ASSERT_LE(line.size(), kMaxRequestLine);

        const std::size_t fds_before = test::open_fd_count();
        const std::size_t rss_before = test::resident_bytes();
        std::size_t rss_peak = rss_before;
        test::HeapPeak heap;
        UnreadFlood flood = flood_without_reading(port(), kFlood, kLinesAtOnce, line, 120s, [&] {
            heap.sample();
            rss_peak = std::max(rss_peak, test::resident_bytes());
        });
        const auto mib = [](std::size_t bytes) { return bytes >> 20; };
        const auto grown = [](std::size_t now, std::size_t before) { return now - std::min(now, before); };
        std::cout << "[ figures  ] " << c.name << ": " << flood.replied << " unread replies, " << flood.closed
                  << " closed; heap +" << mib(heap.peak_growth()) << " MiB (" << heap.peak_growth() / kFlood
                  << " bytes a connection), resident +" << mib(grown(rss_peak, rss_before)) << " MiB at most"
                  << std::endl;
        ASSERT_EQ(flood.replied + flood.closed, kFlood) << "the server answers or closes every connection of the flood";
        EXPECT_EQ(flood.replied, kFlood) << "each gets its error reply";

        const Exchange ex = exchange(port(), request_line(token_));
        EXPECT_THAT(ex.received, StartsWith(R"({"kind":"state")"));

        EXPECT_LT(heap.peak_growth(), c.heap_bound) << "heap peak growth " << mib(heap.peak_growth()) << " MiB";
#ifndef QUIRN_TEST_SANITIZER_HEAP  // a sanitizer's resident set holds its quarantine of freed memory as well
        constexpr std::size_t kResidentBound = std::size_t{64} << 20;
        EXPECT_LT(grown(rss_peak, rss_before), kResidentBound)
            << "resident growth " << mib(grown(rss_peak, rss_before)) << " MiB";
#endif

        // Once the clients have gone and the server has closed their connections, what stays.
        flood.sockets.clear();
        EXPECT_TRUE(test::eventually([&] { return test::open_fd_count() <= fds_before; }, 30s));
        std::cout << "[ figures  ] " << c.name << ", after the clients closed: heap +" << mib(heap.growth())
                  << " MiB, resident +" << mib(grown(test::resident_bytes(), rss_before)) << " MiB" << std::endl;
    }
}

}  // namespace
}  // namespace quirn::service_ipc
