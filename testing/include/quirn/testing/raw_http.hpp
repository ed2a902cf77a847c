// Tiny blocking HTTP/1.1 and WebSocket client over plain sockets, for tests against the stand-in engine.
// Loopback only; every call has a receive timeout so a silent peer cannot hang a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Namespace raw_http: the tests' own client speaks HTTP byte by byte and shares nothing with the product's.
namespace raw_http {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Connects to 127.0.0.1:port; an empty socket when refused.
inline Socket connect(std::uint16_t port, std::chrono::milliseconds recv_timeout = std::chrono::seconds(5)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    Socket s(fd);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(recv_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((recv_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return s;
}

inline bool send_all(const Socket& s, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes (or the timeout); whether it ended by a close.
inline bool read_to_end(const Socket& s, std::string& out) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads exactly n more bytes into `out` (after what it holds); false on close or timeout.
inline bool read_exact(const Socket& s, std::string& out, std::size_t n) {
    char buf[16384];
    while (n > 0) {
        ssize_t got = ::recv(s.fd(), buf, std::min(n, sizeof buf), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Response {
    int status = 0;  // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;  // everything after the head, as received
    bool closed = false;  // the peer closed the connection (rather than the timeout ending the read)
};

inline std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits a received head ("HTTP/1.1 200 OK\r\nname: value\r\n...\r\n\r\n" + rest) into a Response.
inline Response parse_response(const std::string& raw) {
    Response r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
    auto sp = raw.find(' ');
    r.status = std::atoi(raw.c_str() + sp + 1);
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[lower(line.substr(0, colon))] = value;
        }
        pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// One request on its own connection ("connection: close"), read to the end.
inline Response request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Socket s = connect(port, timeout);
    if (!s) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    req += "\r\n" + body;
    if (!send_all(s, req)) return {};
    std::string raw;
    bool closed = read_to_end(s, raw);
    Response r = parse_response(raw);
    r.closed = closed;
    return r;
}

inline std::vector<std::pair<std::string, std::string>> bearer(const std::string& password) {
    return {{"authorization", "Bearer " + password}};
}

// --- WebSocket, just enough to talk to the stand-in ---

struct WsFrame {
    int opcode = -1;  // -1: nothing received
    std::string payload;
};

inline bool ws_send(const Socket& s, int opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>((payload.size() >> 8) & 0xff);
        f += static_cast<char>(payload.size() & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return send_all(s, f);
}

inline WsFrame ws_recv(const Socket& s) {
    std::string h;
    if (!read_exact(s, h, 2)) return {};
    WsFrame f;
    f.opcode = static_cast<unsigned char>(h[0]) & 0x0f;
    std::size_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len == 126) {
        std::string ext;
        if (!read_exact(s, ext, 2)) return {};
        len = (static_cast<std::size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
        std::string ext;
        if (!read_exact(s, ext, 8)) return {};
        len = 0;
        for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    if (!read_exact(s, f.payload, len)) return {};
    return f;
}

// Opens a WebSocket; the handshake answer and, on 101, the open socket.
inline std::pair<Response, Socket> ws_open(std::uint16_t port, const std::string& target,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
    Socket s = connect(port);
    if (!s) return {};
    std::string req = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "sec-websocket-version: 13\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    req += "\r\n";
    if (!send_all(s, req)) return {};
    std::string raw;
    char c;
    while (raw.find("\r\n\r\n") == std::string::npos) {
        if (::recv(s.fd(), &c, 1, 0) != 1) break;
        raw += c;
    }
    Response r = parse_response(raw);
    return {r, r.status == 101 ? std::move(s) : Socket()};
}

}  // namespace raw_http
