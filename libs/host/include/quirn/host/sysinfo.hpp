// Facts about this computer for the relay server and the supporter: host name, user name,
// operating system version and a local IPv4 address. Every call asks the system anew; none fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// detect_hostname is in quirn itself, not in quirn::sysinfo: the session names this computer with it to the relay
// and in chat, apart from the host facts.
namespace quirn {

// HOSTNAME, else COMPUTERNAME when HOSTNAME is missing or not UTF-8 (a non-empty value is taken
// as it is); else the trimmed output of the `hostname` tool; nullopt when nothing is found.
std::optional<std::string> detect_hostname();

}  // namespace quirn

namespace quirn::sysinfo {

struct HostDetails {
    std::string os_version;
    std::string username;
    std::string local_ip;  // empty when none was found

    friend bool operator==(const HostDetails&, const HostDetails&) = default;
};

// Drops control characters (U+0000-U+001F, U+007F-U+009F) and keeps at most 64 characters.
std::string sanitize_field(std::string_view text);

// The first of USERNAME, USER, LOGNAME that is set and UTF-8 (even when empty), trimmed and
// sanitised; empty when it is empty, ends with '$' or is "system" in any letter case.
std::string detect_username();

// The local address the system would use towards 1.1.1.1, 10.255.255.1 or 192.0.2.1 (port 80,
// tried in this order), learnt by connecting a UDP socket without sending anything. Loopback and
// unspecified addresses do not count.
std::optional<std::string> detect_local_ipv4();

// detect_local_ipv4 with other probe addresses ("a.b.c.d:port").
std::optional<std::string> local_ipv4_towards(std::span<const std::string_view> probes);

// "macOS " and the product version from `sw_vers -productVersion`, sanitised; "macOS" alone when
// the tool fails or prints nothing.
std::string detect_os_version();

HostDetails detect_host_details();

}  // namespace quirn::sysinfo
