// The kernel's own counts of our bytes that the peer acknowledged and that wait unsent, for the tests that check ours
// against them. Apart from everything else: the kernel's TCP header clashes with the C library's, which Asio brings
// in.
#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quirn::websocket::test_support {

#if defined(__linux__)
namespace {

// One field of the socket's TCP_INFO, where the kernel fills it in.
template <class Field>
std::optional<std::uint64_t> tcp_info_field(int fd, Field tcp_info::*field, std::size_t offset) {
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (size < offset + sizeof(Field)) return std::nullopt;
    return static_cast<std::uint64_t>(info.*field);
}

}  // namespace
#endif

std::optional<std::uint64_t> kernel_acked_bytes(int fd) {
#if defined(__linux__)
    return tcp_info_field(fd, &tcp_info::tcpi_bytes_acked, offsetof(struct tcp_info, tcpi_bytes_acked));
#else
    (void)fd;
    return std::nullopt;
#endif
}

std::optional<std::uint64_t> kernel_notsent_bytes(int fd) {
#if defined(__linux__)
    return tcp_info_field(fd, &tcp_info::tcpi_notsent_bytes, offsetof(struct tcp_info, tcpi_notsent_bytes));
#else
    (void)fd;
    return std::nullopt;
#endif
}

}  // namespace quirn::websocket::test_support
