#include "ssh_forward.hpp"

#include "proc_cpu.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace quirn::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the first executable `name` found in PATH's directories, then in the sbin ones; e.g.
// PATH "/bin:/usr/bin" gives "/bin", "/usr/bin", "/usr/sbin", "/usr/local/sbin", "/sbin".
std::optional<std::string> find_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        // Using `<=` lets a trailing colon produce a final empty entry ("/bin:" gives "/bin" and
        // ""). Empty entries are skipped below rather than meaning the current directory.
        for (std::size_t start = 0; start <= p.size();) {
            const auto end = p.find(':', start);
            dirs.push_back(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // sshd lives in sbin, which a user's PATH often lacks.
    for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.emplace_back(d);
    for (const auto& d : dirs) {
        if (d.empty()) continue;
        const auto candidate = fs::path(d) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

sockaddr_in ipv4(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding port 0 makes the kernel choose one, and getsockname reads it back. The socket is closed
// again so sshd or ssh can bind that port afterwards.
std::optional<std::uint16_t> free_port(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a = ipv4(address);
    socklen_t len = sizeof a;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// One connect attempt; success means something listens there.
bool accepts(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = ipv4(address);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts `argv` with standard input from /dev/null and standard output and error appended to `log`. Through
// setpriv (util-linux) where there is one, the child is sent SIGTERM when this thread ends, also when this process
// is killed; otherwise the handle's drop ends it.
Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::string& log) {
    ChildProcess::Options o;
    // Looked up once per process, on the first spawn.
    static const std::optional<std::string> setpriv = find_program("setpriv");
    if (setpriv) o.argv = {*setpriv, "--pdeathsig", "TERM", "--"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.env = ChildProcess::current_environment();
    o.stdout_mode = ChildProcess::Stdio::File;
    o.stderr_mode = ChildProcess::Stdio::File;
    o.output_file = log;
    return ChildProcess::spawn(o);
}

// SIGTERM, up to five seconds to end, then SIGKILL.
void stop(std::optional<ChildProcess>& child) {
    if (!child) return;
    child->kill(SIGTERM);
    pollfd ended{child->exit_fd(), POLLIN, 0};
    // Waits up to 5000 ms for POLLIN on exit_fd; a timeout or poll error escalates to SIGKILL, and
    // wait then reaps the child.
    if (::poll(&ended, 1, 5000) != 1) child->kill(SIGKILL);
    (void)child->wait();
}

// Blocks until the child ends; true only if it spawned and its exit status counts as success.
bool run_to_end(const std::vector<std::string>& argv, const std::string& log) {
    auto child = spawn(argv, log);
    if (!child) return false;
    const auto status = child->wait();
    return status && status->success();
}

// Until `address`:`port` accepts a connection or `child` ends or ten seconds passed.
bool wait_for_port(const std::string& address, std::uint16_t port, ChildProcess& child) {
    // Retries every 20 ms, so about 500 attempts at most. A value from try_wait means the child
    // ended before its port opened.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (child.try_wait()) return false;
        if (accepts(address, port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Gives "no output" when the file is missing, empty or holds only blank lines.
std::string last_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last.empty() ? "no output" : last;
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // The flush result reports a failed open or write as false.
    return static_cast<bool>(out.flush());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::variant<std::unique_ptr<SshForward>, std::string> SshForward::start(std::uint16_t target_port,
                                                                          const std::string& sshd_address) {
    const auto sshd = find_program("sshd");
    const auto ssh = find_program("ssh");
    const auto keygen = find_program("ssh-keygen");
    if (!sshd) return std::string("sshd not found (package openssh-server: bash scripts/setup.sh --bench-ssh)");
    if (!ssh || !keygen) {
        return std::string("ssh or ssh-keygen not found (package openssh-client: bash scripts/setup.sh --bench-ssh)");
    }
    // The login name for `user@address` in the ssh command.
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) return std::string("no user name for this process");
    // sshd started by root insists on its privilege separation directory, which the system's service otherwise
    // creates at boot; an empty directory, nothing is started by it.
    if (::geteuid() == 0 && !fs::exists("/run/sshd")) {
        std::error_code ec;
        fs::create_directories("/run/sshd", ec);
        fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec, ec);
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quirn-bench-ssh-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) return std::string("no temporary folder for sshd");
    // Created before any file is written, so every later error return destroys `f` and its
    // destructor removes the folder (stop does nothing for children not started).
    std::unique_ptr<SshForward> f(new SshForward());
    f->dir_ = pattern;
    const fs::path dir = f->dir_;
    const std::string log = (dir / "setup.log").string();

    for (const char* key : {"host_key", "client_key"}) {
        // `-N ""` gives an empty passphrase; `-f` writes the private key and a `.pub` beside it.
        if (!run_to_end({*keygen, "-q", "-t", "ed25519", "-N", "", "-C", "quirn-bench", "-f", (dir / key).string()},
                        log)) {
            return "ssh-keygen failed: " + last_line(log);
        }
    }
    const std::string target = "127.0.0.1:" + std::to_string(target_port);
    // The client key may do nothing but forward to the engine.
    if (!write_file(dir / "authorized_keys",
                    "restrict,port-forwarding,permitopen=\"" + target + "\" " + read_file(dir / "client_key.pub") + "\n")) {
        return std::string("could not write authorized_keys");
    }
    const auto sshd_port = free_port(sshd_address);
    const auto forward_port = free_port("127.0.0.1");
    // The two ports are probed separately; the same number twice would make the two listeners
    // collide, so it counts as no free port.
    if (!sshd_port || !forward_port || *sshd_port == *forward_port) return std::string("no free port");
    // StrictModes no stops sshd from checking the modes and owners of the temporary files.
    // AllowTcpForwarding local together with PermitOpen limits forwarding to the target.
    const std::string config =
        "Port " + std::to_string(*sshd_port) + "\n" +
        "ListenAddress " + sshd_address + "\n" +
        "HostKey " + (dir / "host_key").string() + "\n" +
        "PidFile " + (dir / "sshd.pid").string() + "\n" +
        "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n" +
        "AuthenticationMethods publickey\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "PermitRootLogin prohibit-password\n"
        "AllowTcpForwarding local\n"
        "PermitOpen " + target + "\n" +
        "AllowAgentForwarding no\n"
        "X11Forwarding no\n"
        "PermitTTY no\n"
        "PermitUserRC no\n"
        "PrintMotd no\n"
        "UseDNS no\n"
        "Ciphers aes128-gcm@openssh.com\n"
        "LogLevel ERROR\n";
    if (!write_file(dir / "sshd_config", config)) return std::string("could not write sshd_config");

    const std::string sshd_log = (dir / "sshd.log").string();
    // `-D` keeps sshd in the foreground, so the handle is the listener itself; `-e` sends its log
    // to stderr, which goes to sshd.log.
    if (auto started = spawn({*sshd, "-D", "-e", "-f", (dir / "sshd_config").string()}, sshd_log)) {
        f->sshd_.emplace(std::move(*started));
    }
    if (!f->sshd_ || !wait_for_port(sshd_address, *sshd_port, *f->sshd_)) {
        return "sshd did not start: " + last_line(sshd_log);
    }

    const std::string ssh_log = (dir / "ssh.log").string();
    // `-F /dev/null` ignores the user's ssh configuration. ExitOnForwardFailure makes ssh exit if
    // the -L listener cannot bind, which wait_for_port sees through try_wait. The host key is
    // accepted unchecked and never stored.
    auto started = spawn({*ssh, "-F", "/dev/null", "-N", "-L", std::to_string(*forward_port) + ":" + target, "-p",
                     std::to_string(*sshd_port), "-i", (dir / "client_key").string(), "-o", "IdentitiesOnly=yes",
                     "-o", "IdentityAgent=none", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                     "Compression=no", "-c", "aes128-gcm@openssh.com",
                     std::string(user->pw_name) + "@" + sshd_address},
                         ssh_log);
    if (started) f->ssh_.emplace(std::move(*started));
    if (!f->ssh_ || !wait_for_port("127.0.0.1", *forward_port, *f->ssh_)) {
        return "ssh -L did not start: " + last_line(ssh_log) + " (sshd: " + last_line(sshd_log) + ")";
    }
    // Set only on success; port() is 0 before.
    f->forward_port_ = *forward_port;
    return f;
}

SshForward::~SshForward() {
    stop(ssh_);
    if (sshd_) {
        // The session processes end with the client's connection; the listener goes after them, so none is left
        // without its parent.
        const auto until = std::chrono::steady_clock::now() + 5s;
        // A tree larger than one process means sshd still has session children; waits at most 5 s
        // in 10 ms steps, then stops sshd anyway.
        while (process_tree_size(sshd_->pid()) > 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        stop(sshd_);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        fs::remove_all(dir_, ec);
    }
}

// Both tick counts are 0 when that child was never started.
std::uint64_t SshForward::server_ticks() const { return sshd_ ? process_tree_ticks(sshd_->pid()) : 0; }
std::uint64_t SshForward::client_ticks() const { return ssh_ ? process_ticks(ssh_->pid()) : 0; }

}  // namespace quirn::bench
