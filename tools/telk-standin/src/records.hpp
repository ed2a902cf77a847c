// JSON bodies of the stand-in's answers (kept apart from the HTTP machinery).
#pragma once

#include "standin.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telk_standin {

struct EchoRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// {"instance","pid","view_only","display","quality","audio","title","file_transfers","args"}
std::string info_json(const Settings& s);
// {"method","target","headers":[{"name","value"}],"body","body_len","body_sha256"}; authorization redacted.
std::string echo_json(const EchoRequest& req);
std::string sha256_hex(std::string_view data);

}  // namespace telk_standin
