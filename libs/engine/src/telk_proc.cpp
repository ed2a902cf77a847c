#include "quirn/engine/telk_proc.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/json.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/proto/helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quirn::telk_proc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> next_engine_id{1};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error os_error(int err) { return Error(std::strerror(err)); }

std::string quality_json(proto::QualityPreset q) {
    std::string s = json::write(q);  // "\"sharp\""
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

// Cuts a valid UTF-8 string to at most `max` bytes without splitting a character.
void truncate_utf8(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
}

std::string start_exit_text(const TelkUnexpectedExit& x) {
    std::string status = x.status ? x.status->to_string() : "unknown";
    if (x.stderr_text.empty()) return "telk wurde beim Start beendet (" + status + ")";
    return "telk wurde beim Start beendet (" + status + "): " + x.stderr_text;
}

// Reads the engine's standard error line by line into the ring until the stream ends. Text is decoded lossily and
// each kept line is capped, so neither invalid UTF-8 nor a flood without newlines stops the draining (a reader that
// stopped would leave the engine to die of a broken pipe) or grows memory.
asio::awaitable<void> stderr_reader(int fd, std::shared_ptr<StderrRing> ring, async::OneshotSender<Signal> done) {
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
    std::array<char, 8192> buf;
    std::string line;
    bool pending = false;  // a line has started (possibly all of it beyond the cap)
    auto finish = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = utf8::make_valid(line);
        truncate_utf8(text, kStderrLineMax);
        ring->push(std::move(text));
        line.clear();
        pending = false;
    };
    for (;;) {
        auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        std::string_view chunk(buf.data(), n);
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            // One byte over the cap keeps a trailing '\r' visible; the rest of an overlong line is dropped.
            if (line.size() < kStderrLineMax + 1)
                line.append(part.substr(0, std::min(part.size(), kStderrLineMax + 1 - line.size())));
            pending = true;
            if (nl == std::string_view::npos) break;
            finish();
            chunk.remove_prefix(nl + 1);
        }
    }
    if (pending) finish();
    done.send(Signal{});
}

// Completes once the process behind the pidfd descriptor has ended (or the wait fails). Readiness reported by the
// reactor is checked against the descriptor itself: epoll can report an event for a descriptor that another thread
// closed while a child being spawned still held it, and that report then reaches whichever descriptor took over its
// slot.
asio::awaitable<void> process_ended(asio::posix::stream_descriptor& pidfd) {
    for (;;) {
        auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (ec) co_return;
        pollfd p{pidfd.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) co_return;  // ended, or the descriptor itself is broken
    }
}

struct WatcherArgs {
    std::shared_ptr<ChildProcess> child;
    async::OneshotReceiver<Signal> kill_rx;
    async::OneshotSender<Signal> done_tx;
    async::OneshotSender<TelkUnexpectedExit> startup_tx;
    std::optional<ExitSender> exit_tx;
    std::shared_ptr<StderrRing> ring;
    std::optional<async::OneshotReceiver<Signal>> reader_done;
    std::uint16_t port = 0;
    std::uint64_t engine = 0;
    TelkTimings timings;
};

// Waits for the engine to end by itself or for the kill request; reports a self-exit, reaps the process and then
// sends the done signal.
asio::awaitable<void> exit_watcher(WatcherArgs a) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pidfd(ex, ::fcntl(a.child->exit_fd(), F_DUPFD_CLOEXEC, 0));
    auto first = co_await (process_ended(pidfd) || a.kill_rx.recv());

    // A kill request that is already there wins over the end it caused: an engine we are stopping has not
    // ended by itself.
    bool kill = first.index() == 1;
    if (!kill) {
        auto pending = a.kill_rx.try_recv();
        kill = pending.ok() || pending.closed();
    }

    if (kill) {
        spdlog::info("stopping local telk child process port={}", a.port);
        a.child->kill(SIGKILL);
        co_await process_ended(pidfd);
        (void)a.child->try_wait();
    } else {
        TelkUnexpectedExit notice;
        notice.engine = a.engine;
        if (auto r = a.child->try_wait(); r && *r) notice.status = **r;
        // The last lines may still be in the pipe; give the reader a moment to reach the end of the stream.
        if (a.reader_done) (void)co_await async::with_timeout(a.reader_done->recv(), a.timings.stderr_drain);
        notice.stderr_text = collect_stderr(*a.ring);
        (void)a.startup_tx.send(notice);
        if (a.exit_tx) {
            auto queued = a.exit_tx->try_send(std::move(notice));
            // A full queue is waited on only until the owner stops this engine: the owner knows then that it is
            // gone, and its stop must not wait the grace time for a report nobody needs (a recovery whose failed
            // attempts fill the queue would otherwise wait it on every later attempt).
            if (queued.full()) {
                auto delivered = co_await (a.exit_tx->send(std::move(*queued.take_value())) || a.kill_rx.recv());
                if (delivered.index() == 1)
                    spdlog::debug("dropping exit report of a local telk that is being stopped port={}", a.port);
            }
        }
    }
    (void)a.done_tx.send(Signal{});
}

// One readiness probe: whether GET /healthz answers with a 2xx status.
asio::awaitable<bool> probe_healthz(std::uint16_t port) {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    if (auto [ec] = co_await sock.async_connect(ep, use_tuple); ec) co_return false;
    const std::string request = "GET /healthz HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nconnection: close\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), use_tuple); ec) co_return false;
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head, 1024), "\r\n", use_tuple);
    if (ec) co_return false;
    // "HTTP/1.1 200 OK"
    std::string_view line(head.data(), n);
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') co_return false;
    co_return line[9] == '2' && std::isdigit(static_cast<unsigned char>(line[10])) &&
        std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ' || line[12] == '\r');
}

asio::awaitable<Result<void>> wait_ready(std::uint16_t port, async::OneshotReceiver<TelkUnexpectedExit>& startup_rx,
                                         const TelkTimings& t) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + t.ready_limit;
    bool notice_closed = false;
    for (;;) {
        if (auto r = startup_rx.try_recv(); r.ok()) co_return Error(start_exit_text(*r.take_value()));

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto bound = std::clamp(left, std::chrono::milliseconds(1), t.probe_limit);
        if (auto ok = co_await async::with_timeout(probe_healthz(port), bound); ok && *ok) {
            spdlog::info("local telk is ready port={}", port);
            co_return quirn::ok();
        }

        if (Clock::now() >= deadline) {
            co_return Error("Zeitüberschreitung beim Start von telk (127.0.0.1:" + std::to_string(port) + ", " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.ready_limit).count()) +
                            "s)");
        }

        if (!notice_closed) {
            auto r = co_await async::with_timeout(startup_rx.recv(), t.poll_step);
            if (r && *r) co_return Error(start_exit_text(**r));
            if (r) notice_closed = true;  // the watcher went without a notice: pause and probe alone
            else continue;
        }
        asio::steady_timer pause(ex, t.poll_step);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

void StderrRing::push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kStderrRingLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> StderrRing::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string collect_stderr(const StderrRing& ring) {
    std::string out;
    for (const auto& line : ring.lines()) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

namespace detail {

std::string target_binary_name() {
#if defined(__aarch64__)
    std::string arch = "aarch64";
#elif defined(__x86_64__)
    std::string arch = "x86_64";
#else
#error "unsupported architecture"
#endif
#if defined(__APPLE__)
    std::string os = "-apple-darwin";
#elif defined(__linux__)
    std::string os = "-unknown-linux-gnu";
#else
#error "unsupported system"
#endif
    return "telk-" + arch + os;  // no executable suffix on these systems
}

std::filesystem::path search_telk_binary(const std::optional<std::filesystem::path>& exe_dir) {
    namespace fs = std::filesystem;
    const std::string target = target_binary_name();
    std::vector<fs::path> candidates;
    if (exe_dir) {
        candidates.push_back(*exe_dir / "../Helpers/TelkHelper.app/Contents/MacOS/telk");
        candidates.push_back(*exe_dir / "telk");
        candidates.push_back(*exe_dir / target);
        candidates.push_back(*exe_dir / "binaries" / target);
    }
    candidates.emplace_back("telk-upstream/target/release/telk");
    candidates.emplace_back("../../telk-upstream/target/release/telk");
    // A development checkout: the engine beside the desktop application's sources.
    candidates.push_back(fs::path("apps/client") / "src" / "binaries" / target);
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return "telk";
}

}  // namespace detail

Result<std::filesystem::path> resolve_telk_binary(const std::optional<std::filesystem::path>& explicit_path) {
    namespace fs = std::filesystem;
    if (explicit_path) {
        std::error_code ec;
        // In place: a path also converts to the error type's string.
        if (fs::is_regular_file(*explicit_path, ec)) return Result<fs::path>(boost::system::in_place_value, *explicit_path);
        return Error("specified --telk-bin does not exist: " + explicit_path->string());
    }
    std::optional<fs::path> exe_dir;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
    return Result<fs::path>(boost::system::in_place_value, detail::search_telk_binary(exe_dir));
}

Result<std::uint16_t> pick_loopback_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
        return Error::with_cause("failed to reserve ephemeral loopback port", os_error(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error(errno);
    return ntohs(addr.sin_port);
}

void apply_quality_args(std::vector<std::string>& args, proto::QualityPreset preset) {
    switch (preset) {
    case proto::QualityPreset::Sharp:
        args.insert(args.end(), {"--crf=18", "--paintover-crf=8", "--framerate=60", "--max-kbps=40000",
                                 "--max-capture-pixels=16000000"});
        break;
    case proto::QualityPreset::Balanced:
        args.insert(args.end(),
                    {"--crf=20", "--paintover-crf=12", "--framerate=60", "--max-kbps=25000", "--capture-scale=1.0"});
        break;
    case proto::QualityPreset::LowBandwidth:
        args.insert(args.end(), {"--crf=26", "--paintover-crf=18", "--framerate=30", "--max-kbps=8000",
                                 "--max-capture-pixels=2100000"});
        break;
    }
}

asio::awaitable<Result<ManagedTelk>> ManagedTelk::spawn(const TelkLaunchConfig& config,
                                                        std::optional<ExitSender> exit_tx, TelkTimings timings) {
    auto bin = resolve_telk_binary(config.telk_bin);
    if (!bin) co_return std::move(bin).error();
    auto port = pick_loopback_port();
    if (!port) co_return std::move(port).error();
    std::string password = proto::random_hex(16);

    ChildProcess::Options opts;
    opts.argv = {bin->string(),
                 "--addr=127.0.0.1",
                 "--port=" + std::to_string(*port),
                 "--enable-basic-auth=true",
                 "--title=Telk Remote Support",
                 std::string("--audio-enabled=") + (config.audio_enabled ? "true" : "false"),
                 "--file-transfers=" + config.file_transfers};
    if (config.read_only) opts.argv.emplace_back("--read-only");
    opts.argv.push_back("--display=" + std::to_string(config.display));
    apply_quality_args(opts.argv, config.quality);
    opts.argv.insert(opts.argv.end(), config.extra_args.begin(), config.extra_args.end());
    opts.env = ChildProcess::current_environment();
    ChildProcess::set_env(opts.env, "TELK_PASSWORD", password);
    opts.stdin_mode = ChildProcess::Stdio::Null;
    opts.stdout_mode = config.inherit_output ? ChildProcess::Stdio::Inherit : ChildProcess::Stdio::Null;
    opts.stderr_mode = config.inherit_output ? ChildProcess::Stdio::Inherit : ChildProcess::Stdio::Pipe;
    opts.kill_on_drop = true;

    spdlog::info("starting local telk process on 127.0.0.1 bin={} port={} read_only={} display_index={} quality={}",
                 bin->string(), *port, config.read_only, config.display, quality_json(config.quality));

    auto child = ChildProcess::spawn(opts);
    if (!child) co_return Error::with_cause("failed to spawn telk binary at " + bin->string(), std::move(child).error());
    auto process = std::make_shared<ChildProcess>(std::move(*child));

    const auto ex = async::base_executor(co_await asio::this_coro::executor);
    const std::uint64_t engine = next_engine_id.fetch_add(1);
    auto ring = std::make_shared<StderrRing>();
    std::optional<async::OneshotReceiver<Signal>> reader_done;
    if (UniqueFd err = process->take_stderr()) {
        auto [tx, rx] = async::make_oneshot<Signal>();
        reader_done.emplace(std::move(rx));
        async::spawn_detached(ex, stderr_reader(err.release(), ring, std::move(tx)));
    }

    auto [kill_tx, kill_rx] = async::make_oneshot<Signal>();
    auto [done_tx, done_rx] = async::make_oneshot<Signal>();
    auto [startup_tx, startup_rx] = async::make_oneshot<TelkUnexpectedExit>();
    async::spawn_detached(ex, exit_watcher(WatcherArgs{process, std::move(kill_rx), std::move(done_tx),
                                                       std::move(startup_tx), std::move(exit_tx), ring,
                                                       std::move(reader_done), *port, engine, timings}));

    ManagedTelk telk;
    telk.kill_tx_.emplace(std::move(kill_tx));
    telk.done_rx_.emplace(std::move(done_rx));
    telk.password_ = std::move(password);
    telk.pid_ = static_cast<std::uint32_t>(process->pid());
    telk.display_ = config.display;
    telk.port_ = *port;
    telk.read_only_ = config.read_only;
    telk.quality_ = config.quality;
    telk.engine_id_ = engine;
    telk.shutdown_grace_ = timings.shutdown_grace;
    telk.child_ = std::move(process);

    auto ready = co_await wait_ready(telk.port_, startup_rx, timings);
    if (!ready) {
        co_await telk.shutdown();
        co_return std::move(ready).error();
    }
    co_return std::move(telk);
}

ManagedTelk::ManagedTelk(ManagedTelk&& o) noexcept
    : kill_tx_(std::exchange(o.kill_tx_, std::nullopt)),
      done_rx_(std::exchange(o.done_rx_, std::nullopt)),
      password_(std::move(o.password_)),
      pid_(std::exchange(o.pid_, std::nullopt)),
      display_(o.display_),
      port_(o.port_),
      read_only_(o.read_only_),
      quality_(o.quality_),
      engine_id_(o.engine_id_),
      shutdown_grace_(o.shutdown_grace_),
      child_(std::move(o.child_)) {}

ManagedTelk& ManagedTelk::operator=(ManagedTelk&& o) noexcept {
    if (this != &o) {
        drop();
        kill_tx_ = std::exchange(o.kill_tx_, std::nullopt);
        done_rx_ = std::exchange(o.done_rx_, std::nullopt);
        password_ = std::move(o.password_);
        pid_ = std::exchange(o.pid_, std::nullopt);
        display_ = o.display_;
        port_ = o.port_;
        read_only_ = o.read_only_;
        quality_ = o.quality_;
        engine_id_ = o.engine_id_;
        shutdown_grace_ = o.shutdown_grace_;
        child_ = std::move(o.child_);
    }
    return *this;
}

ManagedTelk::~ManagedTelk() { drop(); }

void ManagedTelk::drop() {
    if (kill_tx_) {
        (void)kill_tx_->send(Signal{});
        kill_tx_.reset();
    }
    force_kill_sync();
}

bool ManagedTelk::force_kill_sync() {
    if (!pid_) return false;
    pid_.reset();
    // Through the pidfd, and not at all once the process has been reaped.
    return child_ && child_->kill(SIGKILL);
}

asio::awaitable<void> ManagedTelk::shutdown() {
    if (kill_tx_) {
        (void)kill_tx_->send(Signal{});
        kill_tx_.reset();
    }
    if (done_rx_) {
        auto done = std::move(*done_rx_);
        done_rx_.reset();
        if (!co_await async::with_timeout(done.recv(), shutdown_grace_))
            spdlog::warn("local telk did not confirm its end in time; killing it port={}", port_);
    }
    force_kill_sync();
}

}  // namespace quirn::telk_proc
