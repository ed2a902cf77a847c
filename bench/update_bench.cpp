// The update package download on loopback, side by side with what a user would run instead (`curl -s -o FILE URL`,
// the system's curl as a child process), for the same file from the stand-in relay's update server:
//
//   ours   updater::http_client and next_piece(), each piece appended to an updater::PackageFile (written
//          unbuffered to the file while the pieces before it are hashed with SHA-256 on the blocking pool), as the
//          update staging downloads a package (without the unpacking that follows it there)
//   curl   `curl -s -o FILE URL`, timed from its start to its exit
//
// Each round runs both, the order alternating from round to round; a first round warms up (libcurl's set-up, the
// server's pages, the piece pool) and is printed but not counted. Prints MiB/s per round, min/median/max of each,
// the ratio ours/curl, how the body arrived (pieces, their size, where the reader's time went: waiting for pieces,
// appending them, which includes waiting for a digest that fell behind, and finishing the file) and the growth of
// this process's resident memory during our download (VmRSS sampled every 2 ms, against the value just before
// the request).
//
// The server runs in a child process (this program again, with --serve-package): it holds the whole body in memory,
// and neither its memory nor its CPU time is counted against our download.
//
//   quirn_update_bench [--rounds N] [--mib N] [--dir DIR]     (defaults: 6 rounds, 256 MiB, $TMPDIR or /tmp)
//
// On a shared machine the position in a round can matter (the one that ran second was often the slower); an even
// number of rounds puts each contender first equally often.
#include "quirn/base/async/runtime.hpp"
#include "quirn/base/child_process.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/updater/http_client.hpp"
#include "quirn/updater/package_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quirn;
using Clock = std::chrono::steady_clock;

constexpr const char* kPackagePath = "/downloads/quirn-support-bench.zip";
// The server writes the body in pieces of this size (one copy each), so it holds the body once, not twice.
constexpr std::size_t kServerPiece = std::size_t{1} << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string hex(const unsigned char* data, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string hex_digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return hex(digest, length);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Resident memory of this process in KiB (VmRSS or VmHWM from /proc/self/status), 0 when unreadable.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return 0;
}

// Samples VmRSS every 2 ms from a thread while it lives; the highest value seen.
class RssSampler {
public:
    RssSampler() : peak_(status_kib("VmRSS")) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const long now = status_kib("VmRSS");
                if (now > peak_.load()) peak_.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~RssSampler() { finish(); }
    long finish() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_;
    std::thread thread_;
};

// The server child: the stand-in relay serving `size` bytes at kPackagePath. Writes "PORT SHA256\n" to `out`, a
// pipe, then serves until the bench closes the pipe's other end (or dies).
[[noreturn]] void run_server(std::uint64_t size, int out) {
    std::string body(size, '\0');
    // Not compressible and not constant: a simple generator is enough (nothing on the way compresses).
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(body.data() + i, &x, 8);
    }
    Sha256 digest;
    digest.update(body.data(), body.size());
    const std::string sha = digest.hex_digest();

    spdlog::set_level(spdlog::level::warn);
    relay_standin::Options options;
    options.record_stream_frames = false;
    auto relay = relay_standin::RelayStandin::start(std::move(options));
    if (!relay) {
        std::fprintf(stderr, "stand-in relay: %s\n", relay.error().full().c_str());
        std::_Exit(1);
    }
    relay_standin::HttpAnswer answer;
    answer.body = std::move(body);
    answer.piece_size = kServerPiece;
    (*relay)->set_http_answer(kPackagePath, std::move(answer));

    const std::string line = std::to_string((*relay)->port()) + " " + sha + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
    // A pipe's writing end reports an error once nobody holds the reading end.
    pollfd gone{out, 0, 0};
    while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    relay->reset();
    std::_Exit(0);
}

struct Server {
    std::optional<ChildProcess> child;
    UniqueFd keep_alive;  // the reading end of the child's output: the server runs until it is closed
    std::uint16_t port = 0;
    std::string sha256;
};

std::optional<Server> start_server(std::uint64_t size) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    ChildProcess::Options o;
    o.argv = {self.string(), "--serve-package", std::to_string(size)};
    o.env = ChildProcess::current_environment();
    o.stdout_mode = ChildProcess::Stdio::Pipe;
    o.stderr_mode = ChildProcess::Stdio::Inherit;
    auto child = ChildProcess::spawn(o);
    if (!child) return std::nullopt;
    Server server;
    server.keep_alive = child->take_stdout();
    server.child.emplace(std::move(*child));
    std::string line;
    char buf[128];
    for (;;) {
        const ssize_t n = ::read(server.keep_alive.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
    }
    const auto blank = line.find(' ');
    if (blank == std::string::npos || line.back() != '\n') return std::nullopt;  // dropping the handle ends it
    server.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    server.sha256 = line.substr(blank + 1, line.size() - blank - 2);
    return server;
}

void stop_server(Server& server) {
    server.keep_alive.reset();
    (void)server.child->wait();
}

// The system's curl on PATH, empty when there is none.
std::string find_curl() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "curl";
        if (!dirs.substr(start, end - start).empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// One curl run: seconds from spawn to exit, nullopt when it failed or the file is not whole.
std::optional<double> run_curl(const std::string& curl, const std::string& url, const fs::path& file,
                               std::uint64_t size) {
    ChildProcess::Options o;
    o.argv = {curl, "-s", "-o", file.string(), url};
    o.env = ChildProcess::current_environment();
    o.stdout_mode = ChildProcess::Stdio::Inherit;
    o.stderr_mode = ChildProcess::Stdio::Inherit;
    const auto t0 = Clock::now();
    auto child = ChildProcess::spawn(o);
    if (!child) return std::nullopt;
    const auto status = child->wait();
    const auto t1 = Clock::now();
    std::error_code ec;
    if (!status || !status->success()) {
        std::fprintf(stderr, "curl failed (%s)\n", status ? status->to_string().c_str() : status.error().full().c_str());
        return std::nullopt;
    }
    if (fs::file_size(file, ec) != size || ec) {
        std::fprintf(stderr, "curl wrote %llu bytes, expected %llu\n",
                     static_cast<unsigned long long>(fs::file_size(file, ec)), static_cast<unsigned long long>(size));
        return std::nullopt;
    }
    return seconds(t1 - t0);
}

struct OursRun {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;
    std::size_t largest_piece = 0;
    double waiting = 0;  // seconds the reader waited in next_piece()
    double longest_wait = 0;
    double to_head = 0;  // from the start to the answer's head
    double appending = 0;  // in PackageFile::append (the write, and waits for a digest that fell behind)
    double finishing = 0;  // in PackageFile::finish (closing the file, the digest's last pieces)
    std::string sha256;
    std::optional<std::string> error;
};

// The download as the update staging does it: a new client, GET, every piece appended to the package file.
asio::awaitable<OursRun> download(asio::thread_pool* pool, std::string url, fs::path file) {
    OursRun run;
    const auto t0 = Clock::now();
    auto client = updater::http_client(std::chrono::seconds(180), *pool);
    if (!client) {
        run.error = client.error().full();
        co_return run;
    }
    auto response = co_await client->get(url);
    if (!response) {
        run.error = response.error().full();
        co_return run;
    }
    run.to_head = seconds(Clock::now() - t0);
    if (response->status() != 200) {
        run.error = "status " + std::to_string(response->status());
        co_return run;
    }
    auto package = updater::PackageFile::create(file, *pool);
    if (!package) {
        run.error = package.error().full();
        co_return run;
    }
    for (;;) {
        const auto w0 = Clock::now();
        auto piece = co_await response->next_piece();
        const auto w1 = Clock::now();
        run.waiting += seconds(w1 - w0);
        run.longest_wait = std::max(run.longest_wait, seconds(w1 - w0));
        if (!piece) {
            run.error = piece.error().full();
            break;
        }
        if (!*piece) break;
        const std::size_t size = (*piece)->size();
        auto appended = co_await package->append(std::move(**piece));
        run.appending += seconds(Clock::now() - w1);
        if (!appended) {
            run.error = appended.error().full();
            break;
        }
        run.bytes += size;
        ++run.pieces;
        run.largest_piece = std::max(run.largest_piece, size);
    }
    const auto f0 = Clock::now();
    auto digest = co_await package->finish();
    run.finishing = seconds(Clock::now() - f0);
    if (digest) run.sha256 = *digest;
    else if (!run.error) run.error = digest.error().full();
    run.seconds = seconds(Clock::now() - t0);
    co_return run;
}

std::string rate_text(std::optional<double> rate) {
    return rate ? std::to_string(static_cast<int>(*rate + 0.5)) + " MiB/s" : std::string("-");
}

struct Stats {
    double min = 0, median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

void report(const char* what, const std::vector<double>& v, const char* unit) {
    if (v.empty()) return;
    const Stats s = stats(v);
    std::printf("%-22s median %7.1f %-5s   min %7.1f %-5s   max %7.1f %-5s   (n=%zu)\n", what, s.median, unit, s.min,
                unit, s.max, unit, v.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--serve-package") {
        // The server child: its report goes to the pipe alone, anything the relay prints to standard error.
        const int report = ::dup(1);
        ::dup2(2, 1);
        run_server(std::strtoull(argv[2], nullptr, 10), report);
    }
    int rounds = 6;
    std::uint64_t size_mib = 256;
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--mib" && i + 1 < argc) size_mib = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: quirn_update_bench [--rounds N] [--mib N] [--dir DIR]\n");
            return 2;
        }
    }
    const std::uint64_t size = size_mib << 20;

    auto server = start_server(size);
    if (!server) {
        std::fprintf(stderr, "the stand-in relay did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port) + kPackagePath;

    std::string work_pattern = (dir / "quirn-update-bench-XXXXXX").string();
    if (::mkdtemp(work_pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot create a folder in %s: %s\n", dir.c_str(), std::strerror(errno));
        stop_server(*server);
        return 1;
    }
    const fs::path work(work_pattern);
    const fs::path curl_file = work / "curl.zip";
    const fs::path ours_file = work / "ours.zip";

    spdlog::set_level(spdlog::level::warn);
    const std::string curl = find_curl();
    std::printf("update download: %llu MiB from the stand-in relay on loopback (%s), %d rounds after a warm-up, "
                "files in %s\n",
                static_cast<unsigned long long>(size_mib), url.c_str(), rounds, work.c_str());
    if (curl.empty()) std::printf("curl: not found on PATH, the curl column is skipped\n");
    else std::printf("curl: %s -s -o FILE URL\n", curl.c_str());

    int failures = 0;
    std::vector<double> curl_rates, ours_rates, ratios, rss_growth;
    std::vector<OursRun> ours_runs;
    {
        async::Runtime rt({.io_threads = 1, .blocking_threads = 2});
        for (int round = 0; round <= rounds; ++round) {
            const bool warm_up = round == 0;
            const bool curl_first = round % 2 == 1;
            std::optional<double> curl_rate;
            std::optional<double> ours_rate;
            std::optional<OursRun> ours_run;
            long growth = 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool curl_turn = (turn == 0) == curl_first;
                std::error_code ec;
                fs::remove(curl_file, ec);
                fs::remove(ours_file, ec);
                if (curl_turn) {
                    if (curl.empty()) continue;
                    if (auto s = run_curl(curl, url, curl_file, size)) curl_rate = mib(size) / *s;
                    else ++failures;
                } else {
                    const long before = status_kib("VmRSS");
                    RssSampler sampler;
                    OursRun run = asio::co_spawn(rt.executor(), download(&rt.blocking_pool(), url, ours_file),
                                                 asio::use_future)
                                      .get();
                    growth = sampler.finish() - before;
                    if (run.error || run.bytes != size || run.sha256 != server->sha256) {
                        std::fprintf(stderr, "our download failed: %s (%llu bytes, sha256 %s)\n",
                                     run.error ? run.error->c_str() : "wrong content",
                                     static_cast<unsigned long long>(run.bytes), run.sha256.c_str());
                        ++failures;
                        continue;
                    }
                    ours_rate = mib(size) / run.seconds;
                    ours_run = std::move(run);
                }
            }
            const std::string label = warm_up ? std::string("warm-up") : "round " + std::to_string(round);
            std::printf("%-8s (%s first): curl %s, ours %s", label.c_str(), curl_first ? "curl" : "ours",
                        rate_text(curl_rate).c_str(), rate_text(ours_rate).c_str());
            if (ours_rate) std::printf(", resident memory +%.1f MiB", static_cast<double>(growth) / 1024.0);
            if (curl_rate && ours_rate) std::printf(", ours/curl %.0f %%", 100.0 * *ours_rate / *curl_rate);
            std::printf("\n");
            if (warm_up) continue;
            if (curl_rate) curl_rates.push_back(*curl_rate);
            if (ours_rate) {
                ours_rates.push_back(*ours_rate);
                rss_growth.push_back(static_cast<double>(growth) / 1024.0);
                ours_runs.push_back(std::move(*ours_run));
            }
            if (curl_rate && ours_rate) ratios.push_back(100.0 * *ours_rate / *curl_rate);
        }
    }

    std::printf("\n");
    report("curl -o", curl_rates, "MiB/s");
    report("ours", ours_rates, "MiB/s");
    report("ours / curl", ratios, "%");
    if (!curl_rates.empty() && !ours_rates.empty()) {
        std::printf("%s %.1f %%\n", "median ours / median curl:",
                    100.0 * stats(ours_rates).median / stats(curl_rates).median);
    }
    report("resident memory growth", rss_growth, "MiB");
    if (!ours_runs.empty()) {
        // The round with the median rate.
        std::vector<std::size_t> order(ours_runs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return ours_runs[a].seconds < ours_runs[b].seconds; });
        const std::size_t median = order[order.size() / 2];
        const OursRun& r = ours_runs[median];
        std::printf("ours, round %zu: %llu pieces, average %.1f KiB, largest %.1f KiB; of %.0f ms: %.0f ms to the "
                    "answer's head, then the reader waited %.0f ms for pieces (longest %.1f ms), appended %.0f ms "
                    "(writing, and waiting for the digest when it was %zu pieces behind), finished %.0f ms (closing, "
                    "the digest's last pieces)\n",
                    median + 1, static_cast<unsigned long long>(r.pieces),
                    static_cast<double>(r.bytes) / static_cast<double>(r.pieces) / 1024.0,
                    static_cast<double>(r.largest_piece) / 1024.0, r.seconds * 1e3, r.to_head * 1e3, r.waiting * 1e3,
                    r.longest_wait * 1e3, r.appending * 1e3, updater::kDigestBacklog, r.finishing * 1e3);
    }
    std::printf("peak resident memory of the bench process (VmHWM): %.1f MiB\n",
                static_cast<double>(status_kib("VmHWM")) / 1024.0);

    std::error_code ec;
    fs::remove_all(work, ec);
    stop_server(*server);
    return failures == 0 ? 0 : 1;
}
