// The one strict JSON reader and the declaration-order writer of the system.
//
// Reading parses the text into an ordered document that keeps every object member in order,
// duplicates included, and keeps integers exact. Typed reading then walks the target type:
// records declared with QUIRN_RECORD (Boost.Describe), enumerations declared with
// BOOST_DESCRIBE_ENUM (written as snake_case strings), strings, booleans, integers,
// std::optional, std::vector, std::pair (a two-element array), std::map with string keys (an
// object whose later repeated key replaces the earlier one), and any type with its own Codec
// specialisation.
//
// Rules for records: unknown keys are skipped, a repeated key fails ("duplicate field `x`"),
// std::optional members read null and a missing key alike as absent, a missing key of another
// member fails ("missing field `x`") unless the record declares that member defaulted (see
// json_has_default), in which case the member keeps the value of the default-constructed record.
// null never selects a default.
//
// Writing is compact, in declaration order; absent optionals are written as null.
//
// Tagged unions (TaggedUnion below) are one object: a tag member naming the alternative, beside
// the alternative's own members.
#pragma once

#include "quirn/base/error.hpp"

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quirn::json {

// ---------------------------------------------------------------------------------------------
// Document

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

struct Member;

// One value of a document. Compact (16 bytes): the kind, where the value ends in the text it was
// read from, and either the scalar or one owned block holding a string's bytes, an array's items or
// an object's members. Copies are deep.
class Value {
public:
    Value() noexcept : unsigned_value_(0) {}
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool boolean() const { return kind_ == Kind::Bool && boolean_; }
    // Kind::Int: a negative integer, or 0 for `-0`.
    std::int64_t integer() const { return kind_ == Kind::Int ? integer_ : 0; }
    // Kind::UInt: a non-negative integer.
    std::uint64_t unsigned_value() const { return kind_ == Kind::UInt ? unsigned_value_ : 0; }
    // Kind::Double.
    double number() const { return kind_ == Kind::Double ? number_ : 0.0; }
    // Kind::String (valid UTF-8); empty for other kinds.
    std::string_view text() const;
    // Kind::Array; empty for other kinds.
    std::span<const Value> items() const;
    // Kind::Object, in document order, duplicates kept; empty for other kinds.
    std::span<const Member> members() const;
    // The byte offset just past the value's last character in the text it was read from, for error
    // positions (see position_suffix).
    std::uint32_t offset() const { return offset_; }

    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const;

private:
    friend struct ValueAccess;
    void release() noexcept;

    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    std::uint32_t offset_ = 0;
    union {
        std::int64_t integer_;
        std::uint64_t unsigned_value_;
        double number_;
        void* block_;  // String, Array, Object: a size followed by the elements, or nullptr when empty
    };
};

struct Member {
    Value name;  // the key, a string
    Value value;

    std::string_view key() const { return name.text(); }
    // Where the key ends in the text, for error positions.
    std::uint32_t key_offset() const { return name.offset(); }
};

namespace detail {
struct BlockHead {
    std::size_t size;
};
template <class T>
inline const T* block_elements(const void* block) {
    return reinterpret_cast<const T*>(static_cast<const char*>(block) + sizeof(BlockHead));
}
inline std::size_t block_size(const void* block) { return static_cast<const BlockHead*>(block)->size; }
}  // namespace detail

inline std::string_view Value::text() const {
    if (kind_ != Kind::String || block_ == nullptr) return {};
    return {detail::block_elements<char>(block_), detail::block_size(block_)};
}

inline std::span<const Value> Value::items() const {
    if (kind_ != Kind::Array || block_ == nullptr) return {};
    return {detail::block_elements<Value>(block_), detail::block_size(block_)};
}

inline std::span<const Member> Value::members() const {
    if (kind_ != Kind::Object || block_ == nullptr) return {};
    return {detail::block_elements<Member>(block_), detail::block_size(block_)};
}

// Parses exactly one JSON value; whitespace (space, tab, line feed, carriage return) may
// surround it. Nesting deeper than 128 levels fails. Each value and key takes a fixed small node
// plus its own bytes; the positions of later errors are noted while parsing.
Result<Value> parse(std::string_view text);

// " at line L column C" for a byte offset in the text (a value's or key's offset()).
std::string position_suffix(std::string_view text, std::uint32_t offset);

// ---------------------------------------------------------------------------------------------
// Reader failures

// Failures quote an offending string (an unknown variant, the string of an "invalid type" or "invalid value"
// message) up to this many characters: a longer one keeps its first kMaxQuotedChars - 1 characters and "…", so an
// error text stays short however long the value read.
inline constexpr std::size_t kMaxQuotedChars = 1024;

struct Failure {
    std::string message;
    std::uint32_t offset = 0;  // where in the text the failure is reported
};
using Fail = std::optional<Failure>;

// How a value shows up in an "invalid type" message: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected(const Value& v);
Failure invalid_type(const Value& v, std::string_view expected);
Failure invalid_value(const Value& v, std::string_view expected);
Failure missing_field(std::string_view key, std::uint32_t offset);
Failure duplicate_field(std::string_view key, std::uint32_t offset);
Failure unknown_variant(std::string_view got, const std::vector<std::string_view>& names, std::uint32_t offset);

// ---------------------------------------------------------------------------------------------
// Writer and debug-form helpers

// Appends a JSON string; invalid UTF-8 is written as U+FFFD so the output is always valid JSON.
void write_string(std::string& out, std::string_view s);
void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);
// Appends the one-line debug form of a string: quoted, with \", \\, \t, \r, \n, \0 and \u{..}
// for characters that do not print.
void debug_string(std::string& out, std::string_view s);
// "StartingTelk" -> "starting_telk".
std::string snake_case(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Per-type codecs

template <class T, class = void>
struct Codec;  // read(const Value&, T&) -> Fail; write(std::string&, const T&); debug(std::string&, const T&)

// Records mark defaulted members by overloading this for a pointer to the record.
constexpr bool json_has_default(const void*, std::string_view) { return false; }

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, bool>>> {
    static Fail read(const Value& v, bool& out) {
        if (v.kind() != Kind::Bool) return invalid_type(v, "a boolean");
        out = v.boolean();
        return {};
    }
    static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
    static void debug(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static Fail read(const Value& v, T& out) {
        using L = std::numeric_limits<T>;
        if (v.kind() == Kind::UInt) {
            if (v.unsigned_value() > static_cast<std::uint64_t>(L::max())) return invalid_value(v, integer_name<T>());
            out = static_cast<T>(v.unsigned_value());
            return {};
        }
        if (v.kind() == Kind::Int) {
            if constexpr (std::is_unsigned_v<T>) {
                return invalid_value(v, integer_name<T>());
            } else {
                if (v.integer() < static_cast<std::int64_t>(L::min())) return invalid_value(v, integer_name<T>());
                out = static_cast<T>(v.integer());
                return {};
            }
        }
        return invalid_type(v, integer_name<T>());
    }
    static void write(std::string& out, T v) {
        if constexpr (std::is_unsigned_v<T>) write_uint(out, v);
        else write_int(out, v);
    }
    static void debug(std::string& out, T v) { write(out, v); }
};

template <>
struct Codec<std::string> {
    static Fail read(const Value& v, std::string& out) {
        if (v.kind() != Kind::String) return invalid_type(v, "a string");
        out = v.text();
        return {};
    }
    static void write(std::string& out, const std::string& s) { write_string(out, s); }
    static void debug(std::string& out, const std::string& s) { debug_string(out, s); }
};

template <class T>
struct Codec<std::optional<T>> {
    static Fail read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T inner{};
        if (auto f = Codec<T>::read(v, inner)) return f;
        out = std::move(inner);
        return {};
    }
    static void write(std::string& out, const std::optional<T>& o) {
        if (o) Codec<T>::write(out, *o);
        else out += "null";
    }
    static void debug(std::string& out, const std::optional<T>& o) {
        if (!o) {
            out += "None";
            return;
        }
        out += "Some(";
        Codec<T>::debug(out, *o);
        out += ')';
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Fail read(const Value& v, std::vector<T>& out) {
        if (v.kind() != Kind::Array) return invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            T elem{};
            if (auto f = Codec<T>::read(item, elem)) return f;
            out.push_back(std::move(elem));
        }
        return {};
    }
    static void write(std::string& out, const std::vector<T>& list) {
        out += '[';
        bool first = true;
        for (const auto& e : list) {
            if (!first) out += ',';
            first = false;
            Codec<T>::write(out, e);
        }
        out += ']';
    }
    static void debug(std::string& out, const std::vector<T>& list) {
        out += '[';
        bool first = true;
        for (const auto& e : list) {
            if (!first) out += ", ";
            first = false;
            Codec<T>::debug(out, e);
        }
        out += ']';
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static Fail read(const Value& v, std::pair<A, B>& out) {
        if (v.kind() != Kind::Array) return invalid_type(v, "a tuple of size 2");
        if (v.items().size() != 2)
            return Failure{"invalid length " + std::to_string(v.items().size()) + ", expected a tuple of size 2", v.offset()};
        if (auto f = Codec<A>::read(v.items()[0], out.first)) return f;
        return Codec<B>::read(v.items()[1], out.second);
    }
    static void write(std::string& out, const std::pair<A, B>& p) {
        out += '[';
        Codec<A>::write(out, p.first);
        out += ',';
        Codec<B>::write(out, p.second);
        out += ']';
    }
    static void debug(std::string& out, const std::pair<A, B>& p) {
        out += '(';
        Codec<A>::debug(out, p.first);
        out += ", ";
        Codec<B>::debug(out, p.second);
        out += ')';
    }
};

// Maps with string keys: JSON objects. Unlike a record's members, a key given again replaces the value read
// before it (every value is still read, so a later bad value fails). Written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Fail read(const Value& v, std::map<std::string, T>& out) {
        if (v.kind() != Kind::Object) return invalid_type(v, "a map");
        out.clear();
        for (const auto& m : v.members()) {
            T elem{};
            if (auto f = Codec<T>::read(m.value, elem)) return f;
            out.insert_or_assign(std::string(m.key()), std::move(elem));
        }
        return {};
    }
    static void write(std::string& out, const std::map<std::string, T>& map) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : map) {
            if (!first) out += ',';
            first = false;
            write_string(out, key);
            out += ':';
            Codec<T>::write(out, value);
        }
        out += '}';
    }
    static void debug(std::string& out, const std::map<std::string, T>& map) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : map) {
            if (!first) out += ", ";
            first = false;
            debug_string(out, key);
            out += ": ";
            Codec<T>::debug(out, value);
        }
        out += '}';
    }
};

// Enumerations: JSON strings in snake_case of the enumerator names; debug form is the name.
template <DescribedEnum E>
struct EnumNames {
    static const auto& get() {
        static const auto table = [] {
            using D = boost::describe::describe_enumerators<E>;
            std::vector<std::pair<E, std::string>> t;
            boost::mp11::mp_for_each<D>([&](auto d) { t.emplace_back(d.value, snake_case(d.name)); });
            return t;
        }();
        return table;
    }
};

template <class T>
struct RecordName {
    static std::string_view get() { return record_name(static_cast<const T*>(nullptr)); }
};

template <class E>
struct Codec<E, std::enable_if_t<DescribedEnum<E>>> {
    static Fail read(const Value& v, E& out) {
        const auto& table = EnumNames<E>::get();
        if (v.kind() != Kind::String) return invalid_type(v, std::string("enum ") + std::string(RecordName<E>::get()));
        for (const auto& [value, name] : table) {
            if (name == v.text()) {
                out = value;
                return {};
            }
        }
        std::vector<std::string_view> names;
        for (const auto& entry : table) names.push_back(entry.second);
        return unknown_variant(v.text(), names, v.offset());
    }
    static void write(std::string& out, E e) {
        for (const auto& [value, name] : EnumNames<E>::get()) {
            if (value == e) {
                out += '"';
                out += name;
                out += '"';
                return;
            }
        }
        out += "null";
    }
    static void debug(std::string& out, E e) {
        const char* name = boost::describe::enum_to_string(e, nullptr);
        out += name ? name : "?";
    }
};

// Records: JSON objects in declaration order.
template <Record T>
struct Codec<T> {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    static constexpr std::size_t N = boost::mp11::mp_size<Members>::value;

    // Reads the members of `obj` (already known to be an object) into `out`.
    static Fail read_members(const Value& obj, T& out) {
        std::array<bool, N> seen{};
        for (const auto& m : obj.members()) {
            Fail failure;
            bool matched = false;
            std::size_t index = 0;
            boost::mp11::mp_for_each<Members>([&](auto d) {
                const std::size_t i = index++;
                if (matched || m.key() != d.name) return;
                matched = true;
                if (seen[i]) {
                    failure = duplicate_field(d.name, m.key_offset());
                    return;
                }
                seen[i] = true;
                using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
                failure = Codec<F>::read(m.value, out.*d.pointer);
            });
            if (failure) return failure;
        }
        Fail failure;
        std::size_t index = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            const std::size_t i = index++;
            if (failure || seen[i]) return;
            using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
            if constexpr (is_optional<F>::value) {
                (out.*d.pointer).reset();
            } else if (!json_has_default(static_cast<const T*>(nullptr), d.name)) {
                failure = missing_field(d.name, obj.offset());
            }
        });
        return failure;
    }

    static Fail read(const Value& v, T& out) {
        if (v.kind() != Kind::Object) return invalid_type(v, std::string("struct ") + std::string(RecordName<T>::get()));
        return read_members(v, out);
    }

    // Appends `,"key":value` for every member (no braces), for records written flat inside another.
    static void write_members(std::string& out, const T& r, bool leading_comma) {
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (leading_comma) out += ',';
            leading_comma = true;
            out += '"';
            out += d.name;
            out += "\":";
            using F = std::remove_cvref_t<decltype(r.*d.pointer)>;
            Codec<F>::write(out, r.*d.pointer);
        });
    }

    static void write(std::string& out, const T& r) {
        out += '{';
        write_members(out, r, false);
        out += '}';
    }

    static void debug(std::string& out, const T& r) {
        out += RecordName<T>::get();
        if constexpr (N == 0) return;
        out += " { ";
        bool first = true;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (!first) out += ", ";
            first = false;
            out += d.name;
            out += ": ";
            using F = std::remove_cvref_t<decltype(r.*d.pointer)>;
            Codec<F>::debug(out, r.*d.pointer);
        });
        out += " }";
    }

private:
    template <class U>
    struct is_optional : std::false_type {};
    template <class U>
    struct is_optional<std::optional<U>> : std::true_type {};
};

// ---------------------------------------------------------------------------------------------
// Tagged unions

// A value that is one of several records, written as one JSON object: first the tag member naming
// the alternative held, then that alternative's own members flat beside it. When read, the tag may
// stand anywhere in the object, once; the alternative's members are read from the same object, to
// which the tag is an unknown key. Declared by deriving:
//
//   struct Shape : json::TaggedUnion<Circle, Square> {
//       using TaggedUnion::TaggedUnion;
//       static constexpr std::string_view kTag = "type";          // the tag member
//       static constexpr std::string_view kName = "Shape";        // "expected internally tagged enum Shape"
//       static const std::vector<std::string_view>& tag_values();  // one per alternative, in order
//   };
//
// Every alternative's Codec has read_members, write_members and debug, as a record's has; another
// type gets a Codec of its own with these three. The codec's functions are not inline: the union's
// source file instantiates them once (template struct json::Codec<Shape>;) and its header says so
// (extern template struct Codec<Shape>;).
template <class... Alts>
struct TaggedUnion {
    using Variant = std::variant<Alts...>;
    using TaggedUnionBase = TaggedUnion;
    static constexpr std::size_t kVariants = sizeof...(Alts);
    template <class T>
    static constexpr bool is_alternative = (std::is_same_v<T, Alts> || ...);

    Variant value;

    TaggedUnion() = default;
    template <class T>
        requires(is_alternative<std::remove_cvref_t<T>>)
    TaggedUnion(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }

    friend bool operator==(const TaggedUnion&, const TaggedUnion&) = default;
};

template <class T>
concept TaggedUnionType = requires { typename T::TaggedUnionBase; } && std::is_base_of_v<typename T::TaggedUnionBase, T>;

// Through enable_if rather than a constraint: GCC 12 mismatches out-of-class members of a constrained partial
// specialization that shares its arguments with another one (the records').
template <class U>
struct Codec<U, std::enable_if_t<TaggedUnionType<U>>> {
    static Fail read(const Value& v, U& out);
    static void write(std::string& out, const U& u);
    static void debug(std::string& out, const U& u);
};

namespace detail {

template <class Variant, std::size_t I = 0>
void emplace_alternative(Variant& v, std::size_t index) {
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index == I) {
            v.template emplace<I>();
            return;
        }
        emplace_alternative<Variant, I + 1>(v, index);
    }
}

}  // namespace detail

template <class U>
Fail Codec<U, std::enable_if_t<TaggedUnionType<U>>>::read(const Value& v, U& out) {
    if (v.kind() != Kind::Object) return invalid_type(v, "internally tagged enum " + std::string(U::kName));
    const std::vector<std::string_view>& names = U::tag_values();
    const Member* tag = nullptr;
    std::size_t index = 0;
    for (const auto& m : v.members()) {
        if (m.key() != U::kTag) continue;
        if (tag) return duplicate_field(U::kTag, m.key_offset());
        tag = &m;
        if (m.value.kind() != Kind::String) return invalid_type(m.value, "variant identifier");
        index = 0;
        while (index < names.size() && names[index] != m.value.text()) ++index;
        if (index == names.size()) return unknown_variant(m.value.text(), names, m.value.offset());
    }
    if (!tag) return missing_field(U::kTag, v.offset());
    detail::emplace_alternative(out.value, index);
    return std::visit(
        [&](auto& alternative) -> Fail {
            return Codec<std::remove_cvref_t<decltype(alternative)>>::read_members(v, alternative);
        },
        out.value);
}

template <class U>
void Codec<U, std::enable_if_t<TaggedUnionType<U>>>::write(std::string& out, const U& u) {
    out += "{\"";
    out += U::kTag;
    out += "\":\"";
    out += U::tag_values()[u.value.index()];
    out += '"';
    std::visit(
        [&](const auto& alternative) {
            Codec<std::remove_cvref_t<decltype(alternative)>>::write_members(out, alternative, true);
        },
        u.value);
    out += '}';
}

template <class U>
void Codec<U, std::enable_if_t<TaggedUnionType<U>>>::debug(std::string& out, const U& u) {
    std::visit(
        [&](const auto& alternative) { Codec<std::remove_cvref_t<decltype(alternative)>>::debug(out, alternative); },
        u.value);
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one complete JSON text as a T.
template <class T>
Result<T> read(std::string_view text) {
    auto root = parse(text);
    if (!root) return std::move(root).error();
    T out{};
    if (auto f = Codec<T>::read(*root, out)) return Error(f->message + position_suffix(text, f->offset));
    return Result<T>(boost::system::in_place_value, std::move(out));
}

// Reads an already parsed value as a T; `text` is the document it came from (for positions).
template <class T>
Result<T> read_value(const Value& v, std::string_view text) {
    T out{};
    if (auto f = Codec<T>::read(v, out)) return Error(f->message + position_suffix(text, f->offset));
    return Result<T>(boost::system::in_place_value, std::move(out));
}

template <class T>
void write_to(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}

template <class T>
std::string write(const T& v) {
    std::string out;
    out.reserve(128);
    Codec<T>::write(out, v);
    return out;
}

template <class T>
std::string debug(const T& v) {
    std::string out;
    Codec<T>::debug(out, v);
    return out;
}

}  // namespace quirn::json

// Declares a record's members for the JSON reader, writer and debug form. Use at namespace
// scope, right after the struct: QUIRN_RECORD(ChatMessage, (id, sender_role, ...))
#define QUIRN_RECORD(T, Members)                                                  \
    BOOST_DESCRIBE_STRUCT(T, (), Members)                                         \
    [[maybe_unused]] inline constexpr std::string_view record_name(const T*) { return #T; }

// Declares an enumeration: QUIRN_ENUM(QualityPreset, Sharp, Balanced, LowBandwidth)
#define QUIRN_ENUM(E, ...)                                                        \
    BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)                                           \
    [[maybe_unused]] inline constexpr std::string_view record_name(const E*) { return #E; }

// Marks every member of a record as defaulted when its key is missing.
#define QUIRN_ALL_DEFAULTED(T) \
    [[maybe_unused]] constexpr bool json_has_default(const T*, std::string_view) { return true; }
