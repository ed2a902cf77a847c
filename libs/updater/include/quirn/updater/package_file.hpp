// The update package as it is downloaded: each piece is written to the file on the caller's thread while the
// SHA-256 of the pieces before it is computed on the blocking pool, so that writing, hashing and receiving overlap.
//
//   auto file = PackageFile::create(path, blocking_pool);
//   co_await file->append(piece);                 // written now; hashed on the pool, in the file's order
//   auto sha256 = co_await file->finish();        // the file closed, every piece hashed: 64 lower-case hex digits
//
// The digest takes the pieces in the order they were appended, one job at a time on the pool (a job hashes what is
// queued and ends when nothing is left). At most kDigestBacklog pieces wait for it; an append beyond that waits
// until half of them are hashed. When a job has not started by the time the caller has to wait (every thread of the
// pool busy, e.g. with the transfer that feeds this file), the caller hashes the queued pieces itself, so the
// download never waits for a thread its own transfer holds.
//
// Dropping the file (an error, the caller's task aborted) tells a running job to stop after its current piece and
// drops the queued ones; nothing waits for it. What was written stays on disk: the caller removes it.
#pragma once

#include "quirn/base/bytes.hpp"
#include "quirn/base/child_process.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quirn::updater {

namespace asio = boost::asio;

// Pieces appended but not hashed yet, at most.
inline constexpr std::size_t kDigestBacklog = 8;

// Seams of the digest for tests.
struct PackageFileHooks {
    // Called on the hashing thread before each piece is hashed; an exception fails the digest.
    std::function<void(const Bytes&)> before_digest;
};

class PackageFile {
public:
    // Creates (or truncates) `path`, never through a link. Fails with "Update-Datei konnte nicht erstellt werden"
    // over the system's message.
    static Result<PackageFile> create(const std::filesystem::path& path, asio::thread_pool& blocking_pool,
                                      PackageFileHooks hooks = {});

    PackageFile(PackageFile&&) noexcept;
    PackageFile& operator=(PackageFile&&) noexcept;
    ~PackageFile();

    // Writes `piece` to the file and queues it for the digest. Fails with "Fehler beim Schreiben der Update-Datei"
    // over the system's message, or with "Prüfsumme (SHA-256) des Update-Pakets konnte nicht berechnet werden" once
    // the digest has failed.
    asio::awaitable<Result<void>> append(Bytes piece);

    // Closes the file and waits for the digest of everything appended: 64 lower-case hexadecimal digits. The same
    // errors as append.
    asio::awaitable<Result<std::string>> finish();

private:
    struct Digest;  // shared with the digest jobs
    PackageFile(UniqueFd file, std::shared_ptr<Digest> digest);

    UniqueFd file_;
    std::shared_ptr<Digest> digest_;
};

}  // namespace quirn::updater
