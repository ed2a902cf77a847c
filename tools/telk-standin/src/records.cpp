// JSON bodies of the stand-in's answers.
#include "records.hpp"

#include "quirn/base/json.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/telk_standin/echo_record.hpp"

#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

namespace telk_standin {

struct InfoRecord {
    std::uint64_t instance = 0;
    std::uint64_t pid = 0;
    bool view_only = false;
    std::uint64_t display = 0;
    std::string quality;
    bool audio = false;
    std::string title;
    std::string file_transfers;
    std::vector<std::string> args;
};
QUIRN_RECORD(InfoRecord, (instance, pid, view_only, display, quality, audio, title, file_transfers, args))

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 gives 32 bytes, turned into 64 lowercase hex characters; the 3-byte buffer holds two
    // digits plus the terminating NUL.
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string info_json(const Settings& s) {
    InfoRecord r;
    r.instance = s.instance;
    r.pid = static_cast<std::uint64_t>(::getpid());
    r.view_only = s.read_only;
    r.display = s.display;
    r.quality = quality_name(s);
    r.audio = s.audio;
    // Titles and arguments come from the command line and may be any bytes, so they are made valid
    // UTF-8 before being written as JSON strings.
    r.title = quirn::utf8::make_valid(s.title);
    r.file_transfers = quirn::utf8::make_valid(s.file_transfers);
    for (const auto& a : s.args) r.args.push_back(quirn::utf8::make_valid(a));
    return quirn::json::write(r);
}

std::string echo_json(const EchoRequest& req) {
    EchoRecord r;
    r.method = quirn::utf8::make_valid(req.method);
    r.target = quirn::utf8::make_valid(req.target);
    for (const auto& [name, value] : req.headers) {
        // The bearer password is the caller's own; it still never leaves the engine in a body.
        bool secret = name.size() == 13 && strncasecmp(name.c_str(), "authorization", 13) == 0;
        r.headers.push_back({quirn::utf8::make_valid(name), secret ? "[redacted]" : quirn::utf8::make_valid(value)});
    }
    r.body = quirn::utf8::make_valid(req.body);
    // Length and digest are taken from the raw body, so they describe the bytes received even when
    // make_valid altered the echoed text.
    r.body_len = req.body.size();
    r.body_sha256 = sha256_hex(req.body);
    return quirn::json::write(r);
}

}  // namespace telk_standin
