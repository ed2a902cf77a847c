/*
 * Parses JSON text into a compact Value tree through boost::json's event parser and records, for
 * every value, the text offset where it ends. It also formats values, strings, numbers and error
 * messages back to text. Builder handles each parser event: finished values go onto a stack, and a
 * container, when it closes, moves its trailing stack entries into one heap block of exactly that
 * count. Value owns that block (a header count followed by chars, Values or Members), deep-copies
 * it on copy and frees it in release().
 */
#include "quirn/base/json.hpp"

#include "quirn/base/text.hpp"
#include "quirn/base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <cmath>

namespace quirn::json {

namespace bj = boost::json;

// Builds values for the reader: the blocks behind strings, arrays and objects.
struct ValueAccess {
    // One allocation holds a BlockHead with the element count, followed by the elements;
    // elements<T>() steps past the head.
    static void* allocate(std::size_t elements, std::size_t element_size) {
        void* block = ::operator new(sizeof(detail::BlockHead) + elements * element_size);
        static_cast<detail::BlockHead*>(block)->size = elements;
        return block;
    }
    template <class T>
    static T* elements(void* block) {
        return reinterpret_cast<T*>(static_cast<char*>(block) + sizeof(detail::BlockHead));
    }

    // The offset is where the value ends in the source text, and error messages later turn it into
    // a position.
    static Value scalar(Kind kind, std::uint32_t offset) {
        Value v;
        v.kind_ = kind;
        v.offset_ = offset;
        return v;
    }
    static Value boolean(bool b, std::uint32_t offset) {
        Value v = scalar(Kind::Bool, offset);
        v.boolean_ = b;
        return v;
    }
    static Value integer(std::int64_t i, std::uint32_t offset) {
        Value v = scalar(Kind::Int, offset);
        v.integer_ = i;
        return v;
    }
    static Value unsigned_value(std::uint64_t u, std::uint32_t offset) {
        Value v = scalar(Kind::UInt, offset);
        v.unsigned_value_ = u;
        return v;
    }
    static Value number(double d, std::uint32_t offset) {
        Value v = scalar(Kind::Double, offset);
        v.number_ = d;
        return v;
    }
    static Value string(std::string_view s, std::uint32_t offset) {
        Value v = scalar(Kind::String, offset);
        // An empty string keeps a null block, so nothing is allocated for it.
        if (!s.empty()) {
            v.block_ = allocate(s.size(), 1);
            std::memcpy(elements<char>(v.block_), s.data(), s.size());
        }
        return v;
    }
    // An array of the last `count` values of `stack`, or an object of the last `count` keys and values.
    // They are taken from the back, one at a time.
    static Value container(Kind kind, std::deque<Value>& stack, std::size_t count, std::uint32_t offset) {
        // E.g. an object {"a":1,"b":2} leaves the four entries "a", 1, "b", 2 on the stack; a
        // count of 4 gives a block of 2 Members.
        Value v = scalar(kind, offset);
        if (count == 0) return v;
        if (kind == Kind::Array) {
            v.block_ = allocate(count, sizeof(Value));
            Value* out = elements<Value>(v.block_);
            // Fills from the last slot down, so that popping from the back keeps the source order.
            for (std::size_t i = count; i-- > 0;) {
                new (out + i) Value(std::move(stack.back()));
                stack.pop_back();
            }
        } else {
            v.block_ = allocate(count / 2, sizeof(Member));
            Member* out = elements<Member>(v.block_);
            for (std::size_t i = count / 2; i-- > 0;) {
                Value value = std::move(stack.back());
                stack.pop_back();
                // The key sits just below its value on the stack.
                new (out + i) Member{std::move(stack.back()), std::move(value)};
                stack.pop_back();
            }
        }
        return v;
    }
};

// Kinds ordered before String own no block. For a string, array or object this allocates a fresh
// block of the same count and copy-constructs each element, which copies nested values
// recursively.
Value::Value(const Value& other) : kind_(other.kind_), boolean_(other.boolean_), offset_(other.offset_) {
    unsigned_value_ = other.unsigned_value_;
    if (kind_ < Kind::String || other.block_ == nullptr) return;
    const std::size_t n = detail::block_size(other.block_);
    switch (kind_) {
        case Kind::String:
            block_ = ValueAccess::allocate(n, 1);
            std::memcpy(ValueAccess::elements<char>(block_), detail::block_elements<char>(other.block_), n);
            break;
        case Kind::Array: {
            block_ = ValueAccess::allocate(n, sizeof(Value));
            Value* out = ValueAccess::elements<Value>(block_);
            const Value* in = detail::block_elements<Value>(other.block_);
            for (std::size_t i = 0; i < n; ++i) new (out + i) Value(in[i]);
            break;
        }
        default: {
            block_ = ValueAccess::allocate(n, sizeof(Member));
            Member* out = ValueAccess::elements<Member>(block_);
            const Member* in = detail::block_elements<Member>(other.block_);
            for (std::size_t i = 0; i < n; ++i) new (out + i) Member(in[i]);
            break;
        }
    }
}

// The source is left Null with a zero payload, so its destructor frees nothing.
Value::Value(Value&& other) noexcept : kind_(other.kind_), boolean_(other.boolean_), offset_(other.offset_) {
    unsigned_value_ = other.unsigned_value_;
    other.kind_ = Kind::Null;
    other.unsigned_value_ = 0;
}

Value& Value::operator=(const Value& other) {
    // Copies into a temporary first, then moves it in, so a throw during the copy leaves this
    // value unchanged.
    if (this != &other) *this = Value(other);
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    Value taken(std::move(other));  // `other` may be a part of this value
    release();
    kind_ = taken.kind_;
    boolean_ = taken.boolean_;
    offset_ = taken.offset_;
    unsigned_value_ = taken.unsigned_value_;
    taken.kind_ = Kind::Null;
    taken.unsigned_value_ = 0;
    return *this;
}

Value::~Value() { release(); }

// Runs each element's destructor in place before the block is freed, then leaves this value Null;
// scalars and empty strings or containers have nothing to free.
void Value::release() noexcept {
    if (kind_ < Kind::String || block_ == nullptr) return;
    const std::size_t n = detail::block_size(block_);
    if (kind_ == Kind::Array) {
        Value* items = ValueAccess::elements<Value>(block_);
        for (std::size_t i = 0; i < n; ++i) items[i].~Value();
    } else if (kind_ == Kind::Object) {
        Member* members = ValueAccess::elements<Member>(block_);
        for (std::size_t i = 0; i < n; ++i) members[i].~Member();
    }
    ::operator delete(block_);
    kind_ = Kind::Null;
    unsigned_value_ = 0;
}

// Scans the members in document order, so with duplicate keys the first match wins; a null result
// means the key is absent.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members())
        if (m.key() == key) return &m.value;
    return nullptr;
}

static_assert(sizeof(Value) == 16, "a document costs 16 bytes per value");

namespace {

// Nesting deeper than this is reported as an error by the parser itself.
constexpr std::size_t kMaxDepth = 128;

bj::parse_options parse_opts() {
    bj::parse_options o;
    o.max_depth = kMaxDepth;
    return o;
}

// Builds the ordered document. Finished values wait on one stack until their container ends; then
// they move into the container's block of exactly their number. Keys wait there too, as strings
// before their values.
//
// Every value and key also notes where it ends in the text: a cursor follows the parser through
// the text (which the parser has already checked up to each event), skipping separators and the
// token that the event reports.
struct Builder {
    // Limits the parser checks against; at the maximum of size_t they allow any size that memory
    // allows.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    std::string_view text;
    std::size_t cursor = 0;

    // Keys and values of every open container share this one stack, innermost container on top.
    std::deque<Value> stack;           // finished values (and keys) of the open containers
    // One entry per open container, pushed on its begin event and popped by close().
    std::vector<std::size_t> opened;   // where each open container's values start on the stack
    Value root;
    std::string buf;  // a string that arrives in parts
    // Stays false when the text holds no value at all, which parse() reports.
    bool has_root = false;

    std::uint32_t here() const {
        // Offsets are 32-bit; past that range they saturate at the maximum.
        return static_cast<std::uint32_t>(std::min<std::size_t>(cursor, std::numeric_limits<std::uint32_t>::max()));
    }
    void skip_separators() {
        while (cursor < text.size()) {
            const char c = text[cursor];
            // Commas and colons are skipped along with whitespace, since the event for the next
            // token arrives after them.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') return;
            ++cursor;
        }
    }
    // Skips the separators before a token of known length (1 for a bracket, 4 for true or null, 5
    // for false) and returns the offset just past it.
    std::uint32_t after_token(std::size_t length) {
        skip_separators();
        cursor = std::min(cursor + length, text.size());
        return here();
    }
    // Walks the quoted string and steps two bytes on a backslash, so an escaped quote does not end
    // it; the result is the offset just past the closing quote.
    std::uint32_t after_string() {
        skip_separators();
        ++cursor;  // opening quote
        while (cursor < text.size()) {
            const char c = text[cursor];
            if (c == '"') {
                ++cursor;
                break;
            }
            cursor += c == '\\' ? 2 : 1;
        }
        cursor = std::min(cursor, text.size());
        return here();
    }
    // Consumes the characters a JSON number may contain; the parser has already checked them.
    std::uint32_t after_number() {
        skip_separators();
        while (cursor < text.size()) {
            const char c = text[cursor];
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
            ++cursor;
        }
        return here();
    }

    void put(Value v) {
        // A value outside any container becomes the root.
        if (opened.empty()) {
            root = std::move(v);
            has_root = true;
            return;
        }
        stack.push_back(std::move(v));
    }
    bool close(Kind kind) {
        const std::uint32_t end = after_token(1);
        const std::size_t first = opened.back();
        opened.pop_back();
        // Everything pushed since the container opened belongs to it: opened at stack size 3 with
        // size 7 now, the container takes 4 entries.
        put(ValueAccess::container(kind, stack, stack.size() - first, end));
        return true;
    }
    Value take_string(bj::string_view s, std::uint32_t end) {
        // A string that arrived in parts was gathered in buf, and the final chunk completes it; a
        // string in one piece is used directly.
        if (buf.empty()) return ValueAccess::string(std::string_view(s.data(), s.size()), end);
        buf.append(s.data(), s.size());
        Value v = ValueAccess::string(buf, end);
        buf.clear();
        return v;
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) {
        after_token(1);
        opened.push_back(stack.size());
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) { return close(Kind::Object); }
    bool on_array_begin(bj::error_code&) {
        after_token(1);
        opened.push_back(stack.size());
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) { return close(Kind::Array); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        buf.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        // Keys skip put(), because a key only ever appears inside an object.
        stack.push_back(take_string(s, after_string()));
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        buf.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        put(take_string(s, after_string()));
        return true;
    }
    // Whether the number being read began with a minus sign: `-0` arrives as the integer 0 and
    // must still count as negative for unsigned targets.
    bool number_started = false;
    bool number_negative = false;

    void note_number_text(bj::string_view s) {
        // Only the first text chunk of a number shows its sign, so later chunks are ignored until
        // the number is taken.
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
        const std::uint32_t end = after_number();
        // Non-negative integers are stored as UInt, so Int holds only numbers written with a
        // minus, and "-0" comes out as Int 0.
        if (take_number_negative(s)) put(ValueAccess::integer(i, end));
        else put(ValueAccess::unsigned_value(static_cast<std::uint64_t>(i), end));
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
        // Reached for integers above the int64 range; the sign state is cleared all the same,
        // ready for the next number.
        take_number_negative(s);
        put(ValueAccess::unsigned_value(u, after_number()));
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        take_number_negative(s);
        put(ValueAccess::number(d, after_number()));
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        put(ValueAccess::boolean(b, after_token(b ? 4 : 5)));
        return true;
    }
    bool on_null(bj::error_code&) {
        put(ValueAccess::scalar(Kind::Null, after_token(4)));
        return true;
    }
    // Comments add no values and move no cursor.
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

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string syntax_message(const bj::error_code& ec) {
    // Input cut short gets a fixed message; all other errors use the library's message.
    if (ec == bj::error::incomplete) return "EOF while parsing a value";
    return ec.message();
}

void append_double(std::string& out, double d) {
    // Non-finite numbers print as NaN, inf or -inf. A finite double prints its shortest round-trip
    // form, with ".0" added when there is no point or exponent, so 3.0 prints "3.0".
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
    p.handler().text = text;
    bj::error_code ec;
    // The whole text goes to the parser in one call with more=false, so an unfinished document
    // fails as incomplete instead of waiting for more input.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        // The parser stops at the byte that cannot continue the text; the place reported is just
        // past it. An input cut short ends at its last byte.
        const std::size_t place = ec == bj::error::incomplete ? text.size() : std::min(n + 1, text.size());
        return Error(syntax_message(ec) + at(text, place));
    }
    // Only JSON whitespace may follow the root, and the position reported is one past the first
    // other byte.
    for (std::size_t i = n; i < text.size(); ++i) {
        if (!is_json_space(text[i])) return Error("trailing characters" + at(text, i + 1));
    }
    // Empty or all-whitespace text yields no root.
    if (!p.handler().has_root) return Error("EOF while parsing a value" + at(text, text.size()));
    return std::move(p.handler().root);
}

std::string position_suffix(std::string_view text, std::uint32_t offset) { return at(text, offset); }

// Describes a value for type and value errors; a string is quoted through debug_string after being
// cut to kMaxQuotedChars characters.
std::string unexpected(const Value& v) {
    std::string out;
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (v.boolean() ? "true" : "false") + "`";
        // An Int holding 0 can only come from "-0", since every other non-negative integer is
        // stored as UInt.
        case Kind::Int:
            out = "integer `";
            if (v.integer() == 0) out += '-';  // `-0`
            write_int(out, v.integer());
            return out + "`";
        case Kind::UInt:
            out = "integer `";
            write_uint(out, v.unsigned_value());
            return out + "`";
        case Kind::Double:
            out = "floating point `";
            append_double(out, v.number());
            return out + "`";
        case Kind::String:
            out = "string ";
            debug_string(out, text::truncate_chars(v.text(), kMaxQuotedChars));
            return out;
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Failure invalid_type(const Value& v, std::string_view expected) {
    // The failure carries the value's end offset, which position_suffix turns into a line and
    // column.
    return Failure{"invalid type: " + unexpected(v) + ", expected " + std::string(expected), v.offset()};
}

Failure invalid_value(const Value& v, std::string_view expected) {
    return Failure{"invalid value: " + unexpected(v) + ", expected " + std::string(expected), v.offset()};
}

Failure missing_field(std::string_view key, std::uint32_t offset) {
    return Failure{"missing field `" + std::string(key) + "`", offset};
}

Failure duplicate_field(std::string_view key, std::uint32_t offset) {
    return Failure{"duplicate field `" + std::string(key) + "`", offset};
}

Failure unknown_variant(std::string_view got, const std::vector<std::string_view>& names, std::uint32_t offset) {
    // E.g. got "x" with the names a and b gives "unknown variant `x`, expected one of `a`, `b`".
    std::string msg = "unknown variant `" + text::truncate_chars(got, kMaxQuotedChars) + "`, expected one of ";
    bool first = true;
    for (auto n : names) {
        if (!first) msg += ", ";
        first = false;
        msg += '`';
        msg += n;
        msg += '`';
    }
    return Failure{std::move(msg), offset};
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
        // Flushes the pending run of plain bytes before the escape is written.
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
    // 24 bytes hold any 64-bit value along with its sign.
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
// Rejects C0 and C1 control characters and invisible formatting characters such as the soft
// hyphen, zero-width characters, bidirectional controls and the byte order mark.
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
        return false;
    return true;
}
}  // namespace

void debug_string(std::string& out, std::string_view raw) {
    // Repairs invalid UTF-8 first and then quotes the text code point by code point, so every
    // output character is valid.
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
            // Scans six hex digits from the top and skips leading zeros, but always keeps the last
            // digit.
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        out += '}';
    }
    out += '"';
}

// Lowercases ASCII capitals and puts '_' before each one except at the start: "MaxRetries" gives
// "max_retries" and "HTTPCode" gives "h_t_t_p_code".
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
