/*
 * Gathers the host facts shown to the relay and the supporter, each read afresh from environment
 * variables, system tools or a routing lookup. sanitize_field is the shared cleaner for user name
 * and OS version, capping each at 64 characters. The local IPv4 address is found by connecting an
 * unsent UDP socket towards probe addresses and reading the local end the kernel chose.
 */
#include "quirn/host/sysinfo.hpp"

#include "quirn/base/utf8.hpp"
#include "quirn/platform/process.hpp"
#include "quirn/platform/tools.hpp"
#include "quirn/base/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <vector>

namespace quirn {

// An empty HOSTNAME counts as found, so COMPUTERNAME is skipped and the hostname tool is asked.
std::optional<std::string> detect_hostname() {
    auto name = text::env_utf8("HOSTNAME");
    if (!name) name = text::env_utf8("COMPUTERNAME");
    if (name && !name->empty()) return name;

    const std::vector<std::string> argv{platform::tool_program(platform::Tool::Hostname)};
    auto run = platform::run_capture(argv);
    if (!run) return std::nullopt;
    const std::string out = std::move(run).value().out;
    if (!utf8::is_valid(out)) return std::nullopt;
    const std::string_view trimmed = text::trim(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace quirn

namespace quirn::sysinfo {

namespace {

// Covers C0 controls, DEL and the C1 range.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Only `a` is lowercased, so `b` must be given in lowercase: "SYSTEM" matches "system".
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// "a.b.c.d:port" as an IPv4 socket address.
std::optional<sockaddr_in> parse_probe(std::string_view probe) {
    const auto colon = probe.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(probe.substr(0, colon));
    const std::string_view port_text = probe.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    return addr;
}

// Closes the descriptor on every return path. A failed socket() returns -1, which is not closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::string> local_address_towards(const sockaddr_in& probe) {
    Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    const std::uint32_t host = ntohl(v4.sin_addr.s_addr);
    if (host == 0 || (host >> 24) == 127) return std::nullopt;
    return std::to_string(host >> 24) + '.' + std::to_string((host >> 16) & 0xFF) + '.' +
           std::to_string((host >> 8) & 0xFF) + '.' + std::to_string(host & 0xFF);
}

}  // namespace

// The cap counts characters, not bytes. Each invalid byte counts as one U+FFFD, and dropped
// control characters do not count. For example, "a\x01b" gives "ab" with two kept.
std::string sanitize_field(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < 64) {
        const std::size_t len = utf8::valid_prefix_len(text.substr(pos));
        if (len == 0) {  // not UTF-8: the replacement character stands for the byte
            out += "\xEF\xBF\xBD";
            ++kept;
            ++pos;
            continue;
        }
        std::size_t next = pos;
        const char32_t cp = utf8::next(text, next);
        if (!is_control(cp)) {
            out.append(text.substr(pos, len));
            ++kept;
        }
        pos += len;
    }
    return out;
}

std::string detect_username() {
    std::string raw;
    for (const char* name : {"USERNAME", "USER", "LOGNAME"}) {
        if (auto value = text::env_utf8(name)) {
            raw = std::move(*value);
            break;
        }
    }
    std::string cleaned = sanitize_field(text::trim(raw));
    // The checks run on the cleaned text, so a name like "HOST$" or " System " becomes empty.
    if (cleaned.empty() || cleaned.back() == '$' || equals_ascii_nocase(cleaned, "system")) return {};
    return cleaned;
}

// Probes that cannot be parsed are skipped; the first probe that yields an address decides.
std::optional<std::string> local_ipv4_towards(std::span<const std::string_view> probes) {
    for (const auto probe : probes) {
        const auto addr = parse_probe(probe);
        if (!addr) continue;
        if (auto local = local_address_towards(*addr)) return local;
    }
    return std::nullopt;
}

std::optional<std::string> detect_local_ipv4() {
    static constexpr std::array<std::string_view, 3> kProbes{"1.1.1.1:80", "10.255.255.1:80", "192.0.2.1:80"};
    return local_ipv4_towards(kProbes);
}

std::string detect_os_version() {
    const std::vector<std::string> argv{platform::tool_program(platform::Tool::SwVers), "-productVersion"};
    auto run = platform::run_capture(argv);
    if (!run || !run->success()) return "macOS";
    // Trimmed before the empty check, so output made only of blanks also gives plain "macOS".
    const std::string version(text::trim(utf8::make_valid(run->out)));
    if (version.empty()) return "macOS";
    return sanitize_field(text::trim("macOS " + version));
}

// Each field is found on its own. When no local address is found, local_ip is empty.
HostDetails detect_host_details() {
    HostDetails details;
    details.os_version = detect_os_version();
    details.username = detect_username();
    details.local_ip = detect_local_ipv4().value_or("");
    return details;
}

}  // namespace quirn::sysinfo
