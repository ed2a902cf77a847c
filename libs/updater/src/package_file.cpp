#include "quirn/updater/package_file.hpp"

#include "update_files.hpp"

#include "quirn/base/async/bell.hpp"

#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace quirn::updater {

namespace {

constexpr const char* kWriteFailed = "Fehler beim Schreiben der Update-Datei";
constexpr const char* kDigestFailed = "Prüfsumme (SHA-256) des Update-Pakets konnte nicht berechnet werden";
// An append that finds the backlog full waits until the digest is down to this many: waiting for every single
// piece would make the caller and the job take turns a piece at a time, a wake-up each.
constexpr std::size_t kResumeAt = kDigestBacklog / 2;

Error system_error(int err) { return Error(std::system_category().message(err)); }

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    bool update(const Bytes& bytes) { return EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
    // 64 lower-case hexadecimal digits; nullopt when the digest cannot be finished.
    std::optional<std::string> hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return std::nullopt;
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(kDigits[digest[i] >> 4]);
            out.push_back(kDigits[digest[i] & 0xF]);
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

// What the file and its digest jobs share.
struct PackageFile::Digest : std::enable_shared_from_this<PackageFile::Digest> {
    // Who hashes the queued pieces: nobody, a job posted to the pool that has not started, that job, or the file's
    // own caller (standing in for a job that had not started when the caller had to wait).
    enum class Hasher { None, Posted, Job, Caller };

    std::mutex mutex;  // "digest lock": only around the members below, never across hashing or a wait
    std::deque<Bytes> queued;
    std::size_t unhashed = 0;  // queued, plus the piece being hashed
    Hasher hasher = Hasher::None;
    std::uint64_t posts = 0;   // the number of the job posted last: an older one that starts late does nothing
    bool job_missed = false;   // the job posted last started while the caller hashed, and did nothing
    bool caller_waits = false;
    std::size_t wake_at = 0;  // the caller waits until `unhashed` is down to this
    bool dropped = false;
    std::optional<Error> failed;

    async::Bell bell;  // rung for a waiting caller
    asio::thread_pool* pool = nullptr;
    PackageFileHooks hooks;
    Sha256 sha;  // used only by the hasher, without the lock

    // Hashes the queued pieces in order until at most `limit` are unhashed (or the digest failed, or the file was
    // dropped); `who` is the hasher meanwhile. Called with the lock held; returns with it held. What the caller
    // leaves is the job's.
    void hash_queued(std::unique_lock<std::mutex>& lock, Hasher who, std::size_t limit) {
        hasher = who;
        while (!queued.empty() && unhashed > limit && !dropped && !failed) {
            Bytes piece = std::move(queued.front());
            queued.pop_front();
            lock.unlock();
            std::optional<Error> error;
            try {
                if (hooks.before_digest) hooks.before_digest(piece);
                if (!sha.update(piece)) error = Error("EVP_DigestUpdate failed");
            } catch (const std::exception& e) {
                error = Error(e.what());
            } catch (...) {
                error = Error("unknown exception");
            }
            piece = Bytes();  // back to the piece pool before the lock is taken again
            lock.lock();
            --unhashed;
            if (error) failed = Error::with_cause(kDigestFailed, std::move(*error));
            wake_caller(lock);
        }
        release_queued(lock);
        hasher = Hasher::None;
        if (who == Hasher::Caller && !queued.empty()) {
            if (job_missed) start_job(lock);
            else hasher = Hasher::Posted;  // the posted job is still to come
        }
        wake_caller(lock);
    }

    // After a failure or the drop, the queued pieces are not hashed any more.
    void release_queued(std::unique_lock<std::mutex>& lock) {
        if (!dropped && !failed) return;
        std::deque<Bytes> gone = std::exchange(queued, {});
        unhashed = 0;
        lock.unlock();
        gone.clear();
        lock.lock();
    }

    // Rings the bell for a waiting caller whose wait is over.
    void wake_caller(std::unique_lock<std::mutex>&) {
        if (!caller_waits) return;
        if (unhashed > wake_at && !failed) return;
        caller_waits = false;
        bell.ring();
    }

    // The next job on the pool, when nobody hashes.
    void start_job(std::unique_lock<std::mutex>&) {
        if (hasher != Hasher::None) return;
        hasher = Hasher::Posted;
        job_missed = false;
        const std::uint64_t number = ++posts;
        asio::post(*pool, [self = shared_from_this(), number] {
            std::unique_lock lock(self->mutex);
            if (self->posts != number) return;  // a later job is posted
            if (self->hasher == Hasher::Caller) self->job_missed = true;
            if (self->hasher != Hasher::Posted) return;  // the caller hashes, or the file was dropped
            self->hash_queued(lock, Hasher::Job, 0);
        });
    }

    // Waits until at most `limit` pieces are unhashed (the digest failed: its error). When the job has not started
    // yet, the caller hashes the oldest pieces itself, down to `limit`.
    asio::awaitable<Result<void>> wait_for(std::size_t limit) {
        for (;;) {
            bell.reset();
            {
                std::unique_lock lock(mutex);
                if (failed) co_return *failed;
                if (unhashed <= limit) co_return ok();
                if (hasher == Hasher::Posted) {
                    hash_queued(lock, Hasher::Caller, limit);
                    continue;
                }
                caller_waits = true;
                wake_at = limit;
            }
            co_await bell.wait();
        }
    }
};

PackageFile::PackageFile(UniqueFd file, std::shared_ptr<Digest> digest)
    : file_(std::move(file)), digest_(std::move(digest)) {}
PackageFile::PackageFile(PackageFile&&) noexcept = default;
PackageFile& PackageFile::operator=(PackageFile&&) noexcept = default;

PackageFile::~PackageFile() {
    if (!digest_) return;
    std::unique_lock lock(digest_->mutex);
    digest_->dropped = true;
    digest_->release_queued(lock);
}

Result<PackageFile> PackageFile::create(const std::filesystem::path& path, asio::thread_pool& blocking_pool,
                                        PackageFileHooks hooks) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return Error::with_cause("Update-Datei konnte nicht erstellt werden", system_error(errno));
    auto digest = std::make_shared<Digest>();
    digest->pool = &blocking_pool;
    digest->hooks = std::move(hooks);
    return PackageFile(std::move(file), std::move(digest));
}

asio::awaitable<Result<void>> PackageFile::append(Bytes piece) {
    {
        std::lock_guard lock(digest_->mutex);
        if (digest_->failed) co_return *digest_->failed;
    }
    if (!file_) co_return Error(kWriteFailed);
    if (auto written = detail::write_all(file_.get(), piece.data(), piece.size()); !written)
        co_return Error::with_cause(kWriteFailed, std::move(written).error());
    if (piece.empty()) co_return ok();
    bool full = false;
    {
        std::unique_lock lock(digest_->mutex);
        digest_->queued.push_back(std::move(piece));
        full = ++digest_->unhashed >= kDigestBacklog;
        digest_->start_job(lock);
    }
    if (full) co_return co_await digest_->wait_for(kResumeAt);
    co_return ok();
}

asio::awaitable<Result<std::string>> PackageFile::finish() {
    if (!file_) co_return Error(kWriteFailed);
    if (::close(file_.release()) != 0) co_return Error::with_cause(kWriteFailed, system_error(errno));
    auto hashed = co_await digest_->wait_for(0);
    if (!hashed) co_return std::move(hashed).error();
    auto hex = digest_->sha.hex();
    if (!hex) co_return Error::with_cause(kDigestFailed, Error("EVP_DigestFinal_ex failed"));
    co_return Result<std::string>(boost::system::in_place_value, std::move(*hex));
}

}  // namespace quirn::updater
