// The body of the stand-in engine's /echo answer: what it saw of a request. The stand-in writes it; tests that send
// requests through the tunnel read it back.
#pragma once

#include "quirn/base/json.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Namespace telk_standin, outside quirn: the stand-in engine is a program of its own, not part of the product.
namespace telk_standin {

struct EchoHeader {
    std::string name;
    std::string value;
};
QUIRN_RECORD(EchoHeader, (name, value))

struct EchoRecord {
    std::string method;
    std::string target;
    std::vector<EchoHeader> headers;  // as received, in order; the authorization value redacted
    std::string body;
    std::uint64_t body_len = 0;
    std::string body_sha256;

    // The values of the headers whose name, in lower case, is `name`, in order.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& h : headers) {
            std::string lowered = h.name;
            for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lowered == name) out.push_back(h.value);
        }
        return out;
    }
};
QUIRN_RECORD(EchoRecord, (method, target, headers, body, body_len, body_sha256))

}  // namespace telk_standin
