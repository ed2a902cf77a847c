// Download and staging over the real update HTTP client against the stand-in relay's update server: the digest rule,
// each fault of the server, the progress reports, and the work folder (private, and gone after every failure).
#include "quirn/updater/staging.hpp"

#include "update_fixtures.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace quirn::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::Format;
using relay_standin::HttpAnswer;
using relay_standin::HttpFraming;
using relay_standin::RelayStandin;

// These are cleared so a proxy in the environment cannot carry the downloads.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
// The outermost messages the cases below compare against.
const std::string kDigestMismatch = "Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein";
const std::string kLargerThanAnnounced = "Update-Datei ist größer als angekündigt";

using fixtures::sha256_hex;

// Used to show that an upper-case digest still matches.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A zip of a bundle with 300 kB that do not compress, so that it arrives in many pieces.
const std::string& package_zip() {
    // A fixed seed makes the padding the same on every run, so its digest is stable; the static
    // builds it once.
    static const std::string bytes = [] {
        std::mt19937 random(7);
        std::string padding(300'000, '\0');
        for (char& c : padding) c = static_cast<char>(random());
        return fixtures::make_archive(
            fixtures::bundle_entries("Quirn Support.app") +
                std::vector<fixtures::Entry>{
                    {"Quirn Support.app/Contents/Resources/padding", fixtures::Entry::File, padding}},
            Format::Zip);
    }();
    return bytes;
}

class Download : public ::testing::Test {
public:
    // Every download in these tests fetches "/dl/package".
    void serve(HttpAnswer answer) { relay_->set_http_answer("/dl/package", std::move(answer)); }
    static HttpAnswer answer(std::string body, HttpFraming framing = HttpFraming::ContentLength) {
        HttpAnswer a;
        a.body = std::move(body);
        a.framing = framing;
        return a;
    }

protected:
    void SetUp() override {
        // TMPDIR points at `temp`, so the work folder lands where work_folders() lists it. The
        // folder is created first so it exists before anything uses it.
        for (const char* name : kProxyVariables) env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
        fs::create_directories(temp);
        env_.push_back(std::make_unique<test::ScopedEnv>("TMPDIR", temp.string()));
        auto relay = RelayStandin::start({});
        ASSERT_TRUE(relay) << relay.error().full();
        relay_ = std::move(*relay);
    }
    void TearDown() override {
        // The runtime stops before cleanup so no task still writes. make_writable lets the
        // temporary folder be removed even when a staged bundle has folders without write
        // permission.
        rt_.stop();
        fixtures::make_writable(dir.path());
    }

    // Whether the server saw the client close the connection of the last request.
    bool peer_closed_last_request() {
        // Polls the server's request log for up to 5 s and tells whether the condition became
        // true.
        return relay_->wait_until(
            [&] {
                const auto seen = relay_->http_requests();
                return !seen.empty() && seen.back().outcome == relay_standin::HttpOutcome::PeerGone;
            },
            std::chrono::seconds(5));
    }

    AvailableUpdate offer(const std::string& body, std::string filename = "Quirn-Support-0.6.0.zip") {
        AvailableUpdate u;
        // The blank and the slash show how the version is made safe for a folder name: "1.0.0
        // rc/2" becomes "1.0.0_rc_2".
        u.latest_version = "1.0.0 rc/2";
        u.download_url = relay_->http_url() + "/dl/package";
        u.filename = std::move(filename);
        // The digest and size come from the body, so an offer matches its body unless a case
        // changes them.
        u.sha256 = sha256_hex(body);
        u.size = body.size();
        return u;
    }
    Result<PreparedUpdate> download(AvailableUpdate update, StagingTimings timings = {}) {
        // Reports are cleared per download, so a second download in one test is judged on its own.
        progress.clear();
        return test::run_async(
            rt_, download_and_stage_update(
                     std::move(update), [this](std::uint8_t p) { progress.push_back(p); }, rt_.blocking_pool(),
                     timings));
    }

    // The work folders in the temporary folder.
    std::vector<std::string> work_folders() const { return fixtures::names_in(temp); }

    test::TempDir dir;  // made before TMPDIR points into it
    fs::path temp = dir.path() / "tmp";
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<RelayStandin> relay_;
    // Stored as int so that failures print numbers rather than the characters a uint8_t would
    // show.
    std::vector<int> progress;
};

TEST_F(Download, StagesAPrivateWorkFolder) {
    serve(answer(package_zip()));
    auto prepared = download(offer(package_zip()));
    ASSERT_TRUE(prepared) << prepared.error().full();

    EXPECT_EQ(prepared->version, "1.0.0 rc/2");
    // The folder name holds the made-safe version and this process's id, followed by a random
    // part.
    const std::string prefix = "quirn-update-1.0.0_rc_2-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(work_folders().size(), 1u);
    EXPECT_THAT(work_folders()[0], ::testing::StartsWith(prefix));
    EXPECT_GT(work_folders()[0].size(), prefix.size()) << "a random suffix";
    EXPECT_EQ(prepared->work_dir, temp / work_folders()[0]);
    struct stat st {};
    ASSERT_EQ(::lstat(prepared->work_dir.c_str(), &st), 0);
    // Only the owner may read, write or enter the work folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(prepared->staged_app, prepared->work_dir / "extracted" / "Quirn Support.app");
    EXPECT_EQ(fixtures::bundle_version(prepared->staged_app), "0.6.0");
    // The downloaded package is deleted once it is extracted.
    EXPECT_EQ(fixtures::names_in(prepared->work_dir), std::vector<std::string>{"extracted"}) << "package deleted";
    EXPECT_EQ(progress.back(), 100);

    const auto seen = relay_->http_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/dl/package");

    // A second download of the same version replaces the first one's folder.
    auto again = download(offer(package_zip()));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_NE(again->work_dir, prepared->work_dir);
    // Only the new folder remains; the first download's folder is gone.
    EXPECT_EQ(work_folders(), std::vector<std::string>{again->work_dir.filename().string()});
}

TEST_F(Download, ReportsEachPercentageOnceInOrder) {
    HttpAnswer slow = answer(package_zip());
    // Pieces of 2000 bytes with a 1 ms pause split the roughly 300 kB body into about 150 reads,
    // giving many reports.
    slow.piece_size = 2000;
    slow.pause = 1ms;
    serve(slow);
    auto prepared = download(offer(package_zip()));
    ASSERT_TRUE(prepared) << prepared.error().full();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "no repeated report";
    EXPECT_EQ(progress.back(), 100);
    // The bound is 101 because the values 0 to 100 may each be reported once at most.
    EXPECT_LE(progress.size(), 101u);
}

TEST_F(Download, ImageNamedInUpperCaseIsStagedAsDiskImage) {
    // The archive is a tar.gz, but the upper-case ".DMG" name alone chooses the disk image path.
    // The staged app is named "Quirn Support.app" although the archive's bundle is named
    // differently, and a "mnt" folder stays beside it.
    const std::string image = fixtures::make_archive(fixtures::bundle_entries("Quirn Beta.app"), Format::TarGz);
    serve(answer(image));
    auto prepared = download(offer(image, "Quirn-Support.DMG"));
    ASSERT_TRUE(prepared) << prepared.error().full();
    EXPECT_EQ(prepared->staged_app, prepared->work_dir / "extracted" / "Quirn Support.app");
    EXPECT_EQ(fixtures::names_in(prepared->work_dir), std::vector<std::string>{"extracted"});
    EXPECT_EQ(fixtures::names_in(prepared->work_dir / "extracted"), (std::vector<std::string>{"Quirn Support.app", "mnt"}));
}

// The manifest's digest as written; each either matches the package or fails the download.
struct DigestCase {
    const char* name;
    std::string sha256;
    bool matches;
};
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DownloadDigest : public Download, public ::testing::WithParamInterface<DigestCase> {};

// Blanks are trimmed and case is ignored, but the digest must have exactly 64 characters and equal
// the package's digest.
TEST_P(DownloadDigest, MatchesOnlyTheWholeDigest) {
    serve(answer(package_zip()));
    AvailableUpdate update = offer(package_zip());
    update.sha256 = GetParam().sha256;
    auto prepared = download(update);
    if (GetParam().matches) {
        ASSERT_TRUE(prepared) << prepared.error().full();
        return;
    }
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().outermost(), kDigestMismatch);
    // A mismatch removes the work folder too.
    EXPECT_TRUE(work_folders().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Digests, DownloadDigest,
    ::testing::Values(DigestCase{"LowerCase", sha256_hex(package_zip()), true},
                      DigestCase{"UpperCase", upper(sha256_hex(package_zip())), true},
                      DigestCase{"BlankPadded", " \t" + upper(sha256_hex(package_zip())) + "\n ", true},
                      DigestCase{"Short63", sha256_hex(package_zip()).substr(0, 63), false},
                      DigestCase{"Long65", sha256_hex(package_zip()) + "0", false},
                      DigestCase{"OtherPackage", sha256_hex("another package"), false},
                      DigestCase{"Empty", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

// What the server does, and what the download makes of it. Every failure leaves no work folder.
struct ServerCase {
    const char* name;
    std::function<void(Download&, AvailableUpdate&)> arrange;
    std::string error;           // the outermost message; empty: staged
    std::vector<int> progress{};  // the reports made, when checked
    bool check_progress = false;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class DownloadServer : public Download, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(DownloadServer, EachAnswerHasItsResult) {
    const ServerCase& c = GetParam();
    AvailableUpdate update = offer(package_zip());
    c.arrange(*this, update);
    StagingTimings timings;
    // A short overall limit keeps server faults from stalling a case.
    timings.download_total = 1500ms;
    auto prepared = download(update, timings);
    if (c.error.empty()) {
        ASSERT_TRUE(prepared) << prepared.error().full();
    } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().outermost(), c.error) << prepared.error().full();
        // The names left over are printed when the folder list is not empty.
        EXPECT_TRUE(work_folders().empty()) << ::testing::PrintToString(work_folders());
    }
    if (c.check_progress) {
        EXPECT_EQ(progress, c.progress);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadServer,
    ::testing::Values(
        ServerCase{"ServerError",
                   [](Download& d, AvailableUpdate&) {
                       // A 500 with a body fails on the status, and its body is not read as a
                       // package.
                       HttpAnswer a = Download::answer("oops");
                       a.status = 500;
                       d.serve(a);
                   },
                   "Download fehlgeschlagen (HTTP 500 Internal Server Error)", {}, true},
        ServerCase{"NotFound", [](Download&, AvailableUpdate&) {}, "Download fehlgeschlagen (HTTP 404 Not Found)", {},
                   true},
        ServerCase{"NobodyListens",
                   [](Download&, AvailableUpdate& u) {
                       // free_port gives a port nobody listens on, so the connection is refused.
                       u.download_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/dl/package";
                   },
                   "Update-Paket konnte nicht geladen werden", {}, true},
        ServerCase{"UnusableUrl", [](Download&, AvailableUpdate& u) { u.download_url = "not a url"; },
                   "Update-Paket konnte nicht geladen werden", {}, true},
        ServerCase{"BodyCut",
                   [](Download& d, AvailableUpdate&) {
                       HttpAnswer a = Download::answer(package_zip());
                       // The connection closes halfway through the body, which is reported as an
                       // interrupted download.
                       a.cut_after = package_zip().size() / 2;
                       d.serve(a);
                   },
                   "Download unterbrochen"},
        ServerCase{"NoLengthAndSizeZeroTakesNoByte",
                   [](Download& d, AvailableUpdate& u) {
                       // A chunked body announces no length. With a size of 0, the first
                       // 20,000-byte piece is already too large, so no byte is taken.
                       HttpAnswer a = Download::answer(package_zip(), HttpFraming::Chunked);
                       a.piece_size = 20'000;
                       d.serve(a);
                       u.size = 0;
                   },
                   kLargerThanAnnounced, {}, true},
        ServerCase{"ShorterThanTheSizeIsFine",
                   [](Download& d, AvailableUpdate& u) {
                       d.serve(Download::answer(package_zip(), HttpFraming::CloseDelimited));
                       // A close-delimited body ends when the connection closes; one byte short of
                       // the manifest size is accepted.
                       u.size = package_zip().size() + 1;
                   },
                   "", {}, false},
        ServerCase{"EmptyBodyReportsNothingAndHashesAsEmpty",
                   [](Download& d, AvailableUpdate& u) {
                       // An empty body with the empty digest gives no progress report and
                       // downloads fine, and then extraction fails.
                       d.serve(Download::answer(""));
                       u.sha256 = sha256_hex("");
                       u.size = 0;
                   },
                   "Entpacken des macOS-Updates fehlgeschlagen (exit status: 1)", {}, true},
        ServerCase{"WindowsPackageTakesTheZipPath",
                   [](Download& d, AvailableUpdate& u) {
                       // An ".EXE" name still goes through zip extraction, which fails because
                       // these bytes are not a zip.
                       const std::string exe = "MZ\x90 a windows program";
                       d.serve(Download::answer(exe));
                       u.sha256 = sha256_hex(exe);
                       u.filename = "Quirn-Setup.EXE";
                   },
                   "Entpacken des macOS-Updates fehlgeschlagen (exit status: 1)"}),
    [](const auto& p) { return std::string(p.param.name); });

// A package beyond the manifest's size: refused at the head when announced, else cut off at the first piece beyond
// the size. Nothing more than the size reaches the disk, and the connection is closed at once.
struct OversizeCase {
    const char* name;
    HttpFraming framing;
    std::optional<std::string> announced;  // a Content-Length of its own (the body is then close-delimited)
    // The server keeps sending and never ends the body by itself.
    bool endless;
    std::uint64_t size;  // the manifest's size
};
void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class DownloadOversize : public Download, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(DownloadOversize, StopsAtTheManifestSize) {
    const OversizeCase& c = GetParam();
    HttpAnswer a = answer(package_zip(), c.framing);
    if (c.announced) a.headers.emplace_back("Content-Length", *c.announced);
    a.endless = c.endless;
    serve(a);
    AvailableUpdate update = offer(package_zip());
    update.size = c.size;

    // The package file's size at every report, read from the disk.
    std::uint64_t largest = 0;
    std::vector<int> reports;
    // Each report reads package.zip's size from the disk, so `largest` shows whether more than the
    // manifest size was ever written.
    const auto look = [&](std::uint8_t percent) {
        reports.push_back(percent);
        for (const auto& name : work_folders()) {
            std::error_code ec;
            const auto size = fs::file_size(temp / name / "package.zip", ec);
            if (!ec) largest = std::max<std::uint64_t>(largest, size);
        }
    };
    StagingTimings timings;
    timings.download_total = 20s;  // far beyond the test's own waits: the size, not the timeout, ends the download
    const auto start = std::chrono::steady_clock::now();
    auto prepared = test::run_async(rt_, download_and_stage_update(update, look, rt_.blocking_pool(), timings));

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().outermost(), kLargerThanAnnounced) << prepared.error().full();
    // Ten seconds, well below the 20 s limit, proves the size ended the download rather than the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(work_folders().empty()) << ::testing::PrintToString(work_folders());
    // Even the last piece before the refusal did not take the file past the manifest size.
    EXPECT_LE(largest, c.size);
    if (c.announced) {
        EXPECT_TRUE(reports.empty()) << "refused before the first byte";
    }
    if (c.endless) {
        EXPECT_TRUE(peer_closed_last_request()) << "the connection is closed";
    }
}

// The first two are refused by their own Content-Length: 10 GiB, and one byte more than the
// manifest size. The others are cut once the bytes passed the size, whether the body is
// close-delimited or chunked, endless or finite. 233,000 lies below the package's 300 kB of
// padding.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DownloadOversize,
    ::testing::Values(
        OversizeCase{"AnnouncedTenGiB", HttpFraming::CloseDelimited, "10737418240", true, 233'000},
        OversizeCase{"AnnouncedOneByteMore", HttpFraming::CloseDelimited, std::to_string(package_zip().size()),
                     false, package_zip().size() - 1},
        OversizeCase{"NoLengthEndless", HttpFraming::CloseDelimited, std::nullopt, true, 233'000},
        OversizeCase{"ChunkedEndless", HttpFraming::Chunked, std::nullopt, true, 233'000},
        OversizeCase{"NoLengthLongerThanTheSize", HttpFraming::CloseDelimited, std::nullopt, false,
                     package_zip().size() / 4}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Download, TimeoutEndsTheTransfer) {
    // Pieces of 100 bytes every 50 ms without end keep the transfer far below the size, so only
    // the 400 ms limit can end it.
    HttpAnswer a = answer(std::string(1000, 'x'), HttpFraming::Chunked);
    a.piece_size = 100;
    a.pause = 50ms;
    a.endless = true;
    serve(a);
    StagingTimings timings;
    timings.download_total = 400ms;
    AvailableUpdate update = offer("whatever");
    update.size = std::uint64_t{1} << 30;  // the drip stays far below it
    const auto start = std::chrono::steady_clock::now();
    auto prepared = download(update, timings);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().outermost(), "Download unterbrochen");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(work_folders().empty());
    // A timeout also closes the connection instead of leaving it open.
    EXPECT_TRUE(peer_closed_last_request()) << "the connection is closed";
}

// Files of this process may grow to `limit` bytes while it lives: a write beyond fails with EFBIG (the signal that
// would end the process is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit now = before_;
        // Only the soft limit is lowered, so the destructor can raise it again.
        now.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit before_{};
    void (*handler_)(int) = SIG_DFL;
};

TEST_F(Download, WriteFailureEndsTheDownloadWithoutAWorkFolder) {
    HttpAnswer a = answer(std::string(20'000, 'x'), HttpFraming::Chunked);
    a.endless = true;
    serve(a);
    AvailableUpdate update = offer("whatever");
    update.size = std::uint64_t{1} << 30;
    StagingTimings timings;
    timings.download_total = 20s;  // far beyond the test's own waits: the failed write ends the download
    // Declared outside the block so the result outlives the limit; the limit is lifted before any
    // assertion or output runs.
    Result<PreparedUpdate> prepared = Error("not run");
    {
        // The endless 20,000-byte chunks reach 100,000 bytes long before the size or the 20 s
        // limit.
        FileSizeLimit limit(100'000);
        prepared = download(update, timings);
    }
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().outermost(), "Fehler beim Schreiben der Update-Datei") << prepared.error().full();
    EXPECT_TRUE(work_folders().empty()) << ::testing::PrintToString(work_folders());
    EXPECT_TRUE(peer_closed_last_request()) << "the connection is closed";
}

// The result is dropped, since only the abort ends this download.
asio::awaitable<void> download_until_aborted(AvailableUpdate update, DownloadProgress progress,
                                             asio::thread_pool* pool) {
    (void)co_await download_and_stage_update(std::move(update), std::move(progress), *pool);
}

// Aborted mid-body (while the pieces before are hashed on the pool): the task ends, the connection is closed and no
// work folder is left.
TEST_F(Download, AbortedDownloadLeavesNoWorkFolder) {
    HttpAnswer a = answer(std::string(1000, 'x'), HttpFraming::Chunked);
    a.piece_size = 100;
    a.pause = 10ms;
    a.endless = true;
    serve(a);
    AvailableUpdate update = offer("whatever");
    update.size = std::uint64_t{1} << 30;
    auto first_report = std::make_shared<std::promise<void>>();
    auto reported = first_report->get_future();
    // The promise is shared because the callback is copied into the task. `told` makes sure
    // set_value runs only once, since a second call on a promise throws.
    DownloadProgress report = [first_report, told = false](std::uint8_t) mutable {
        if (!std::exchange(told, true)) first_report->set_value();
    };
    auto task = async::Task::spawn(rt_.executor(),
                                   download_until_aborted(std::move(update), std::move(report), &rt_.blocking_pool()));
    // A first report means the work folder exists and the body is flowing.
    ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(work_folders().size(), 1u);

    task.abort();
    // join gives true when the aborted task has ended within 5 s.
    EXPECT_TRUE(test::run_async(rt_, task.join(5s)));
    EXPECT_TRUE(work_folders().empty()) << ::testing::PrintToString(work_folders());
    EXPECT_TRUE(peer_closed_last_request()) << "the connection is closed";
}

}  // namespace
}  // namespace quirn::updater
