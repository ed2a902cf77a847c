// Stand-in for macOS `ioreg -rd1 -c IOPlatformExpertDevice`: prints the platform expert device
// with this machine's identity (/etc/machine-id) as its hardware UUID.
#include "host_facts.hpp"

#include <cstdio>
#include <string_view>

// Only the exact argument form the client passes is accepted; any other count or spelling is a
// usage error with exit status 1.
int main(int argc, char** argv) {
    using namespace quirn::platform::standin;
    if (argc != 4 || std::string_view(argv[1]) != "-rd1" || std::string_view(argv[2]) != "-c" ||
        std::string_view(argv[3]) != "IOPlatformExpertDevice") {
        std::fputs("usage: ioreg -rd1 -c IOPlatformExpertDevice\n", stderr);
        return 1;
    }
    std::optional<std::string> uuid;
    // Each machine-id file is tried in turn; a file that is missing, or whose text gives no UUID,
    // falls through to the next, and the first UUID found ends the loop.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto text = read_small_file(path)) uuid = hardware_uuid_from_machine_id(*text);
        if (uuid) break;
    }
    if (!uuid) {
        std::fputs("ioreg: no machine identity on this system\n", stderr);
        return 1;
    }
    // The output follows ioreg's registry listing, with the derived UUID in IOPlatformUUID and
    // every other field fixed text.
    std::printf(
        "+-o Linux  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 (0 ms), "
        "retain 10>\n"
        "    {\n"
        "      \"IOPlatformUUID\" = \"%s\"\n"
        "      \"IOPlatformSerialNumber\" = \"0\"\n"
        "    }\n"
        "\n",
        uuid->c_str());
    return 0;
}
