// The supporter's request heads become the engine's requests, and the engine's answer headers go back to the relay,
// only through the header rules: whatever the heads hold, nothing crashes, every header that passes is a token with
// a safe value in lower case and in its original order, hop-by-hop and the reserved headers never pass, and the
// request target is safe.
//
// Input: strings as FuzzedDataProvider reads them ("\" ends a string, "\\" is a backslash): method, path and query,
// the engine password, then header names and values in turn.
#include "quirn/proto/helpers.hpp"
#include "quirn/tunnel/detail/stream_forward.hpp"
#include "require.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quirn::proto::HeaderList;
namespace tunnel = quirn::tunnel;
namespace rules = quirn::tunnel::detail;  // the forwarders' header rules

bool lower_case(std::string_view s) { return s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool safe_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (const char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A content-length value that passed: decimal digits between blanks and tabs.
std::uint64_t announced(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    FUZZ_REQUIRE(first != std::string_view::npos);
    const std::string_view digits = value.substr(first, last - first + 1);
    FUZZ_REQUIRE(digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string_view::npos);
    std::uint64_t n = 0;
    for (const char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

// Every pair of `out` is a pair of `in` (name compared in lower case) and they keep their order.
bool ordered_subset(const HeaderList& out, const HeaderList& in) {
    std::size_t at = 0;
    for (const auto& [name, value] : out) {
        while (at < in.size() && !(lower(in[at].first) == name && in[at].second == value)) ++at;
        if (at == in.size()) return false;
        ++at;
    }
    return true;
}

void check_request(const quirn::proto::HttpRequestHead& head, const tunnel::LocalTarget::Endpoint& target) {
    auto request = rules::engine_request(head, target);
    if (!request) {
        const std::string message = request.error().outermost();
        FUZZ_REQUIRE(message == "invalid http method" || message == "build local http request");
        return;
    }
    FUZZ_REQUIRE(request->head.method == head.method && rules::is_http_token(request->head.method));
    FUZZ_REQUIRE(safe_target(request->head.target));
    const HeaderList& headers = request->head.headers;
    const std::size_t fixed = target.password ? 2 : 1;
    FUZZ_REQUIRE(headers.size() >= fixed);
    FUZZ_REQUIRE(headers[0].first == "host" && headers[0].second == "127.0.0.1:" + std::to_string(target.port));
    if (target.password) FUZZ_REQUIRE(headers[1] == HeaderList::value_type("authorization", "Bearer " + *target.password));
    const HeaderList passed(headers.begin() + static_cast<std::ptrdiff_t>(fixed), headers.end());
    for (const auto& [name, value] : passed) {
        FUZZ_REQUIRE(rules::is_http_token(name) && lower_case(name) && rules::is_safe_header_value(value));
        FUZZ_REQUIRE(!quirn::proto::is_hop_by_hop_header(name));
        FUZZ_REQUIRE(name != "host" && name != "authorization" && name != "origin");
        if (name == "content-length") FUZZ_REQUIRE(request->length && announced(value) == *request->length);
    }
    FUZZ_REQUIRE(ordered_subset(passed, head.headers));
}

void check_ws_request(const quirn::proto::WsOpenHead& head, const tunnel::LocalTarget::Endpoint& target) {
    auto request = rules::engine_ws_request(head, target);
    if (!request) {
        const std::string message = request.error().outermost();
        FUZZ_REQUIRE(message == "build local ws request" || message == "failed to parse header value");
        return;
    }
    FUZZ_REQUIRE(safe_target(request->target));
    FUZZ_REQUIRE(request->host == "127.0.0.1:" + std::to_string(target.port));
    FUZZ_REQUIRE(request->subprotocols == head.subprotocols);
    for (const auto& p : request->subprotocols) FUZZ_REQUIRE(rules::is_safe_header_value(p));
    FUZZ_REQUIRE(request->headers.size() == (target.password ? 1u : 0u));
    for (const auto& [name, value] : request->headers) FUZZ_REQUIRE(rules::is_safe_header_value(value));
}

void check_response(const HeaderList& engine) {
    const HeaderList out = rules::relay_response_headers(engine);
    FUZZ_REQUIRE(out.size() <= engine.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& [name, value] = out[i];
        FUZZ_REQUIRE(lower_case(name) && !quirn::proto::is_hop_by_hop_header(name) && rules::is_safe_header_value(value));
        // Grouped by name: a name that ended does not come back.
        if (i > 0 && out[i - 1].first != name) {
            for (std::size_t j = 0; j + 1 < i; ++j) FUZZ_REQUIRE(out[j].first != name);
        }
    }
    // Within one name the values keep their order.
    for (const auto& [name, value] : out) {
        HeaderList mine;
        HeaderList theirs;
        for (const auto& h : out)
            if (h.first == name) mine.push_back(h);
        for (const auto& h : engine)
            if (lower(h.first) == name) theirs.push_back(h);
        FUZZ_REQUIRE(ordered_subset(mine, theirs));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    quirn::proto::HttpRequestHead head;
    head.method = in.ConsumeRandomLengthString();
    head.path_and_query = in.ConsumeRandomLengthString();
    const std::string password = in.ConsumeRandomLengthString();
    while (in.remaining_bytes() > 0) {
        std::string name = in.ConsumeRandomLengthString();
        std::string value = in.ConsumeRandomLengthString();
        head.headers.emplace_back(std::move(name), std::move(value));
    }
    const tunnel::LocalTarget::Endpoint with_password{4567, password};
    const tunnel::LocalTarget::Endpoint without_password{4567, std::nullopt};
    check_request(head, with_password);
    check_request(head, without_password);

    quirn::proto::WsOpenHead ws{head.path_and_query, {}};
    for (const auto& [name, value] : head.headers) ws.subprotocols.push_back(value);
    check_ws_request(ws, with_password);
    check_ws_request(ws, without_password);

    check_response(head.headers);
    return 0;
}
