#include "quirn/host/config.hpp"

#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace quirn::config {

namespace {

namespace fs = std::filesystem;

// All saves write the same temporary file; one save at a time in this process.
std::mutex save_mutex;

std::string shown(const fs::path& p) { return utf8::make_valid(p.string()); }

Error system_error(int err) { return Error(std::system_category().message(err)); }

}  // namespace

std::optional<fs::path> config_file_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(home) / "Library" / "Application Support" / "quirn-support" / "config.json";
}

ClientConfig load_client_config() {
    const auto path = config_file_path();
    if (!path) return {};
    const auto text = platform::read_file(*path);
    if (!text || !utf8::is_valid(*text)) return {};
    auto parsed = from_json(*text);
    if (!parsed) return {};
    return *parsed;
}

Result<void> save_client_config(const ClientConfig& cfg) {
    std::lock_guard lock(save_mutex);
    const auto path = config_file_path();
    if (!path) return Error("Konfigurationsordner konnte nicht ermittelt werden");

    const fs::path folder = path->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::with_cause("Konnte Ordner " + shown(folder) + " nicht anlegen", Error(ec.message()));

    const fs::path temporary = folder / "config.json.tmp";
    // Flushed before the rename, so a power loss cannot leave an empty settings file behind. Owner only
    // (the relay URL may carry credentials); the rename gives the settings file the same mode.
    if (auto written = platform::write_file(temporary, to_pretty_json(cfg) + "\n", platform::Flush::ToDisk,
                                            platform::Access::OwnerOnly);
        !written)
        return Error::with_cause("Konnte " + shown(temporary) + " nicht schreiben", std::move(written).error());

    if (::rename(temporary.c_str(), path->c_str()) != 0)
        return Error::with_cause("Konnte " + shown(*path) + " nicht aktivieren", system_error(errno));
    return ok();
}

std::string to_json(const ClientConfig& cfg) { return json::write(cfg); }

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
