#pragma once
// The launcher's JSON: a strict reader of our own, because the messages that
// reach users and logs must carry exact error texts with line and column, and
// writers for the three output forms (compact, sorted keys, pretty).
//
// Reading a record declares its fields once:
//
//   struct InstallState {
//       std::string version;
//       std::optional<std::string> entrypoint;
//       static auto json_schema() {
//           return json::record<InstallState>("InstallState",
//               json::required("version", &InstallState::version),
//               json::optional("entrypoint", &InstallState::entrypoint));
//       }
//   };
//   auto state = json::read<InstallState>(text);      // std::expected<InstallState, json::Error>
//   std::string out = json::to_pretty(*state);
//
// Enumerations use json::enumeration, unions tagged by one key json::tagged
// (a free `json_schema(json::Tag<T>)` found by argument-dependent lookup serves
// types that cannot carry a static member, such as a std::variant).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/time.hpp"

namespace corvantis::json {

// The launcher's in-memory JSON value: object members keep their order.
using Value = nlohmann::ordered_json;

struct Error {
    std::string description;  // "missing field `channel`"
    std::size_t line = 0;     // 1-based; 0 when the input had no text position (decoded from a Value)
    std::size_t column = 0;   // bytes into the line at the error
    // The description followed by " at line L column C" when there is a position.
    std::string message() const;
};

// A JSON number as written: integers that fit stay exact.
struct Number {
    enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    // A negative whole number too large for the signed range, as written: it is read
    // as floating point, yet an unsigned reader must refuse it as the integer it is.
    std::string negative_whole;
    // "integer `5`", "floating point `1.5`": the words of type errors.
    std::string describe() const;
};

// Shortest text that reads back as the same double: "1.0", "0.25", "1e20", "-0.0".
std::string format_float(double value);

// "unknown variant `x`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

// Position in the text being read, with the first error met. Codecs drive it;
// a false answer from any of its operations means the error is recorded.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Skips space, tab, CR and LF; answers the next byte (0-255) or -1 at the end.
    int peek();
    // After the document's value: only white space may follow.
    bool finish();

    bool fail(std::string description);       // positioned at the bytes consumed so far
    bool fail_peek(std::string description);  // positioned just after the next byte
    Error take_error();

    // Typed reads; each expects the caller to have peeked the right first byte.
    bool string(std::string& out);
    bool number(Number& out);
    bool literal(std::string_view word);  // "null", "true", "false"

    // Containers. begin_* consumes the bracket (with the nesting limit);
    // next_element answers 1 when an element follows, 0 after the closing
    // bracket, -1 on error; next_key likewise reads the member's key (the colon
    // is read by colon()).
    bool begin_array();
    int next_element(bool& first);
    bool begin_object();
    int next_key(bool& first, std::string& key);
    bool colon();
    // The separator step shared by both containers.
    int next_member(bool& first, char close, const char* eof_text, const char* expected_text);

    bool skip_value() { return any(nullptr); }
    bool any(Value* out);

    // Consumes the value found and records "invalid type: <found>, expected <what>".
    bool invalid_type(std::string_view expected);

private:
    bool fail_at(std::size_t offset, std::string description);
    bool hex4(unsigned& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = 128;  // a value may nest 127 containers deep
    std::optional<Error> error_;
};

// ---- codecs -----------------------------------------------------------------

template <class T>
struct Tag {};

template <class T>
struct Codec;  // static bool read(Cursor&, T&); static Value write(const T&)

template <class T>
concept HasMemberSchema = requires { T::json_schema(); };
template <class T>
concept HasFreeSchema = requires { json_schema(Tag<T>{}); };

template <class T>
auto schema_of() {
    if constexpr (HasMemberSchema<T>) return T::json_schema();
    else return json_schema(Tag<T>{});
}

template <class T>
    requires(HasMemberSchema<T> || HasFreeSchema<T>)
struct Codec<T> {
    static bool read(Cursor& c, T& out) { return schema_of<T>().read(c, out); }
    static Value write(const T& v) { return schema_of<T>().write(v); }
};

template <>
struct Codec<std::string> {
    static bool read(Cursor& c, std::string& out);
    static Value write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
    static bool read(Cursor& c, bool& out);
    static Value write(bool v) { return v; }
};

template <>
struct Codec<double> {
    static bool read(Cursor& c, double& out);
    static Value write(double v) { return v; }
};

template <>
struct Codec<Value> {
    static bool read(Cursor& c, Value& out) { return c.any(&out); }
    static Value write(const Value& v) { return v; }
};

template <>
struct Codec<std::filesystem::path> {
    static bool read(Cursor& c, std::filesystem::path& out);
    static Value write(const std::filesystem::path& v) { return v.native(); }
};

// RFC 3339 text; written in UTC with "Z".
template <>
struct Codec<time::Instant> {
    static bool read(Cursor& c, time::Instant& out);
    static Value write(const time::Instant& v) { return time::format_rfc3339_z(v); }
};

namespace detail {
bool read_integer(Cursor& c, std::int64_t min, std::uint64_t max, const char* name, Number& out);
template <class I>
constexpr const char* integer_name() {
    constexpr const char* names[2][4] = {{"u8", "u16", "u32", "u64"}, {"i8", "i16", "i32", "i64"}};
    constexpr int width = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
    return names[std::is_signed_v<I> ? 1 : 0][width];
}
}  // namespace detail

// Integers: no fraction, no exponent, range checked ("invalid value: integer `-1`, expected u32").
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static bool read(Cursor& c, I& out) {
        Number n;
        if (!detail::read_integer(c, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                  static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
                                  detail::integer_name<I>(), n)) {
            return false;
        }
        out = n.kind == Number::Kind::unsigned_int ? static_cast<I>(n.u) : static_cast<I>(n.i);
        return true;
    }
    static Value write(I v) { return v; }
};

// null is none; anything else must be the inner type.
template <class T>
struct Codec<std::optional<T>> {
    static bool read(Cursor& c, std::optional<T>& out) {
        if (c.peek() == 'n') {
            if (!c.literal("null")) return false;
            out.reset();
            return true;
        }
        T v{};
        if (!Codec<T>::read(c, v)) return false;
        out = std::move(v);
        return true;
    }
    static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Cursor& c, std::vector<T>& out) {
        if (c.peek() != '[') return c.invalid_type("a sequence");
        if (!c.begin_array()) return false;
        out.clear();
        for (bool first = true;;) {
            const int r = c.next_element(first);
            if (r < 0) return false;
            if (r == 0) return true;
            T v{};
            if (!Codec<T>::read(c, v)) return false;
            out.push_back(std::move(v));
        }
    }
    static Value write(const std::vector<T>& v) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(Codec<T>::write(e));
        return out;
    }
};

// Objects as maps ordered by key bytes; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static bool read(Cursor& c, std::map<std::string, T>& out) {
        if (c.peek() != '{') return c.invalid_type("a map");
        if (!c.begin_object()) return false;
        out.clear();
        std::string key;
        for (bool first = true;;) {
            const int r = c.next_key(first, key);
            if (r < 0) return false;
            if (r == 0) return true;
            if (!c.colon()) return false;
            T v{};
            if (!Codec<T>::read(c, v)) return false;
            out.insert_or_assign(key, std::move(v));
        }
    }
    static Value write(const std::map<std::string, T>& v) {
        Value out = Value::object();
        for (const auto& [k, e] : v) out[k] = Codec<T>::write(e);
        return out;
    }
};

// ---- records ----------------------------------------------------------------

enum class Presence { required, defaulted, optional };

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Presence presence;
};

// Must be present (null only where the member's type accepts it).
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
    return {key, member, Presence::required};
}
// May be missing: the member keeps the value the record was built with.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, Presence::defaulted};
}
// A std::optional member: missing or null is none; written as null when none.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
    static_assert(requires(M m) { m.has_value(); }, "optional fields need a std::optional member");
    return {key, member, Presence::optional};
}

namespace detail {
template <std::size_t I = 0, class Tuple, class F>
bool with_element(const Tuple& t, std::size_t index, F&& f) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        if (index == I) return f(std::get<I>(t));
        return with_element<I + 1>(t, index, f);
    } else {
        return false;
    }
}
}  // namespace detail

template <class T, class... Fs>
struct Record {
    std::string_view name;
    std::tuple<Fs...> fields;

    bool read(Cursor& c, T& out) const {
        if (c.peek() != '{') return c.invalid_type(std::string("struct ") + std::string(name));
        return read_members(c, out, {});
    }

    // Reads the object at the cursor; `skip_key` (a union's tag, already checked)
    // is passed over like an unknown key.
    bool read_members(Cursor& c, T& out, std::string_view skip_key) const {
        if (!c.begin_object()) return false;
        const std::array<std::string_view, sizeof...(Fs)> keys = std::apply(
            [](const auto&... f) { return std::array<std::string_view, sizeof...(Fs)>{f.key...}; }, fields);
        std::array<bool, sizeof...(Fs)> seen{};
        std::string key;
        for (bool first = true;;) {
            const int r = c.next_key(first, key);
            if (r < 0) return false;
            if (r == 0) break;
            std::size_t index = keys.size();
            if (key != skip_key || skip_key.empty()) {
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    if (keys[k] == key) index = k;
                }
            }
            if (index == keys.size()) {
                if (!c.colon() || !c.skip_value()) return false;
                continue;
            }
            if (seen[index]) {
                c.peek();
                return c.fail("duplicate field `" + key + "`");
            }
            seen[index] = true;
            if (!c.colon()) return false;
            const bool ok = detail::with_element(fields, index, [&](const auto& f) {
                using M = std::remove_reference_t<decltype(out.*(f.member))>;
                return Codec<M>::read(c, out.*(f.member));
            });
            if (!ok) return false;
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const bool needed = detail::with_element(
                fields, k, [](const auto& f) { return f.presence == Presence::required; });
            if (needed && !seen[k]) return c.fail("missing field `" + std::string(keys[k]) + "`");
        }
        return true;
    }

    Value write(const T& v) const {
        Value out = Value::object();
        write_members(out, v);
        return out;
    }

    void write_members(Value& out, const T& v) const {
        std::apply(
            [&](const auto&... f) {
                ((out[std::string(f.key)] =
                      Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::write(v.*(f.member))),
                 ...);
            },
            fields);
    }
};

template <class T, class... Fs>
constexpr Record<T, Fs...> record(std::string_view name, Fs... fields) {
    return {name, std::tuple<Fs...>{fields...}};
}

// ---- enumerations -----------------------------------------------------------

template <class E, std::size_t N>
struct Enumeration {
    std::string_view name;
    std::array<std::pair<std::string_view, E>, N> names;

    bool read(Cursor& c, E& out) const {
        if (c.peek() != '"') return c.invalid_type(std::string("enum ") + std::string(name));
        std::string text;
        if (!c.string(text)) return false;
        for (const auto& [n, e] : names) {
            if (n == text) {
                out = e;
                return true;
            }
        }
        std::array<std::string_view, N> words;
        for (std::size_t k = 0; k < N; ++k) words[k] = names[k].first;
        return c.fail(unknown_variant(text, words.data(), N));
    }
    Value write(E v) const { return std::string(text(v)); }
    std::string_view text(E v) const {
        for (const auto& [n, e] : names) {
            if (e == v) return n;
        }
        return {};
    }
};

// json::enumeration<SafeModeRhi>("SafeModeRhi", {{"dx11", SafeModeRhi::dx11}, {"vulkan", SafeModeRhi::vulkan}})
template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view name, const std::pair<std::string_view, E> (&names)[N]) {
    Enumeration<E, N> out{name, {}};
    for (std::size_t k = 0; k < N; ++k) out.names[k] = names[k];
    return out;
}

// ---- unions tagged by one key -----------------------------------------------

// A std::variant of records; the variant's name sits in `tag` beside the
// alternative's fields, in any position when read and first when written.
template <class V, std::size_t N>
struct Tagged {
    static_assert(std::variant_size_v<V> == N, "one name per alternative");
    std::string_view name;
    std::string_view tag;
    std::array<std::string_view, N> names;

    bool read(Cursor& c, V& out) const {
        if (c.peek() != '{') return c.invalid_type(std::string("internally tagged enum ") + std::string(name));
        // Find the tag first on a copy of the cursor, then read the chosen
        // alternative from the object's start.
        Cursor scan = c;
        std::size_t index = N;
        if (!find_tag(scan, index)) {
            c = std::move(scan);
            return false;
        }
        return read_alternative(c, out, index, std::make_index_sequence<N>{});
    }

    Value write(const V& v) const {
        Value out = Value::object();
        out[std::string(tag)] = std::string(names[v.index()]);
        std::visit(
            [&](const auto& alt) { schema_of<std::remove_cvref_t<decltype(alt)>>().write_members(out, alt); }, v);
        return out;
    }

private:
    bool find_tag(Cursor& c, std::size_t& index) const {
        if (!c.begin_object()) return false;
        std::string key;
        for (bool first = true;;) {
            const int r = c.next_key(first, key);
            if (r < 0) return false;
            if (r == 0) break;
            if (key != tag) {
                if (!c.colon() || !c.skip_value()) return false;
                continue;
            }
            if (index != N) {
                c.peek();
                return c.fail("duplicate field `" + key + "`");
            }
            if (!c.colon()) return false;
            if (c.peek() != '"') return c.invalid_type("variant identifier");
            std::string text;
            if (!c.string(text)) return false;
            for (std::size_t k = 0; k < N; ++k) {
                if (names[k] == text) index = k;
            }
            if (index == N) return c.fail(unknown_variant(text, names.data(), N));
        }
        if (index == N) return c.fail("missing field `" + std::string(tag) + "`");
        return true;
    }

    template <std::size_t... Is>
    bool read_alternative(Cursor& c, V& out, std::size_t index, std::index_sequence<Is...>) const {
        bool ok = false;
        ((index == Is ? (ok = read_one<Is>(c, out), true) : false) || ...);
        return ok;
    }

    template <std::size_t I>
    bool read_one(Cursor& c, V& out) const {
        auto& alt = out.template emplace<I>();
        return schema_of<std::variant_alternative_t<I, V>>().read_members(c, alt, tag);
    }
};

template <class V, std::size_t N>
constexpr Tagged<V, N> tagged(std::string_view name, std::string_view tag, const std::string_view (&names)[N]) {
    Tagged<V, N> out{name, tag, {}};
    for (std::size_t k = 0; k < N; ++k) out.names[k] = names[k];
    return out;
}

// ---- documents --------------------------------------------------------------

// Exactly one JSON value, with only space, tab, CR and LF around it.
template <class T>
std::expected<T, Error> read(std::string_view text) {
    Cursor c(text);
    T out{};
    if (!Codec<T>::read(c, out) || !c.finish()) return std::unexpected(c.take_error());
    return out;
}

// Any JSON value, read strictly with the same texts.
std::expected<Value, Error> parse(std::string_view text);

// Writers. Strings are escaped minimally (`"`, `\`, control characters; "/" and
// non-ASCII as they are) with invalid UTF-8 replaced by U+FFFD; integers are exact.
std::string write_compact(const Value& v);  // no white space, members in their order
std::string write_sorted(const Value& v);   // compact, members in ascending byte order of keys
std::string write_pretty(const Value& v);   // two-space indent, no final newline

template <class T>
Value to_value(const T& v) {
    return Codec<T>::write(v);
}
template <class T>
std::string to_compact(const T& v) {
    return write_compact(to_value(v));
}
template <class T>
std::string to_pretty(const T& v) {
    return write_pretty(to_value(v));
}

// Decodes an in-memory value with the same rules and texts (no position).
template <class T>
std::expected<T, Error> from_value(const Value& v) {
    auto out = read<T>(write_compact(v));
    if (!out) return std::unexpected(Error{std::move(out.error().description), 0, 0});
    return out;
}

}  // namespace corvantis::json
