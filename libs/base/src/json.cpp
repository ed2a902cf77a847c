#include "quirn/base/json.hpp"

#include "quirn/base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>

namespace quirn::json {

namespace bj = boost::json;

const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

namespace {

constexpr std::size_t kMaxDepth = 128;

bj::parse_options parse_opts() {
    bj::parse_options o;
    o.max_depth = kMaxDepth;
    return o;
}

// Builds the ordered document. Every completed value and key is one numbered event; the
// position finder below replays the same numbering to turn an event into a place in the text.
struct Builder {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    std::vector<Value> stack;  // open containers
    std::vector<std::string> keys;  // pending key per open object
    std::vector<std::uint32_t> key_events;
    Value root;
    std::string buf;
    std::uint32_t events = 0;
    bool has_root = false;

    void put(Value v) {
        v.event = events++;
        if (stack.empty()) {
            root = std::move(v);
            has_root = true;
            return;
        }
        Value& top = stack.back();
        if (top.kind == Kind::Array) {
            top.items.push_back(std::move(v));
        } else {
            top.members.push_back(Member{std::move(keys.back()), key_events.back(), std::move(v)});
        }
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        Value v;
        v.kind = Kind::Object;
        stack.push_back(std::move(v));
        keys.emplace_back();
        key_events.push_back(0);
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        Value v = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        key_events.pop_back();
        put(std::move(v));
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        Value v;
        v.kind = Kind::Array;
        stack.push_back(std::move(v));
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        Value v = std::move(stack.back());
        stack.pop_back();
        put(std::move(v));
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        buf.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        buf.append(s.data(), s.size());
        keys.back() = std::move(buf);
        buf.clear();
        key_events.back() = events++;
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        buf.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        buf.append(s.data(), s.size());
        Value v;
        v.kind = Kind::String;
        v.text = std::move(buf);
        buf.clear();
        put(std::move(v));
        return true;
    }
    // Whether the number being read began with a minus sign: `-0` arrives as the integer 0 and
    // must still count as negative for unsigned targets.
    bool number_started = false;
    bool number_negative = false;

    void note_number_text(bj::string_view s) {
        if (number_started || s.empty()) return;
        number_started = true;
        number_negative = s.front() == '-';
    }
    bool take_number_negative(bj::string_view s) {
        note_number_text(s);
        const bool negative = number_negative;
        number_started = false;
        number_negative = false;
        return negative;
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        note_number_text(s);
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        Value v;
        if (take_number_negative(s)) {
            v.kind = Kind::Int;
            v.integer = i;
        } else {
            v.kind = Kind::UInt;
            v.unsigned_ = static_cast<std::uint64_t>(i);
        }
        put(std::move(v));
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
        take_number_negative(s);
        Value v;
        v.kind = Kind::UInt;
        v.unsigned_ = u;
        put(std::move(v));
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        take_number_negative(s);
        Value v;
        v.kind = Kind::Double;
        v.number = d;
        put(std::move(v));
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        Value v;
        v.kind = Kind::Bool;
        v.boolean = b;
        put(std::move(v));
        return true;
    }
    bool on_null(bj::error_code&) {
        put(Value{});
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Counts the same events as Builder and notes how many bytes had been fed when event `target`
// completed. Fed one byte at a time, so the count is exact; used only on the error path.
struct Locator {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    std::uint32_t target = 0;
    std::uint32_t events = 0;
    std::size_t fed = 0;
    bool at_end = false;  // the final call: no byte follows
    std::optional<std::size_t> found;

    bool hit() {
        if (events++ == target && !found) found = fed;
        return true;
    }
    // A number is known to be complete only when the byte after it arrives; place it at its
    // last digit.
    bool hit_number() {
        if (events++ == target && !found) found = at_end ? fed : fed - 1;
        return true;
    }
    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return true; }
    bool on_object_end(std::size_t, bj::error_code&) { return hit(); }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t, bj::error_code&) { return hit(); }
    bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_key(bj::string_view, std::size_t, bj::error_code&) { return hit(); }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return hit(); }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return hit_number(); }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return hit_number(); }
    bool on_double(double, bj::string_view, bj::error_code&) { return hit_number(); }
    bool on_bool(bool, bj::error_code&) { return hit(); }
    bool on_null(bj::error_code&) { return hit(); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

std::string at(std::string_view text, std::size_t consumed) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = consumed > line_start ? consumed - line_start : 0;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Feeds `text` byte by byte and returns how many bytes were fed when the parser failed.
std::size_t syntax_error_offset(std::string_view text) {
    bj::basic_parser<Locator> p(parse_opts());
    p.handler().target = std::numeric_limits<std::uint32_t>::max();
    bj::error_code ec;
    for (std::size_t i = 0; i < text.size(); ++i) {
        p.handler().fed = i + 1;
        p.write_some(true, text.data() + i, 1, ec);
        if (ec) return i + 1;
        if (p.done()) return i + 1;
    }
    return text.size();
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string syntax_message(const bj::error_code& ec) {
    if (ec == bj::error::incomplete) return "EOF while parsing a value";
    return ec.message();
}

void append_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out += s;
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

Result<Value> parse(std::string_view text) {
    bj::basic_parser<Builder> p(parse_opts());
    bj::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        return Error(syntax_message(ec) + at(text, syntax_error_offset(text)));
    }
    for (std::size_t i = n; i < text.size(); ++i) {
        if (!is_json_space(text[i])) return Error("trailing characters" + at(text, i + 1));
    }
    if (!p.handler().has_root) return Error("EOF while parsing a value" + at(text, text.size()));
    return std::move(p.handler().root);
}

std::string position_suffix(std::string_view text, std::uint32_t event) {
    bj::basic_parser<Locator> p(parse_opts());
    p.handler().target = event;
    bj::error_code ec;
    for (std::size_t i = 0; i < text.size() && !p.handler().found; ++i) {
        p.handler().fed = i + 1;
        p.write_some(true, text.data() + i, 1, ec);
        if (ec || p.done()) break;
    }
    if (!p.handler().found && !ec) {
        // A number at the very end completes only when the input is known to end.
        p.handler().fed = text.size();
        p.handler().at_end = true;
        p.write_some(false, nullptr, 0, ec);
    }
    return at(text, p.handler().found.value_or(text.size()));
}

std::string unexpected(const Value& v) {
    std::string out;
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::Int:
            out = "integer `";
            if (v.integer == 0) out += '-';  // `-0`
            write_int(out, v.integer);
            return out + "`";
        case Kind::UInt:
            out = "integer `";
            write_uint(out, v.unsigned_);
            return out + "`";
        case Kind::Double:
            out = "floating point `";
            append_double(out, v.number);
            return out + "`";
        case Kind::String:
            out = "string ";
            debug_string(out, v.text);
            return out;
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Failure invalid_type(const Value& v, std::string_view expected) {
    return Failure{"invalid type: " + unexpected(v) + ", expected " + std::string(expected), v.event};
}

Failure invalid_value(const Value& v, std::string_view expected) {
    return Failure{"invalid value: " + unexpected(v) + ", expected " + std::string(expected), v.event};
}

Failure missing_field(std::string_view key, std::uint32_t event) {
    return Failure{"missing field `" + std::string(key) + "`", event};
}

Failure duplicate_field(std::string_view key, std::uint32_t event) {
    return Failure{"duplicate field `" + std::string(key) + "`", event};
}

Failure unknown_variant(std::string_view got, const std::vector<std::string_view>& names, std::uint32_t event) {
    std::string msg = "unknown variant `" + std::string(got) + "`, expected one of ";
    bool first = true;
    for (auto n : names) {
        if (!first) msg += ", ";
        first = false;
        msg += '`';
        msg += n;
        msg += '`';
    }
    return Failure{std::move(msg), event};
}

void write_string(std::string& out, std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    // Text is made valid where it enters; this keeps the output valid JSON even if some did not.
    std::string repaired;
    std::string_view s = raw;
    if (!utf8::is_valid(raw)) {
        repaired = utf8::make_valid(raw);
        s = repaired;
    }
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes that need no escaping
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void write_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
        return false;
    return true;
}
}  // namespace

void debug_string(std::string& out, std::string_view raw) {
    const std::string s = utf8::make_valid(raw);
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t cp = utf8::next(s, pos);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (printable(cp)) {
            utf8::append(out, cp);
            continue;
        }
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned digit = (cp >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        out += '}';
    }
    out += '"';
}

std::string snake_case(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            if (i != 0) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quirn::json
