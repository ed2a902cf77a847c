// The JSON reader must never crash, also on texts of up to 1 MiB. A text it accepts holds only valid UTF-8 strings,
// and written back it reads as the same document; a text it refuses gets an error with a place in the text.
#include "quirn/base/json.hpp"
#include "quirn/base/utf8.hpp"
#include "require.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quirn::json::Kind;
using quirn::json::Value;

// Whether every number in the document can be written as JSON (an exponent past the double range gives infinity).
bool writable(const Value& v) {
    if (v.kind() == Kind::Double) return std::isfinite(v.number());
    for (const auto& item : v.items())
        if (!writable(item)) return false;
    for (const auto& m : v.members())
        if (!writable(m.value)) return false;
    return true;
}

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += v.boolean() ? "true" : "false"; return;
        case Kind::Int:
            if (v.integer() == 0) out += '-';  // `-0` stays negative
            quirn::json::write_int(out, v.integer());
            return;
        case Kind::UInt: quirn::json::write_uint(out, v.unsigned_value()); return;
        case Kind::Double: {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.number());
            std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
            out += s;
            if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
            return;
        }
        case Kind::String: quirn::json::write_string(out, v.text()); return;
        case Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < v.items().size(); ++i) {
                if (i != 0) out += ',';
                write(out, v.items()[i]);
            }
            out += ']';
            return;
        case Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < v.members().size(); ++i) {
                if (i != 0) out += ',';
                quirn::json::write_string(out, v.members()[i].key());
                out += ':';
                write(out, v.members()[i].value);
            }
            out += '}';
            return;
    }
}

// Doubles may come back a few units in the last place apart: the parser does not promise correct rounding.
bool near(double a, double b) {
    if (a == b) return true;
    if (std::signbit(a) != std::signbit(b)) return false;
    const auto ia = std::bit_cast<std::int64_t>(std::abs(a));
    const auto ib = std::bit_cast<std::int64_t>(std::abs(b));
    return (ia > ib ? ia - ib : ib - ia) <= 4;
}

bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.boolean() == b.boolean();
        case Kind::Int: return a.integer() == b.integer();
        case Kind::UInt: return a.unsigned_value() == b.unsigned_value();
        case Kind::Double: return near(a.number(), b.number());
        case Kind::String: return a.text() == b.text();
        case Kind::Array:
            if (a.items().size() != b.items().size()) return false;
            for (std::size_t i = 0; i < a.items().size(); ++i)
                if (!same(a.items()[i], b.items()[i])) return false;
            return true;
        case Kind::Object:
            if (a.members().size() != b.members().size()) return false;
            for (std::size_t i = 0; i < a.members().size(); ++i) {
                if (a.members()[i].key() != b.members()[i].key() || !same(a.members()[i].value, b.members()[i].value))
                    return false;
            }
            return true;
    }
    return false;
}

bool valid_text(const Value& v) {
    if (v.kind() == Kind::String && !quirn::utf8::is_valid(v.text())) return false;
    for (const auto& item : v.items())
        if (!valid_text(item)) return false;
    for (const auto& m : v.members())
        if (!quirn::utf8::is_valid(m.key()) || !valid_text(m.value)) return false;
    return true;
}

// " at line L column C" with L at most the text's line count and C at most the length of that line.
bool plausible_place(std::string_view message, std::string_view text) {
    const auto at = message.rfind(" at line ");
    if (at == std::string_view::npos) return false;
    unsigned long line = 0, column = 0;
    if (std::sscanf(std::string(message.substr(at)).c_str(), " at line %lu column %lu", &line, &column) != 2)
        return false;
    std::size_t start = 0;
    for (unsigned long l = 1; l < line; ++l) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return false;
        start = nl + 1;
    }
    const auto end = text.find('\n', start);
    const std::size_t length = (end == std::string_view::npos ? text.size() : end + 1) - start;
    return line >= 1 && column <= length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = quirn::json::parse(text);
    if (!doc) {
        FUZZ_REQUIRE(plausible_place(doc.error().outermost(), text));
        return 0;
    }
    FUZZ_REQUIRE(valid_text(*doc));
    FUZZ_REQUIRE(plausible_place(quirn::json::position_suffix(text, doc->offset()), text));
    if (!writable(*doc)) return 0;
    std::string once;
    write(once, *doc);
    auto again = quirn::json::parse(once);
    FUZZ_REQUIRE(again && same(*doc, *again));
    return 0;
}
