#include "quirn/host/config.hpp"

#include "quirn/base/utf8.hpp"
#include "quirn/platform/files.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace quirn::config {

namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return utf8::make_valid(p.string()); }

}  // namespace

std::optional<fs::path> config_file_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(home) / "Library" / "Application Support" / "quirn-support" / "config.json";
}

ClientConfig load_client_config() {
    const auto path = config_file_path();
    if (!path) return {};
    const auto text = platform::read_file_within(*path, kMaxConfigFileBytes);
    if (!text) return {};
    if (!*text) {
        spdlog::warn("settings file {} is larger than {} bytes; using the default settings", shown(*path),
                     kMaxConfigFileBytes);
        return {};
    }
    if (!utf8::is_valid(**text)) return {};
    auto parsed = from_json(**text);
    if (!parsed) return {};
    return *parsed;
}

Result<void> save_client_config(const ClientConfig& cfg) {
    const auto path = config_file_path();
    if (!path) return Error("Konfigurationsordner konnte nicht ermittelt werden");

    const fs::path folder = path->parent_path();
    // Under a mask without the owner's write right a plain create would leave the folders closed to this save and
    // to one running at the same moment (0500).
    if (auto created = platform::create_owner_folders(folder); !created)
        return Error::with_cause("Konnte Ordner " + shown(folder) + " nicht anlegen", std::move(created).error());

    // Flushed before the rename, so a power loss cannot leave an empty settings file behind. The temporary file
    // is owner only (the relay URL may carry credentials), and the rename gives the settings file the same mode.
    auto replaced = platform::replace_file(*path, to_pretty_json(cfg) + "\n", platform::Flush::ToDisk);
    if (!replaced) {
        auto failure = std::move(replaced).error();
        if (failure.step == platform::ReplaceFailure::Step::Rename)
            return Error::with_cause("Konnte " + shown(*path) + " nicht aktivieren", std::move(failure.cause));
        return Error::with_cause("Konnte " + shown(failure.temporary) + " nicht schreiben", std::move(failure.cause));
    }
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
