/*
 * Runs TLS over a TCP socket with OpenSSL fed through a custom in-memory BIO instead of the
 * socket: the BIO reads from the `in` buffer that socket reads fill, and its writes append records
 * to `out`, which begin_write moves to `flight` for one socket write at a time. The static helpers
 * take the shared State, so a caller can drive reads, encryption and writes as separate coroutine
 * steps; handshake shows the cycle of running OpenSSL, flushing its output and reading more input.
 * A failed socket write sticks in write_error, and a read failure found behind plaintext waits in
 * read_error until that plaintext is taken.
 */
#include "quirn/net/detail/tls_layer.hpp"

#include "openssl_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace quirn::websocket::detail {

using boost::system::error_code;

// Lives on the heap behind a unique_ptr, so its address, which the BIO keeps as its data, stays
// the same when the TlsLayer is moved.
struct TlsLayer::State {
    explicit State(tcp::socket s) : socket(std::move(s)) {}
    ~State() {
        if (ssl != nullptr) SSL_free(ssl);  // frees the BIO too
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    tcp::socket socket;
    SSL* ssl = nullptr;
    // Bytes read from the socket that OpenSSL has not taken yet: [in_pos, in_end).
    std::vector<std::uint8_t> in;
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    std::vector<std::uint8_t> out;     // records OpenSSL wrote, not yet handed to the socket (none once one failed)
    std::vector<std::uint8_t> flight;  // the records of the socket write under way
    WriteMeter meter;                  // what the socket took of our writes
    // Declared after socket and meter, which it refers to, so both are built before it.
    MeteredSocket metered{socket, meter};
    std::vector<std::uint8_t> stage;   // a write's bytes short of a whole record
    bool writing = false;              // a socket write is under way
    error_code write_error;            // a socket write failed: every later write fails the same
    error_code read_error;             // a failure after plaintext that was handed out first
    // Set to expire at time_point::max, so it only ends when end_write cancels it; a caller can
    // wait on it until a socket write finishes.
    asio::steady_timer wake{socket.get_executor(), asio::steady_timer::time_point::max()};
};

namespace {

// Completion token that hands back the error and byte count as a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TlsLayer::State* state_of(BIO* bio) { return static_cast<TlsLayer::State*>(BIO_get_data(bio)); }

// Input is kept from OpenSSL while a socket write is under way and at least kHeldOutput bytes
// already wait behind it, because reading can make OpenSSL write more, such as alerts or key
// update replies.
bool held(const TlsLayer::State* s) { return s->writing && s->out.size() >= TlsLayer::kHeldOutput; }

// Always takes the whole buffer and reports success, so OpenSSL never sees a write retry; the
// bytes only reach the socket when a caller later flushes out.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    auto* s = state_of(bio);
    // After a failed socket write nothing more leaves on this socket: what OpenSSL writes from then on (a read's
    // answers to key updates, its alerts) is dropped rather than kept without end.
    if (!s->write_error) s->out.insert(s->out.end(), data, data + size);
    *written = size;
    return 1;
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    auto* s = state_of(bio);
    const std::size_t have = s->in_end - s->in_pos;
    // A retry with no bytes makes OpenSSL report SSL_ERROR_WANT_READ, which handshake and decrypt
    // take as the cue to read more from the socket.
    if (have == 0 || held(s)) {
        BIO_set_retry_read(bio);
        *got = 0;
        return 0;
    }
    const std::size_t n = std::min(size, have);
    std::memcpy(data, s->in.data() + s->in_pos, n);
    s->in_pos += n;
    *got = n;
    return 1;
}

// Flush has nothing to do, since out is emptied only by socket writes; pending reports the unread
// input, and every other command returns 0.
long bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING: {
            auto* s = state_of(bio);
            return static_cast<long>(s->in_end - s->in_pos);
        }
        default:
            return 0;
    }
}

// Marks the BIO ready at once; make sets its data pointer right after BIO_new.
int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built once and shared by every layer; if BIO_meth_new fails the null method makes make fail with
// its out-of-memory error.
BIO_METHOD* layer_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quirn TLS layer");
        if (m == nullptr) return m;
        BIO_meth_set_write_ex(m, bio_write);
        BIO_meth_set_read_ex(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// The error of a failed OpenSSL call, as Asio's TLS stream reports it. Takes the thread's error queue.
error_code failure(int ssl_error) {
    // Only the earliest queued error is kept and the queue is then emptied; with nothing queued, a
    // SYSCALL error becomes Asio's unspecified system error.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
    if (ssl_error == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
    return error_code(static_cast<int>(ssl_error), asio::error::get_ssl_category());
}

// Encrypts into out through bio_write; without partial-write mode a successful SSL_write_ex has
// taken all of size, so written is not checked.
error_code write_records(TlsLayer::State* s, const void* data, std::size_t size) {
    ERR_clear_error();
    std::size_t written = 0;
    const int r = SSL_write_ex(s->ssl, data, size, &written);
    if (r != 1) return failure(SSL_get_error(s->ssl, r));
    return {};
}

}  // namespace

Result<TlsLayer> TlsLayer::make(tcp::socket socket, asio::ssl::context& ctx, Role role) {
    auto s = std::make_unique<State>(std::move(socket));
    ERR_clear_error();
    s->ssl = SSL_new(ctx.native_handle());
    // A failed SSL_new and a failed method both end in the null BIO case; an SSL made without its
    // BIO is released by State's destructor when s goes out of scope.
    BIO* bio = s->ssl != nullptr && layer_method() != nullptr ? BIO_new(layer_method()) : nullptr;
    if (bio == nullptr) return Error(openssl_error::take("out of memory")).context("failed setting up TLS");
    BIO_set_data(bio, s.get());
    BIO_up_ref(bio);  // one reference for reading, one for writing
    SSL_set0_rbio(s->ssl, bio);
    SSL_set0_wbio(s->ssl, bio);
    SSL_set_options(s->ssl, SSL_OP_NO_RENEGOTIATION);
    SSL_set_mode(s->ssl, SSL_MODE_AUTO_RETRY);  // a read never stops at a record without data while more has come
    // Read-ahead lets OpenSSL take as many bytes from bio_read as are buffered instead of one
    // record part at a time.
    SSL_set_read_ahead(s->ssl, 1);
    if (role == Role::Client) {
        SSL_set_connect_state(s->ssl);
    } else {
        SSL_set_accept_state(s->ssl);
    }
    return TlsLayer(std::move(s));
}

TlsLayer::TlsLayer(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsLayer::TlsLayer(TlsLayer&&) noexcept = default;
TlsLayer& TlsLayer::operator=(TlsLayer&&) noexcept = default;
TlsLayer::~TlsLayer() = default;

SSL* TlsLayer::native_handle() { return state_->ssl; }
std::size_t TlsLayer::queued_output() const { return state_->out.size(); }
const WriteMeter& TlsLayer::meter() const { return state_->meter; }
tcp::socket& TlsLayer::socket() const { return state_->socket; }
tcp::socket& TlsLayer::socket_of(State* s) { return s->socket; }
TlsLayer::executor_type TlsLayer::get_executor_of(State* s) { return s->socket.get_executor(); }
MeteredSocket& TlsLayer::metered_socket_of(State* s) { return s->metered; }

// Each round flushes whatever OpenSSL wrote before acting on the result, so a fatal error still
// sends its alert; the handshake's own error is returned in preference to a write error.
asio::awaitable<error_code> TlsLayer::handshake() {
    State* s = state_.get();
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(s->ssl);
        const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, r);
        error_code failed;
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) failed = failure(e);
        if (!s->out.empty()) {  // our part of the handshake, or the alert that ends it
            auto [wec, n] = co_await asio::async_write(metered_socket_of(s), begin_write(s), kTuple);
            end_write(s, wec);
            if (failed) co_return failed;
            if (wec) co_return wec;
        }
        if (failed) co_return failed;
        if (e == SSL_ERROR_NONE) co_return error_code();
        // Reached only on SSL_ERROR_WANT_READ, every other error having returned above.
        auto [rec, n] = co_await s->socket.async_read_some(input_space(s), kTuple);
        if (rec) co_return input_ended(s, rec);
        received(s, n);
    }
}

// Fills data as far as OpenSSL has plaintext; need_input tells the caller to read from the socket
// and call again. For example, asked for 100 bytes with 40 decrypted before a close_notify, it
// returns those 40 and keeps eof in read_error for the next call.
TlsLayer::Decrypted TlsLayer::decrypt(State* s, void* data, std::size_t size) {
    Decrypted d;
    if (s->read_error) {
        d.ec = s->read_error;
        return d;
    }
    auto* into = static_cast<std::uint8_t*>(data);
    while (d.bytes < size) {
        ERR_clear_error();
        std::size_t got = 0;
        const int r = SSL_read_ex(s->ssl, into + d.bytes, size - d.bytes, &got);
        if (r == 1) {
            d.bytes += got;
            continue;
        }
        const int e = SSL_get_error(s->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            d.need_input = true;
            break;
        }
        // A close_notify from the peer reads as eof, like a plain TCP end.
        const error_code ec = e == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof) : failure(e);
        if (d.bytes == 0) {
            d.ec = ec;
        } else {
            s->read_error = ec;  // the plaintext before it goes out first
        }
        break;
    }
    return d;
}

// Batches plaintext into records of kRecord bytes: with stage empty, whole multiples go straight
// to OpenSSL and the remainder waits in stage until it fills or encrypt_end flushes it. If kRecord
// were 16384, 40000 bytes would make 32768 bytes of direct records and leave 7232 staged.
error_code TlsLayer::encrypt(State* s, const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        if (s->stage.empty() && size >= kRecord) {
            const std::size_t whole = size / kRecord * kRecord;
            if (auto ec = write_records(s, from, whole)) return ec;
            from += whole;
            size -= whole;
            continue;
        }
        const std::size_t n = std::min(size, kRecord - s->stage.size());
        s->stage.insert(s->stage.end(), from, from + n);
        from += n;
        size -= n;
        if (s->stage.size() == kRecord) {
            const error_code ec = write_records(s, s->stage.data(), s->stage.size());
            // Cleared even on failure, so staged bytes are never encrypted twice.
            s->stage.clear();
            if (ec) return ec;
        }
    }
    return {};
}

// Must follow the last encrypt of a message, else up to kRecord - 1 bytes stay staged and never
// reach out.
error_code TlsLayer::encrypt_end(State* s) {
    if (s->stage.empty()) return {};
    const error_code ec = write_records(s, s->stage.data(), s->stage.size());
    s->stage.clear();
    return ec;
}

bool TlsLayer::shutdown_output(State* s, error_code& ec) {
    ERR_clear_error();
    const int r = SSL_shutdown(s->ssl);
    if (r >= 0) return true;  // our close_notify is written; the peer's is not awaited
    const int e = SSL_get_error(s->ssl, r);
    // WANT_READ only means OpenSSL would wait for the peer's close_notify, so it counts as done.
    if (e == SSL_ERROR_WANT_READ) return true;
    ec = failure(e);
    return false;
}

void TlsLayer::received(State* s, std::size_t n) { s->in_end += n; }

// Moves unread bytes to the front, or resets both indices when all were taken, then offers the
// rest of a buffer of at least kReadPiece bytes. With in_pos 10 and in_end 30, the 20 unread bytes
// move to the start and the read lands at offset 20.
asio::mutable_buffer TlsLayer::input_space(State* s) {
    if (s->in_pos == s->in_end) {
        s->in_pos = 0;
        s->in_end = 0;
    } else if (s->in_pos > 0) {
        std::memmove(s->in.data(), s->in.data() + s->in_pos, s->in_end - s->in_pos);
        s->in_end -= s->in_pos;
        s->in_pos = 0;
    }
    if (s->in.size() < kReadPiece) s->in.resize(kReadPiece);
    return asio::buffer(s->in.data() + s->in_end, s->in.size() - s->in_end);
}

// An eof without the peer's close_notify becomes stream_truncated, so a cut connection cannot pass
// for a clean close.
error_code TlsLayer::input_ended(State* s, const error_code& ec) {
    if (ec != asio::error::eof) return ec;
    if ((SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return ec;
    return asio::ssl::error::stream_truncated;
}

bool TlsLayer::has_output(State* s) { return !s->out.empty(); }
bool TlsLayer::writing(State* s) { return s->writing; }
bool TlsLayer::output_held(State* s) { return held(s); }
// Output waits while a write is already under way, and is never flushed after a write has failed.
bool TlsLayer::may_flush(State* s) { return !s->out.empty() && !s->writing && !s->write_error; }

// Swapping lets new records queue in out while the socket write reads flight, which must stay
// untouched until end_write.
asio::const_buffer TlsLayer::begin_write(State* s) {
    s->writing = true;
    std::swap(s->out, s->flight);
    s->out.clear();
    return asio::buffer(s->flight);
}

void TlsLayer::end_write(State* s, const error_code& ec) {
    s->writing = false;
    s->flight.clear();
    if (ec) {
        if (!s->write_error) s->write_error = ec;
        s->out.clear();  // queued behind the write that failed: they can never leave
    }
    // Cancelling wake releases whoever waits for this write to finish.
    s->wake.cancel();
}

error_code TlsLayer::write_failure(State* s) { return s->write_error; }
asio::steady_timer& TlsLayer::write_wake(State* s) { return s->wake; }

// Beast's teardown hook: close_notify is sent, synchronously, only when no asynchronous write
// holds the socket, then TCP is closed; a TLS error is reported in preference to the TCP one.
void teardown(boost::beast::role_type role, TlsLayer& layer, error_code& ec) {
    TlsLayer::State* s = layer.state_.get();
    ec = {};
    if (!s->writing && TlsLayer::shutdown_output(s, ec) && !s->out.empty()) {
        s->meter.written += asio::write(s->socket, asio::buffer(s->out), ec);
        s->out.clear();
    }
    error_code tcp_ec;
    boost::beast::websocket::teardown(role, s->socket, tcp_ec);
    if (!ec) ec = tcp_ec;
}

}  // namespace quirn::websocket::detail
