#include "quirn/service/autostart.hpp"

#include "quirn/base/utf8.hpp"
#include "quirn/base/version.hpp"
#include "quirn/platform/executable.hpp"
#include "quirn/platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace quirn::autostart {

namespace {

namespace fs = std::filesystem;

// Every switch of the login item in this process writes the same temporary file: one at a time.
std::mutex switch_mutex;

Error system_error(int err) { return Error(std::system_category().message(err)); }

std::string shown(const fs::path& p) { return utf8::make_valid(p.string()); }

Result<void> enable(const fs::path& file, const LoginItemSource& source) {
    if (!source.executable_path) return Error("Programmpfad nicht ermittelbar");
    auto exe = source.executable_path();
    if (!exe) return Error::with_cause("Programmpfad nicht ermittelbar", std::move(exe).error());
    const std::string exe_text = utf8::make_valid(exe->string());
    // Started from a copy that the system put in a random read-only place: that path is gone after the next login.
    if (exe_text.find("/AppTranslocation/") != std::string::npos)
        return Error("App liegt in einem temporären macOS-Pfad. Bitte erst nach „Programme“ verschieben.");

    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error(ec.message());

    // A file that the system would load must never be half written: the whole text goes to a temporary file,
    // which then replaces the login item in one step.
    const fs::path temporary = fs::path(file).concat(".tmp");
    auto written =
        platform::write_file(temporary, login_item_plist(source.app_identifier, exe_text), platform::Flush::ToDisk);
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = system_error(errno);
    if (!written) {
        ::unlink(temporary.c_str());
        return Error::with_cause("Konnte " + shown(file) + " nicht schreiben", std::move(written).error());
    }
    return ok();
}

Result<void> disable(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return ok();
    if (::unlink(file.c_str()) != 0)
        return Error::with_cause("Konnte " + shown(file) + " nicht entfernen", system_error(errno));
    return ok();
}

}  // namespace

LoginItemSource LoginItemSource::of_this_process() {
    LoginItemSource source;
    if (const char* home = std::getenv("HOME")) source.home = home;
    source.executable_path = platform::executable_path;
    source.app_identifier = std::string(version::kAppIdentifier);
    return source;
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string login_item_plist(std::string_view app_identifier, std::string_view executable_path) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "  <key>Label</key>\n";
    out += "  <string>";
    out += app_identifier;
    out += "</string>\n";
    out += "  <key>ProgramArguments</key>\n";
    out += "  <array>\n";
    out += "    <string>";
    out += escape_xml(executable_path);
    out += "</string>\n";
    out += "  </array>\n";
    out += "  <key>RunAtLoad</key>\n";
    out += "  <true/>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

Result<void> set_autostart_enabled(bool enabled) { return set_autostart_enabled(enabled, LoginItemSource::of_this_process()); }

Result<void> set_autostart_enabled(bool enabled, const LoginItemSource& source) {
    // A relative HOME would put the login item below whatever folder the process happens to run in.
    if (!source.home || source.home->empty() || !fs::path(*source.home).is_absolute())
        return Error("HOME-Verzeichnis nicht gefunden");
    const fs::path file = fs::path(*source.home) / "Library" / "LaunchAgents" / (source.app_identifier + ".plist");
    std::lock_guard lock(switch_mutex);
    return enabled ? enable(file, source) : disable(file);
}

}  // namespace quirn::autostart
