// The package file of a download: the bytes on disk and their SHA-256 for pieces of every size, a digest that falls
// behind or whose job never gets a thread, failures of the write and of the digest, and a task aborted while a
// digest job runs.
#include "quirn/updater/package_file.hpp"

#include "update_fixtures.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quirn::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kPiece = 64 * 1024;
const std::string kWriteFailed = "Fehler beim Schreiben der Update-Datei";
const std::string kDigestFailed = "Prüfsumme (SHA-256) des Update-Pakets konnte nicht berechnet werden";

using fixtures::sha256_hex;

std::string random_bytes(std::size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// `content` cut into pieces of `piece` bytes (the last one shorter).
std::vector<Bytes> pieces_of(const std::string& content, std::size_t piece) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < content.size(); at += piece) out.push_back(Bytes::copy_of(content.substr(at, piece)));
    return out;
}

struct Written {
    std::optional<Error> error;  // of create, append or finish
    std::string sha256;
};

// Creates `path`, appends `pieces` and finishes it.
asio::awaitable<Written> write_package(fs::path path, asio::thread_pool* pool, std::vector<Bytes> pieces,
                                       PackageFileHooks hooks) {
    Written out;
    auto file = PackageFile::create(path, *pool, std::move(hooks));
    if (!file) {
        out.error = file.error();
        co_return out;
    }
    for (Bytes& piece : pieces) {
        auto appended = co_await file->append(std::move(piece));
        if (!appended) {
            out.error = appended.error();
            co_return out;
        }
    }
    auto digest = co_await file->finish();
    if (!digest) out.error = digest.error();
    else out.sha256 = *digest;
    co_return out;
}

class PackageFileTest : public ::testing::Test {
protected:
    void TearDown() override { rt_.stop(); }

    Written write(std::vector<Bytes> pieces, PackageFileHooks hooks = {}) {
        return test::run_async(rt_, write_package(path_, &rt_.blocking_pool(), std::move(pieces), std::move(hooks)));
    }

    test::TempDir dir_;
    fs::path path_ = dir_.path() / "package.zip";
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
};

struct SizeCase {
    const char* name;
    std::size_t size;
    std::size_t piece;
    // How long each digest job takes before a piece: the digest falls behind the writes.
    std::chrono::microseconds digest_pause{0};
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PackageFileSizes : public PackageFileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PackageFileSizes, HoldsTheBytesAndTheirDigest) {
    const SizeCase& c = GetParam();
    const std::string content = random_bytes(c.size);
    PackageFileHooks hooks;
    if (c.digest_pause.count() > 0) {
        hooks.before_digest = [pause = c.digest_pause](const Bytes&) { std::this_thread::sleep_for(pause); };
    }
    const Written written = write(pieces_of(content, c.piece), std::move(hooks));
    ASSERT_FALSE(written.error) << written.error->full();
    EXPECT_EQ(written.sha256, sha256_hex(content));
    EXPECT_TRUE(test::read_file(path_) == content) << "the file holds the pieces in order";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageFileSizes,
    ::testing::Values(SizeCase{"Empty", 0, kPiece}, SizeCase{"LessThanOnePiece", 1000, kPiece},
                      SizeCase{"ExactlyOnePiece", kPiece, kPiece},
                      SizeCase{"ManyPiecesWithAnOddTail", 37 * kPiece + 777, kPiece},
                      SizeCase{"SmallUnevenPieces", 300'001, 1'013},
                      SizeCase{"DigestBehindTheWrites", 3 * kDigestBacklog * 4096 + 5, 4096, 300us}),
    [](const auto& p) { return std::string(p.param.name); });

// Every thread of the pool busy (as with a transfer that holds its only thread until the body is read): the file's
// own caller hashes what no job took, and the download ends. Freed in the middle, the pool's thread runs the jobs
// that were posted meanwhile, each while or after the caller hashes, and the digest still takes the pieces in order.
class PackageFileBusyPool : public ::testing::TestWithParam<int> {};

TEST_P(PackageFileBusyPool, CallerHashesWhatNoJobTook) {
    const int free_after = GetParam();  // hashed pieces until the pool's thread is free again; 0: never
    test::TempDir dir;
    async::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    asio::post(rt.blocking_pool(), [released] { released.wait_for(30s); });
    auto hashed = std::make_shared<std::atomic<int>>(0);
    PackageFileHooks hooks;
    hooks.before_digest = [release, hashed, free_after](const Bytes&) {
        if (++*hashed == free_after) release->set_value();
    };

    const std::string content = random_bytes(5 * kDigestBacklog * kPiece + 3);
    const Written written = test::run_async(
        rt, write_package(dir.path() / "package.zip", &rt.blocking_pool(), pieces_of(content, kPiece), hooks));
    if (free_after == 0) release->set_value();
    ASSERT_FALSE(written.error) << written.error->full();
    EXPECT_EQ(written.sha256, sha256_hex(content));
    rt.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, PackageFileBusyPool, ::testing::Values(0, 6),
                         [](const auto& p) { return p.param == 0 ? std::string("Throughout") : "FreedAfter6Pieces"; });

TEST_F(PackageFileTest, WriteFailureStopsWithItsError) {
    path_ = "/dev/full";
    const Written written = write(pieces_of(random_bytes(3 * kPiece), kPiece));
    ASSERT_TRUE(written.error);
    EXPECT_EQ(written.error->outermost(), kWriteFailed);
    EXPECT_THAT(written.error->full(), ::testing::HasSubstr("No space left on device"));
}

// A digest job that fails stops the appends (or the finish, when it fails on the last piece) with the digest's
// error; the pieces queued behind it are not hashed.
struct DigestFailure {
    const char* name;
    std::size_t pieces;
    std::size_t failing;  // the failing piece, counted from 1
};
void PrintTo(const DigestFailure& c, std::ostream* os) { *os << c.name; }

class PackageFileDigestFailure : public PackageFileTest, public ::testing::WithParamInterface<DigestFailure> {};

TEST_P(PackageFileDigestFailure, StopsWithTheDigestError) {
    const DigestFailure& c = GetParam();
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    PackageFileHooks hooks;
    hooks.before_digest = [calls, failing = c.failing](const Bytes&) {
        if (++*calls == failing) throw std::runtime_error("digest broke");
    };
    const Written written = write(pieces_of(random_bytes(c.pieces * kPiece), kPiece), std::move(hooks));
    ASSERT_TRUE(written.error);
    EXPECT_EQ(written.error->outermost(), kDigestFailed);
    EXPECT_THAT(written.error->full(), ::testing::HasSubstr("digest broke"));
    EXPECT_EQ(calls->load(), c.failing) << "nothing hashed after the failure";
}

INSTANTIATE_TEST_SUITE_P(Table, PackageFileDigestFailure,
                         ::testing::Values(DigestFailure{"FirstOfMany", 40, 1}, DigestFailure{"InTheMiddle", 40, 17},
                                           DigestFailure{"TheLast", 5, 5}),
                         [](const auto& p) { return std::string(p.param.name); });

// Appends pieces without end.
asio::awaitable<void> append_until_aborted(fs::path path, asio::thread_pool* pool, PackageFileHooks hooks) {
    auto file = PackageFile::create(path, *pool, std::move(hooks));
    if (!file) co_return;
    const Bytes piece = Bytes::copy_of(random_bytes(kPiece));
    for (;;) {
        auto appended = co_await file->append(piece);
        if (!appended) co_return;
    }
}

// Aborted while a digest job runs: the task ends without waiting for the job, and the job, once its piece is
// hashed, takes no further piece and lets go of everything.
TEST_F(PackageFileTest, AbortWhileADigestJobRuns) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    auto later = std::make_shared<std::atomic<int>>(0);  // pieces hashed after the blocked one
    auto held = std::make_shared<int>(0);  // goes with the hooks: with the last owner of the digest's state
    std::weak_ptr<int> state_alive = held;
    PackageFileHooks hooks;
    hooks.before_digest = [&entered, released, blocked, later, held = std::move(held),
                           pool = rt_.blocking_pool().get_executor()](const Bytes&) {
        if (blocked->load()) {
            ++*later;
            return;
        }
        if (!pool.running_in_this_thread()) return;  // hashed by the caller: no job had started yet
        blocked->store(true);
        entered.set_value();
        released.wait();
    };
    auto task = async::Task::spawn(rt_.executor(), append_until_aborted(path_, &rt_.blocking_pool(), std::move(hooks)));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    task.abort();
    const bool ended = test::run_async(rt_, task.join(5s));
    release.set_value();
    EXPECT_TRUE(ended) << "the task ends while the job runs";
    EXPECT_TRUE(test::eventually([&] { return state_alive.expired(); })) << "the job ended and let go";
    EXPECT_EQ(later->load(), 0) << "no piece hashed after the abort";
}

}  // namespace
}  // namespace quirn::updater
