// relay-standin: the stand-in relay as a program, for the demo.
//
//   relay-standin [--port N] [--bind ADDRESS] [--tls --ca-out FILE] [--gateway-port N]
//                 [--update-manifest FILE] [--serve-file URLPATH=FILE]...
//
// The relay's own port also answers plain GET requests as the update server: --update-manifest serves the bytes of
// FILE (a signed manifest envelope) at /api/client/update, --serve-file the bytes of FILE at URLPATH (a package);
// every other path answers 404.
// With --gateway-port the supporter gateway listens on 127.0.0.1:N (0: a free port); after each registration the
// supporter URL through it is printed ("supporter url http://127.0.0.1:N/s/CODE/"), to open in a browser or curl.
// Prints the relay URL, then one line per frame the client sends. Each line read from standard input is a
// control message in its JSON form that goes to the connected client, or one of the words "close", "reset" and
// "quit".
#include "quirn/relay_standin/relay_standin.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

int usage() {
    std::cerr << "usage: relay-standin [--port N] [--bind ADDRESS] [--tls --ca-out FILE] [--gateway-port N]\n"
                 "                     [--update-manifest FILE] [--serve-file URLPATH=FILE]...\n";
    return 2;
}

struct Args {
    quirn::relay_standin::Options options;
    std::string ca_out;
    std::vector<std::pair<std::string, std::string>> files;  // URL path, file
};

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command line; nullopt when it is malformed.
std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    auto& options = args.options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--port") {
            const char* v = value();
            if (!v) return std::nullopt;
            options.port = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--bind") {
            const char* v = value();
            if (!v) return std::nullopt;
            options.bind_address = v;
        } else if (arg == "--gateway-port") {
            const char* v = value();
            if (!v) return std::nullopt;
            options.gateway = true;
            options.gateway_port = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--update-manifest") {
            const char* v = value();
            if (!v) return std::nullopt;
            args.files.emplace_back(quirn::relay_standin::kUpdatePath, v);
        } else if (arg == "--serve-file") {
            const char* v = value();
            const std::string spec = v ? v : "";
            const auto eq = spec.find('=');
            if (eq == std::string::npos || eq == 0 || spec[0] != '/' || eq + 1 == spec.size()) return std::nullopt;
            args.files.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
        } else if (arg == "--ca-out") {
            const char* v = value();
            if (!v) return std::nullopt;
            args.ca_out = v;
        } else {
            return std::nullopt;
        }
    }
    return args;
}

// One line per connection change, frame and registration; the supporter URL once the gateway's port is known.
void print_activity(quirn::relay_standin::Options& options,
                    const std::shared_ptr<std::atomic<std::uint16_t>>& gateway_port) {
    using namespace quirn;
    options.on_connection = [](std::size_t n, bool open) {
        print_line("connection " + std::to_string(n) + (open ? " opened" : " closed"));
    };
    options.on_frame = [](std::size_t n, const proto::Frame& f) {
        std::string line = "connection " + std::to_string(n) + " " + proto::frame_kind_name(f.kind) + " stream " +
                           std::to_string(f.stream_id);
        if (f.kind == proto::FrameKind::Control) line += " " + std::string(f.payload.view());
        else line += " (" + std::to_string(f.payload.size()) + " bytes)";
        print_line(line);
    };
    options.on_http_request = [](const std::string& method, const std::string& target, unsigned status) {
        print_line("http " + method + " " + target + " " + std::to_string(status));
    };
    options.on_registered = [gateway_port](const proto::msg::Registered& r) {
        print_line("registered session code " + r.session_code);
        if (*gateway_port != 0) {
            print_line("supporter url http://127.0.0.1:" + std::to_string(gateway_port->load()) + r.viewer_path + "/");
        }
    };
}

// Control messages and commands from standard input, until it ends or says "quit".
void run_commands(quirn::relay_standin::RelayStandin& r) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        bool sent = false;
        if (line == "quit") break;
        if (line == "close") sent = r.close_connection();
        else if (line == "reset") sent = r.reset_connection();
        else {
            auto msg = quirn::proto::ControlMsg::deserialize(line);
            if (!msg) {
                print_line("invalid control message: " + msg.error().outermost());
                continue;
            }
            sent = r.send(*msg);
        }
        if (!sent) print_line("no registered client connected");
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirn;
    auto args = parse_args(argc, argv);
    if (!args) return usage();
    std::vector<std::pair<std::string, std::string>> served;  // URL path, content
    for (const auto& [path, file] : args->files) {
        auto content = read_whole_file(file);
        if (!content) {
            std::cerr << "relay-standin: cannot read " << file << "\n";
            return 1;
        }
        served.emplace_back(path, std::move(*content));
    }
    auto gateway_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    print_activity(args->options, gateway_port);
    auto relay = relay_standin::RelayStandin::start(std::move(args->options));
    if (!relay) {
        std::cerr << "relay-standin: " << relay.error().full() << "\n";
        return 1;
    }
    auto& r = **relay;
    if (!args->ca_out.empty()) {
        std::ofstream(args->ca_out, std::ios::trunc) << r.ca_pem();
    }
    for (auto& [path, content] : served) {
        relay_standin::HttpAnswer answer;
        answer.body = std::move(content);
        r.set_http_answer(path, std::move(answer));
    }
    print_line("relay-standin listening on " + r.http_url());
    if (r.gateway_port() != 0) {
        *gateway_port = r.gateway_port();
        print_line("supporter gateway listening on http://127.0.0.1:" + std::to_string(r.gateway_port()));
    }
    run_commands(r);
    return 0;
}
