/*
 * Reads and writes the client configuration as JSON in a per-user folder under HOME. Loading never
 * fails: a missing HOME or file, a read error, invalid UTF-8 or a parse error all yield a default
 * ClientConfig. Saving creates the folder, writes pretty JSON to a temporary file next to the
 * target, fsyncs it and renames it over config.json, so the file is replaced whole or not at all.
 * A mutex serialises saves because they all share that temporary name.
 */
#include "quirn/wrapper/config.hpp"

#include "quirn/base/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace quirn::config {

namespace {

namespace fs = std::filesystem;

// All saves write the same temporary file; one save at a time in this process.
std::mutex save_mutex;

// Paths go into error messages as valid UTF-8 even when the file name bytes are not.
std::string shown(const fs::path& p) { return utf8::make_valid(p.string()); }

Error system_error(int err) { return Error(std::system_category().message(err)); }

// Writes `text` to `path` (created or truncated) and flushes it to disk.
Result<void> write_synced(const fs::path& path, std::string_view text) {
    // O_CLOEXEC keeps the descriptor out of child processes; the 0666 mode is still reduced by the
    // umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    // `write` may write only part of the buffer, so the loop drops what was written and tries
    // again until nothing is left.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because `close` can overwrite it.
            const int err = errno;
            ::close(fd);
            return system_error(err);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must be on disk before the rename makes it the live file; otherwise a crash could
    // leave an empty config.json.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error(err);
    }
    // A failed close is reported too, since it can mean a write did not complete.
    if (::close(fd) != 0) return system_error(errno);
    return ok();
}

}  // namespace

std::optional<fs::path> config_file_path() {
    const char* home = std::getenv("HOME");
    // Without HOME there is no path: load returns defaults and save returns an error.
    if (home == nullptr) return std::nullopt;
    return fs::path(home) / "Library" / "Application Support" / "quirn-support" / "config.json";
}

ClientConfig load_client_config() {
    const auto path = config_file_path();
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A read error or invalid UTF-8 is treated like a missing file.
    if (in.bad() || !utf8::is_valid(text)) return {};
    auto parsed = from_json(text);
    if (!parsed) return {};
    return *parsed;
}

Result<void> save_client_config(const ClientConfig& cfg) {
    // Held for the whole save, because two saves at once would write the same temporary file.
    std::lock_guard lock(save_mutex);
    const auto path = config_file_path();
    if (!path) return Error("Konfigurationsordner konnte nicht ermittelt werden");

    const fs::path folder = path->parent_path();
    std::error_code ec;
    // Succeeds without error when the folder already exists.
    fs::create_directories(folder, ec);
    if (ec) return Error::with_cause("Konnte Ordner " + shown(folder) + " nicht anlegen", Error(ec.message()));

    const fs::path temporary = folder / "config.json.tmp";
    if (auto written = write_synced(temporary, to_pretty_json(cfg) + "\n"); !written)
        return Error::with_cause("Konnte " + shown(temporary) + " nicht schreiben", std::move(written).error());

    // The temporary file sits in the target's folder, so the rename stays on one filesystem and
    // replaces config.json in a single step.
    if (::rename(temporary.c_str(), path->c_str()) != 0)
        return Error::with_cause("Konnte " + shown(*path) + " nicht aktivieren", system_error(errno));
    return ok();
}

std::string to_json(const ClientConfig& cfg) { return json::write(cfg); }

// Writes one public member per line, in declaration order, with a two-space indent; a struct with
// no public members gives "{\n\n}".
std::string to_pretty_json(const ClientConfig& cfg) {
    std::string out = "{\n";
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<ClientConfig, boost::describe::mod_public>>(
        [&](auto member) {
            if (!first) out += ",\n";
            first = false;
            out += "  ";
            json::write_string(out, member.name);
            out += ": ";
            json::write_to(out, cfg.*member.pointer);
        });
    out += "\n}";
    return out;
}

Result<ClientConfig> from_json(std::string_view text) { return json::read<ClientConfig>(text); }

std::string debug(const ClientConfig& cfg) { return json::debug(cfg); }

}  // namespace quirn::config
