#include "quirn/updater/http_client.hpp"

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/text.hpp"
#include "quirn/base/version.hpp"
#include "quirn/net/chunk_pool.hpp"
#include "quirn/net/http_client.hpp"
#include "quirn/net/proxy_connect.hpp"
#include "quirn/net/trust_anchors.hpp"

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

namespace quirn::updater {

namespace {

constexpr const char* kInitFailed = "HTTP-Client für Update-Prüfung konnte nicht initialisiert werden";
// Pieces queued between the transfer and its reader (each at most kPieceSize).
constexpr std::size_t kQueuedPieces = 16;
// A transfer that found the queue full waits until the reader has taken this many more, not just one: woken for
// every piece, the two threads would take turns a piece at a time, each turn a wake-up of the other.
constexpr std::uint64_t kResumeAfter = kQueuedPieces / 2;
constexpr std::size_t kPieceSize = 64 * 1024;
// Longest wait of the transfer loop between two looks at its abandon flag (a wake-up ends it earlier).
constexpr int kPollMs = 1000;

struct EasyDelete {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDelete>;

struct Head {
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
};
struct Finished {
    std::optional<Error> error;
};
using Event = std::variant<Head, Bytes, Finished>;

Result<void> global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return Error(curl_easy_strerror(rc)).context("curl_global_init failed");
    return ok();
}

// A header line's blanks and its line end.
std::string_view trim_blanks(std::string_view s) { return text::trim_ascii(s, " \t\r\n"); }

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || s.empty() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

namespace detail {

// What the reader and the thread running the transfer share.
struct TransferShared {
    std::mutex mutex;  // "transfer lock": only around the members below, never across a wait
    std::condition_variable room;
    std::uint64_t taken = 0;  // events the reader has taken
    // The `taken` count at which a transfer waiting for room wants to be woken (none waits: never).
    std::uint64_t wake_at = std::numeric_limits<std::uint64_t>::max();
    bool abandoned = false;
    CURLM* multi = nullptr;  // while the transfer loop runs; woken when the transfer is abandoned

    void abandon() {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
            if (multi) curl_multi_wakeup(multi);
        }
        room.notify_all();
    }
    void took() {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            wake = ++taken >= wake_at;
        }
        if (wake) room.notify_all();
    }
    bool is_abandoned() {
        std::lock_guard lock(mutex);
        return abandoned;
    }
};

// The reader's side of one transfer: dropping it ends the transfer.
struct Transfer {
    std::shared_ptr<TransferShared> shared;
    async::MpscReceiver<Event> events;

    Transfer(std::shared_ptr<TransferShared> s, async::MpscReceiver<Event> rx)
        : shared(std::move(s)), events(std::move(rx)) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { shared->abandon(); }

    asio::awaitable<std::optional<Event>> next() {
        auto event = co_await events.recv();
        if (event) shared->took();
        co_return event;
    }
};

struct ClientConfig {
    EasyPtr prototype;  // every option but the URL, the proxy and the callbacks
    std::shared_ptr<curl_slist> headers;
    asio::thread_pool* pool = nullptr;
    mutable std::mutex mutex;  // "client lock": around copying the prototype

    EasyPtr copy() const {
        std::lock_guard lock(mutex);
        return EasyPtr(curl_easy_duphandle(prototype.get()));
    }
};

}  // namespace detail

namespace {

// One transfer on the blocking pool: libcurl's callbacks turn the answer into events for the reader.
struct Run {
    std::shared_ptr<detail::TransferShared> shared;
    async::MpscSender<Event> tx;
    EasyPtr easy;
    std::shared_ptr<curl_slist> headers;  // referenced by `easy`
    std::array<char, CURL_ERROR_SIZE> error_text{};
    // The answer head being read (a redirect or an interim answer is followed by the next one).
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
    bool has_transfer_encoding = false;
    bool has_location = false;
    bool head_sent = false;
    // Body bytes not queued yet. libcurl hands the body over in pieces of at most 16 KiB; they are gathered into
    // pieces of kPieceSize, and whatever one round of the transfer loop gathered is queued before it waits again, so
    // nothing is held back while the server is slow.
    std::shared_ptr<std::uint8_t[]> gathering;
    std::size_t gathered = 0;

    // Queues an event, waiting while the reader is behind; false once the transfer is abandoned.
    bool push(Event event) {
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->abandoned) return false;
                seen = shared->taken;
            }
            auto sent = tx.try_send(std::move(event));
            if (sent.ok()) return true;
            if (sent.closed()) return false;
            event = std::move(*sent.take_value());
            // The queue was full after `seen` was read: the reader gets to seen + kResumeAfter without us.
            std::unique_lock lock(shared->mutex);
            shared->wake_at = seen + kResumeAfter;
            shared->room.wait(lock, [&] { return shared->abandoned || shared->taken >= shared->wake_at; });
            shared->wake_at = std::numeric_limits<std::uint64_t>::max();
        }
    }

    bool send_head() {
        head_sent = true;
        Head head{status, has_transfer_encoding ? std::nullopt : content_length};
        return push(std::move(head));
    }

    bool on_header_line(std::string_view line) {
        if (head_sent) return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            status = 0;
            content_length.reset();
            has_transfer_encoding = false;
            has_location = false;
            const auto blank = line.find(' ');
            if (blank != std::string_view::npos) {
                if (auto code = parse_decimal(line.substr(blank + 1, 3))) status = static_cast<unsigned>(*code);
            }
            return true;
        }
        const std::string_view trimmed = trim_blanks(line);
        if (trimmed.empty()) {
            // The end of a head: interim answers and redirects that libcurl follows are not the answer.
            if (status >= 100 && status < 200) return true;
            if (status >= 300 && status < 400 && has_location) return true;
            return send_head();
        }
        const auto colon = trimmed.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string name = text::lower_ascii(trim_blanks(trimmed.substr(0, colon)));
        const std::string_view value = trim_blanks(trimmed.substr(colon + 1));
        if (name == "location" && !value.empty()) has_location = true;
        if (name == "content-length") content_length = parse_decimal(value);
        if (name == "transfer-encoding") has_transfer_encoding = true;
        return true;
    }

    bool on_body(std::string_view data) {
        if (!head_sent && !send_head()) return false;
        while (!data.empty()) {
            if (!gathering) gathering = chunk_pool::take(kPieceSize);
            const std::size_t n = std::min(data.size(), kPieceSize - gathered);
            std::memcpy(gathering.get() + gathered, data.data(), n);
            gathered += n;
            data.remove_prefix(n);
            if (gathered == kPieceSize && !flush()) return false;
        }
        return true;
    }

    // Queues the gathered bytes; false once the transfer is abandoned.
    bool flush() {
        if (gathered == 0) return true;
        Bytes piece = Bytes::adopt(std::move(gathering), gathered);
        gathering.reset();
        gathered = 0;
        return push(std::move(piece));
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
        const std::size_t n = size * count;
        return static_cast<Run*>(user)->on_header_line(std::string_view(data, n)) ? n : 0;
    }
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
        const std::size_t n = size * count;
        return static_cast<Run*>(user)->on_body(std::string_view(data, n)) ? n : 0;
    }

    Error curl_error(CURLcode code) const {
        if (error_text[0] != '\0') return Error(std::string(error_text.data()));
        return Error(curl_easy_strerror(code));
    }

    // Drives the transfer to its end (or until it is abandoned) and reports how it ended.
    void execute() {
        std::optional<Error> failure = drive();
        if (!flush()) return;
        if (!failure && !head_sent) {
            if (status == 0) failure = Error("answer without status line");
            else if (!send_head()) return;
        }
        Finished end{std::move(failure)};
        push(std::move(end));
    }

    std::optional<Error> drive() {
        CURLM* multi = curl_multi_init();
        if (!multi) return Error("curl_multi_init failed");
        std::optional<Error> failure;
        if (const CURLMcode added = curl_multi_add_handle(multi, easy.get()); added != CURLM_OK) {
            curl_multi_cleanup(multi);
            return Error(curl_multi_strerror(added));
        }
        {
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) failure = Error("transfer abandoned");
            else shared->multi = multi;
        }
        while (!failure) {
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi, &running);
            if (performed != CURLM_OK) {
                failure = Error(curl_multi_strerror(performed));
                break;
            }
            if (running == 0) break;
            flush();  // a refused piece means the transfer was abandoned, which the next check sees
            if (shared->is_abandoned()) {
                failure = Error("transfer abandoned");
                break;
            }
            const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
            if (polled != CURLM_OK) failure = Error(curl_multi_strerror(polled));
        }
        if (!failure) {
            std::optional<CURLcode> result;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            }
            if (!result) failure = Error("transfer ended without a result");
            else if (*result != CURLE_OK) failure = curl_error(*result);
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->multi = nullptr;
        }
        // Removing the transfer and ending the multi handle closes its connection.
        curl_multi_remove_handle(multi, easy.get());
        easy.reset();
        curl_multi_cleanup(multi);
        return failure;
    }
};

template <class T>
Result<void> set_option(CURL* easy, CURLoption option, T value, const char* name) {
    const CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK) return Error(std::string(name) + ": " + curl_easy_strerror(rc)).context("cannot set option");
    return ok();
}

// Every setting of an update request that does not depend on its URL.
Result<void> configure(CURL* easy, std::chrono::milliseconds total_timeout, curl_slist* headers,
                       const std::string& roots) {
    static const std::string user_agent = "quirn-support/" + std::string(version::kVersion);
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    QUIRN_CHECK(set_option(easy, CURLOPT_NOSIGNAL, 1L, "nosignal"));
    QUIRN_CHECK(set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https", "protocols"));
    QUIRN_CHECK(set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "redirect protocols"));
    QUIRN_CHECK(set_option(easy, CURLOPT_FOLLOWLOCATION, 1L, "follow location"));
    QUIRN_CHECK(set_option(easy, CURLOPT_MAXREDIRS, kMaxRedirects, "max redirects"));
    QUIRN_CHECK(set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "http version"));
    QUIRN_CHECK(set_option(easy, CURLOPT_USERAGENT, user_agent.c_str(), "user agent"));
    QUIRN_CHECK(set_option(easy, CURLOPT_HTTPHEADER, headers, "headers"));
    QUIRN_CHECK(set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kUpdateConnectTimeout.count()),
                           "connect timeout"));
    QUIRN_CHECK(set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()), "timeout"));
    QUIRN_CHECK(set_option(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize), "buffer size"));
    // The answer head of a proxy's CONNECT is not the answer.
    QUIRN_CHECK(set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "suppress connect headers"));
    // Trust: the compiled-in roots only, for the server and for an https proxy.
    QUIRN_CHECK(set_option(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr), "ca file"));
    QUIRN_CHECK(set_option(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr), "ca path"));
    QUIRN_CHECK(set_option(easy, CURLOPT_CAINFO_BLOB, &blob, "ca blob"));
    QUIRN_CHECK(set_option(easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr), "proxy ca file"));
    QUIRN_CHECK(set_option(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr), "proxy ca path"));
    QUIRN_CHECK(set_option(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob, "proxy ca blob"));
    QUIRN_CHECK(set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L, "verify peer"));
    QUIRN_CHECK(set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L, "verify host"));
    // No proxy until a request names one: libcurl must not take one from the environment.
    QUIRN_CHECK(set_option(easy, CURLOPT_PROXY, "", "proxy"));
    return ok();
}

}  // namespace

std::string_view http_reason_phrase(unsigned status) {
    const std::string_view phrase = quirn::http_client::reason_phrase(status);
    return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

std::string http_status_text(unsigned status) {
    return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

// HttpResponse ---------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<detail::Transfer> transfer, unsigned status,
                           std::optional<std::uint64_t> content_length)
    : transfer_(std::move(transfer)), status_(status), content_length_(content_length) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

asio::awaitable<Result<std::optional<Bytes>>> HttpResponse::next_piece() {
    if (failed_) co_return *failed_;
    if (ended_ || !transfer_) co_return std::optional<Bytes>{};
    auto event = co_await transfer_->next();
    if (!event) {
        failed_ = Error("transfer ended before the body");
    } else if (auto* piece = std::get_if<Bytes>(&*event)) {
        co_return std::optional<Bytes>(std::move(*piece));
    } else if (auto* end = std::get_if<Finished>(&*event)) {
        if (!end->error) {
            ended_ = true;
            transfer_.reset();
            co_return std::optional<Bytes>{};
        }
        failed_ = std::move(end->error);
    } else {
        failed_ = Error("second answer head");
    }
    transfer_.reset();
    co_return *failed_;
}

asio::awaitable<Result<std::string>> HttpResponse::read_all(std::size_t limit) {
    const auto over_limit = [&] {
        transfer_.reset();
        failed_ = Error("answer body larger than " + std::to_string(limit) + " bytes");
        return *failed_;
    };
    if (content_length_ && *content_length_ > limit) co_return over_limit();
    std::string body;
    for (;;) {
        auto piece = co_await next_piece();
        if (!piece) co_return std::move(piece).error();
        if (!*piece) co_return Result<std::string>(boost::system::in_place_value, std::move(body));
        if ((*piece)->size() > limit - body.size()) co_return over_limit();
        body.append((*piece)->view());
    }
}

// HttpClient -----------------------------------------------------------------------------------

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) const {
    auto parsed = proxy_connect::parse_absolute_url(url);
    if (!parsed) co_return std::move(parsed).error().context("invalid request url");
    auto run = std::make_unique<Run>();
    run->easy = config_->copy();
    if (!run->easy) co_return Error("curl_easy_duphandle failed");
    run->headers = config_->headers;
    run->shared = std::make_shared<detail::TransferShared>();
    CURL* easy = run->easy.get();
    const std::string target(parsed->buffer());
    const auto proxy = proxy_connect::resolve_proxy_for_url(*parsed);
    const std::string proxy_text = proxy ? std::string(proxy->buffer()) : std::string();
    if (proxy) spdlog::debug("update request through proxy proxy={}", proxy_connect::redacted_proxy(*proxy));
    Result<void> set = ok();
    if (set) set = set_option(easy, CURLOPT_URL, target.c_str(), "url");
    if (set) set = set_option(easy, CURLOPT_PROXY, proxy_text.c_str(), "proxy");
    if (set) set = set_option(easy, CURLOPT_ERRORBUFFER, run->error_text.data(), "error buffer");
    if (set) set = set_option(easy, CURLOPT_HEADERFUNCTION, &Run::header_callback, "header function");
    if (set) set = set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(run.get()), "header data");
    if (set) set = set_option(easy, CURLOPT_WRITEFUNCTION, &Run::write_callback, "write function");
    if (set) set = set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(run.get()), "write data");
    if (!set) co_return std::move(set).error();

    auto [tx, rx] = async::make_mpsc<Event>(kQueuedPieces);
    run->tx = std::move(tx);
    auto transfer = std::make_unique<detail::Transfer>(run->shared, std::move(rx));
    // The run owns the sender: when it ends, or is dropped unrun with its pool, the reader sees the queue close.
    asio::post(*config_->pool, [run = std::move(run)]() mutable {
        run->execute();
        run.reset();
    });

    auto first = co_await transfer->next();
    if (!first) co_return Error("transfer ended before the answer");
    if (auto* end = std::get_if<Finished>(&*first)) {
        if (end->error) co_return std::move(*end->error);
        co_return Error("transfer ended before the answer");
    }
    if (auto* head = std::get_if<Head>(&*first)) {
        co_return HttpResponse(std::move(transfer), head->status, head->content_length);
    }
    co_return Error("answer body before its head");
}

Result<HttpClient> http_client(std::chrono::milliseconds total_timeout, asio::thread_pool& blocking_pool) {
    const auto failed = [](Error e) { return std::move(e).context(kInitFailed); };
    if (auto init = global_init(); !init) return failed(std::move(init).error());
    auto config = std::make_shared<detail::ClientConfig>();
    config->pool = &blocking_pool;
    config->prototype.reset(curl_easy_init());
    if (!config->prototype) return failed(Error("curl_easy_init failed"));
    curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
    if (!list) return failed(Error("out of memory"));
    config->headers = std::shared_ptr<curl_slist>(list, &curl_slist_free_all);
    const std::string roots = trust_anchors::pem_bundle();
    if (auto set = configure(config->prototype.get(), total_timeout, list, roots); !set) {
        return failed(std::move(set).error());
    }
    return HttpClient(std::move(config));
}

}  // namespace quirn::updater
