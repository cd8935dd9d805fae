/*
 * A JSON reader and writer. A `Cursor` walks a text view by byte offset and keeps only the first
 * error, with its line and column. `any` parses into a `Value`, or only checks the text when given
 * no target. The `Codec` readers and `read_integer` read typed fields through the same cursor
 * steps. The writers serialize a `Value` compact, compact with sorted keys, or pretty, and
 * `format_float` gives every double a form that reads back as floating point.
 */
#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/error_text.hpp"
#include "support/utf8.hpp"

namespace corvantis::json {

// Line zero marks an error without a position, such as the one `take_error` returns when none was
// recorded.
std::string Error::message() const {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string format_float(double value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e_pos; ++k) {
        if (sci[k] != '.') digits += sci[k];
    }
    int exp10 = 0;
    // `from_chars` does not accept a leading '+', so the exponent's '+' is skipped and its '-'
    // kept.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - length;
    // A whole value with at most 16 integer digits is padded with zeros and gets ".0", so it reads
    // back as floating point rather than as an integer.
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Names a number for error texts, the float through `format_float`, so -0.0 shows as "floating
// point `-0.0`".
std::string Number::describe() const {
    switch (kind) {
        case Kind::unsigned_int: return "integer `" + std::to_string(u) + "`";
        case Kind::signed_int: return "integer `" + std::to_string(i) + "`";
        case Kind::floating: break;
    }
    return "floating point `" + format_float(f) + "`";
}

// With three names this gives "unknown variant `x`, expected one of `a`, `b`, `c`"; with one or
// two it gives the shorter forms above the loop.
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `" + std::string(found) + "`, ";
    if (count == 0) return out + "there are no variants";
    out += "expected ";
    if (count == 1) return out + "`" + std::string(names[0]) + "`";
    if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (std::size_t k = 0; k < count; ++k) {
        if (k) out += ", ";
        out += "`" + std::string(names[k]) + "`";
    }
    return out;
}

// ---- cursor -----------------------------------------------------------------

namespace {
// Takes an int so that `peek`'s -1 for end of text is never a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The caller passes only scalar values: `string` rejects lone surrogates and combines pairs, so cp
// stays at or below 0x10FFFF and the four-byte branch is enough.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
}  // namespace

// Moves past JSON whitespace and returns the next byte as unsigned, or -1 at end of text, without
// consuming that byte.
int Cursor::peek() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// After a whole value only whitespace may remain; anything else is reported at its position.
bool Cursor::finish() {
    if (peek() >= 0) return fail_peek("trailing characters");
    return true;
}

bool Cursor::fail_at(std::size_t offset, std::string description) {
    if (error_) return false;
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t last_nl = before.rfind('\n');
    const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) line += text_[k] == '\n';
    error_ = Error{std::move(description), line, offset - line_start};
    return false;
}

// Reports at the current offset, usually just after the offending byte was consumed.
bool Cursor::fail(std::string description) { return fail_at(pos_, std::move(description)); }

// Reports at the byte `peek` just found, one past its offset, so the column points at it.
bool Cursor::fail_peek(std::string description) { return fail_at(pos_ + 1, std::move(description)); }

// Moves the recorded error out, so it can be taken only once.
Error Cursor::take_error() {
    if (!error_) return Error{"internal error: no error recorded", 0, 0};
    return std::move(*error_);
}

// The caller has already peeked a byte equal to word[0]; only the remaining letters are checked,
// one by one.
bool Cursor::literal(std::string_view word) {
    ++pos_;  // the first letter was peeked
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (text_[pos_++] != word[k]) return fail("expected ident");
    }
    return true;
}

// Reads exactly four hex digits into `out`; on a bad digit it moves past all four before failing.
bool Cursor::hex4(unsigned& out) {
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return fail("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = text_[pos_ + static_cast<std::size_t>(k)];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else {
            pos_ += 4;
            return fail("invalid escape");
        }
        out = out * 16 + d;
    }
    pos_ += 4;
    return true;
}

// Copies each run of plain bytes in one append, stopping at a quote, a backslash or a control
// byte. UTF-8 validity is checked once, on the whole decoded result, and reported after the
// closing quote.
bool Cursor::string(std::string& out) {
    out.clear();
    ++pos_;  // opening quote
    for (;;) {
        std::size_t run = pos_;
        while (run < text_.size()) {
            const auto b = static_cast<unsigned char>(text_[run]);
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        const auto b = static_cast<unsigned char>(text_[pos_++]);
        if (b == '"') break;
        // Raw bytes below 0x20 are never allowed inside a string; they must be escaped.
        if (b < 0x20) return fail(kControl);
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        switch (text_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned unit;
                if (!hex4(unit)) return false;
                char32_t cp = unit;
                // A trailing surrogate that does not follow a leading one is rejected.
                if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneSurrogate);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A leading surrogate must be followed at once by the escape of its trailing half.
                    for (const char want : {'\\', 'u'}) {
                        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
                        if (text_[pos_++] != want) return fail("unexpected end of hex escape");
                    }
                    unsigned low;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneSurrogate);
                    cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape");
        }
    }
    if (!utf8::valid(out)) return fail("invalid unicode code point");
    return true;
}

// The caller has peeked '-' or a digit. Follows the JSON grammar: an optional '-', a single 0 or
// digits without a leading zero, then an optional fraction and exponent. A literal with neither
// fraction nor exponent becomes unsigned when non-negative and within 64 bits, signed when in
// -2^63..-1, and floating point otherwise, "-0" included.
bool Cursor::number(Number& out) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero followed by more digits, as in "01", is rejected at the second digit.
        if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek("invalid number");
    } else if (is_digit(text_[pos_])) {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
        // A '-' not followed by a digit.
        ++pos_;
        return fail("invalid number");
    }
    const std::size_t int_end = pos_;
    bool floating = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return fail_peek("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        floating = true;
    }
    const std::size_t mantissa_end = pos_;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return fail_peek("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        floating = true;
    }
    const std::string_view lit = text_.substr(start, pos_ - start);
    if (!floating) {
        std::uint64_t magnitude = 0;
        // Parses the digits after any '-'; more than 64 bits gives an error code and the literal
        // falls through to the double parse.
        const auto [p, ec] = std::from_chars(lit.data() + (negative ? 1 : 0), lit.data() + lit.size(), magnitude);
        (void)p;
        if (ec == std::errc{}) {
            if (!negative) {
                out = Number{Number::Kind::unsigned_int, magnitude, 0, 0};
                return true;
            }
            // "-0" and values below the signed range become floating point.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                // 2^63 is allowed because -2^63 is the lowest int64; the unsigned subtraction
                // wraps and the cast gives exactly that value.
                out = Number{Number::Kind::signed_int, 0, static_cast<std::int64_t>(0 - magnitude), 0};
                return true;
            }
        }
    }
    double f = 0;
    // Parses the whole literal, sign included, as a double.
    const auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), f);
    (void)p;
    // `from_chars` reports both overflow and underflow as out of range, so the decimal order
    // decides. "1e400" has order 1 and exponent 400, which overflows and fails; "1e-400" sums to
    // -399, an underflow that becomes a zero of the literal's sign.
    if (ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal order of the value.
        const std::size_t digits_start = start + (negative ? 1 : 0);
        long long order = 0;
        bool found = false;
        // Order is the count of integer digits from the first nonzero one, so "123" gives 3.
        for (std::size_t k = digits_start; k < int_end; ++k) {
            if (text_[k] != '0') {
                order = static_cast<long long>(int_end - k);
                found = true;
                break;
            }
        }
        if (!found) {
            // With no nonzero integer digit, order comes from the first nonzero fraction digit:
            // "0.00012" gives -3.
            for (std::size_t k = int_end + 1; k < mantissa_end; ++k) {
                if (text_[k] != '0') {
                    order = -static_cast<long long>(k - int_end - 1);
                    break;
                }
            }
        }
        long long exp = 0;
        if (mantissa_end < pos_) {
            std::size_t k = mantissa_end + 1;
            const bool exp_negative = text_[k] == '-';
            if (text_[k] == '+' || text_[k] == '-') ++k;
            // Stops adding digits once exp reaches 100000, so a long exponent cannot overflow
            // `long long`; such a value is far outside a double's range either way.
            for (; k < pos_ && exp < 100000; ++k) exp = exp * 10 + (text_[k] - '0');
            if (exp_negative) exp = -exp;
        }
        if (order + exp > 0) return fail("number out of range");
        f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{}) {
        return fail("invalid number");
    }
    out = Number{Number::Kind::floating, 0, 0, f};
    // A negative whole literal below the int64 range keeps its text, so `read_integer` can report
    // it as an integer for unsigned targets.
    if (!floating && negative && lit != "-0") out.negative_whole = std::string(lit);
    return true;
}

// `depth_left_` counts the nesting still allowed; each opening bracket takes one, `next_member`
// gives it back at the close, and reaching zero fails.
bool Cursor::begin_array() {
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++pos_;
    return true;
}

bool Cursor::begin_object() {
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++pos_;
    return true;
}

// Returns 0 after consuming the closing bracket, 1 when a member follows, and -1 on error. The
// first member needs no comma and each later one needs one: "[1 2]" fails with "expected `,` or
// `]`" at the '2'.
int Cursor::next_member(bool& first, char close, const char* eof_text, const char* expected_text) {
    int c = peek();
    if (c == close) {
        ++pos_;
        ++depth_left_;
        return 0;
    }
    if (c == ',' && !first) {
        ++pos_;
    } else if (c < 0) {
        fail_peek(eof_text);
        return -1;
    } else if (first) {
        first = false;
    } else {
        fail_peek(expected_text);
        return -1;
    }
    return 1;
}

// After a comma, a ']' means a trailing comma, as in "[1,]", and end of text means a value is
// missing.
int Cursor::next_element(bool& first) {
    if (int r = next_member(first, ']', "EOF while parsing a list", "expected `,` or `]`"); r <= 0) return r;
    const int c = peek();
    if (c == ']') {
        fail_peek("trailing comma");
        return -1;
    }
    if (c < 0) {
        fail_peek("EOF while parsing a value");
        return -1;
    }
    return 1;
}

// Reads the next key into `key`; an empty object is handled by `next_member` finding '}'.
int Cursor::next_key(bool& first, std::string& key) {
    if (int r = next_member(first, '}', "EOF while parsing an object", "expected `,` or `}`"); r <= 0) return r;
    const int c = peek();
    if (c == '"') return string(key) ? 1 : -1;
    if (c == '}') fail_peek("trailing comma");
    else if (c < 0) fail_peek("EOF while parsing a value");
    else fail_peek("key must be a string");
    return -1;
}

bool Cursor::colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c < 0) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

// Parses one value. With a null `out` it only checks and skips the text, and nested values are
// skipped the same way. Recursion depth is bounded by `begin_array` and `begin_object`.
bool Cursor::any(Value* out) {
    const int c = peek();
    switch (c) {
        case 'n':
            if (!literal("null")) return false;
            if (out) *out = nullptr;
            return true;
        case 't':
        case 'f': {
            const bool v = c == 't';
            if (!literal(v ? "true" : "false")) return false;
            if (out) *out = v;
            return true;
        }
        case '"': {
            std::string s;
            if (!string(s)) return false;
            if (out) *out = std::move(s);
            return true;
        }
        case '[': {
            if (!begin_array()) return false;
            if (out) *out = Value::array();
            for (bool first = true;;) {
                const int r = next_element(first);
                if (r < 0) return false;
                if (r == 0) return true;
                Value item;
                if (!any(out ? &item : nullptr)) return false;
                if (out) out->push_back(std::move(item));
            }
        }
        case '{': {
            if (!begin_object()) return false;
            if (out) *out = Value::object();
            std::string key;
            for (bool first = true;;) {
                const int r = next_key(first, key);
                if (r < 0) return false;
                if (r == 0) return true;
                if (!colon()) return false;
                Value item;
                if (!any(out ? &item : nullptr)) return false;
                // Each member is stored by assignment through `operator[]` under the key just
                // read.
                if (out) (*out)[key] = std::move(item);
            }
        }
        case -1: return fail_peek("EOF while parsing a value");
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!number(n)) return false;
                if (out) {
                    switch (n.kind) {
                        case Number::Kind::unsigned_int: *out = n.u; break;
                        case Number::Kind::signed_int: *out = n.i; break;
                        case Number::Kind::floating: *out = n.f; break;
                    }
                }
                return true;
            }
            return fail_peek("expected value");
    }
}

// Consumes a scalar only to name it in the message, so the error falls just after it; arrays and
// maps are named without being consumed. A malformed scalar reports its own error instead, and the
// call always returns false.
bool Cursor::invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case 'n':
            if (!literal("null")) return false;
            found = "null";
            break;
        case 't':
        case 'f':
            if (!literal(c == 't' ? "true" : "false")) return false;
            found = c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '"': {
            std::string s;
            if (!string(s)) return false;
            found = "string " + debug_quote(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        case -1: return fail_peek("EOF while parsing a value");
        default: {
            if (c != '-' && !is_digit(c)) return fail_peek("expected value");
            Number n;
            if (!number(n)) return false;
            found = n.describe();
        }
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- codecs -----------------------------------------------------------------

bool Codec<std::string>::read(Cursor& c, std::string& out) {
    // Accepts only a JSON string; any other value is named in an "invalid type" error.
    if (c.peek() != '"') return c.invalid_type("a string");
    return c.string(out);
}

// `out` is set from the first letter before `literal` checks the rest, so it may be written even
// when the read fails.
bool Codec<bool>::read(Cursor& c, bool& out) {
    const int ch = c.peek();
    if (ch != 't' && ch != 'f') return c.invalid_type("a boolean");
    out = ch == 't';
    return c.literal(out ? "true" : "false");
}

// Accepts any JSON number; integers are converted to double, so an unsigned value above 2^53 may
// be rounded.
bool Codec<double>::read(Cursor& c, double& out) {
    const int ch = c.peek();
    if (ch != '-' && !is_digit(ch)) return c.invalid_type("f64");
    Number n;
    if (!c.number(n)) return false;
    switch (n.kind) {
        case Number::Kind::unsigned_int: out = static_cast<double>(n.u); break;
        case Number::Kind::signed_int: out = static_cast<double>(n.i); break;
        case Number::Kind::floating: out = n.f; break;
    }
    return true;
}

bool Codec<std::filesystem::path>::read(Cursor& c, std::filesystem::path& out) {
    std::string s;
    if (!Codec<std::string>::read(c, s)) return false;
    out = std::move(s);
    return true;
}

// Reads a string, then parses it; a string that is not an RFC 3339 time is reported just after its
// closing quote.
bool Codec<time::Instant>::read(Cursor& c, time::Instant& out) {
    std::string s;
    if (!Codec<std::string>::read(c, s)) return false;
    const auto t = time::parse_rfc3339(s);
    if (!t) return c.fail("invalid value: string " + debug_quote(s) + ", expected an RFC 3339 date and time");
    out = *t;
    return true;
}

// `min` and `max` give the target type's range and `name` its label in messages. Reading "300"
// with max 255 fails with "invalid value: integer `300`". A negative value below the int64 range
// fails as an invalid integer value when `min` is non-negative. Any other floating literal, such
// as "1.0", is an invalid type.
bool detail::read_integer(Cursor& c, std::int64_t min, std::uint64_t max, const char* name, Number& out) {
    const int ch = c.peek();
    if (ch != '-' && !is_digit(ch)) return c.invalid_type(name);
    if (!c.number(out)) return false;
    const std::string expected = std::string(", expected ") + name;
    switch (out.kind) {
        case Number::Kind::floating:
            if (min >= 0 && !out.negative_whole.empty()) {
                return c.fail("invalid value: integer `" + out.negative_whole + "`" + expected);
            }
            return c.fail("invalid type: " + out.describe() + expected);
        case Number::Kind::unsigned_int:
            if (out.u > max) return c.fail("invalid value: " + out.describe() + expected);
            return true;
        case Number::Kind::signed_int:
            if (out.i < min) return c.fail("invalid value: " + out.describe() + expected);
            return true;
    }
    return true;
}

// Parses a whole document into a `Value` through `read<Value>`.
std::expected<Value, Error> parse(std::string_view text) { return read<Value>(text); }

// ---- writers ----------------------------------------------------------------

namespace {

void write_string(std::string& out, const std::string& raw) {
    const std::string fixed = utf8::valid(raw) ? std::string() : utf8::sanitize(raw);
    const std::string& s = fixed.empty() ? raw : fixed;
    out += '"';
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", b);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

struct Writer {
    // A negative indent writes no newlines or indentation; zero or more writes a newline per
    // member, indented by level times indent.
    int indent;  // negative: compact
    bool sorted;
    std::string out;

    // Called only when indent is not negative, so the space count is never derived from a negative
    // product.
    void newline(int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level * indent), ' ');
    }

    // Null, discarded and binary values all write null, as do non-finite floats, which JSON cannot
    // express.
    void value(const Value& v, int level) {
        switch (v.type()) {
            case Value::value_t::null:
            case Value::value_t::discarded:
            case Value::value_t::binary: out += "null"; break;
            case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
            case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
            case Value::value_t::number_float: {
                const double d = v.get<double>();
                out += std::isfinite(d) ? format_float(d) : "null";
                break;
            }
            case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
            case Value::value_t::array: {
                // Empty containers stay on one line even in pretty output.
                if (v.empty()) {
                    out += "[]";
                    break;
                }
                out += '[';
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out += ',';
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    value(item, level + 1);
                }
                if (indent >= 0) newline(level);
                out += ']';
                break;
            }
            case Value::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    break;
                }
                // Members are gathered as pointers so sorting copies no values; `stable_sort`
                // orders keys by byte comparison.
                std::vector<std::pair<const std::string*, const Value*>> members;
                for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
                if (sorted) {
                    std::stable_sort(members.begin(), members.end(),
                                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
                }
                out += '{';
                bool first = true;
                for (const auto& [key, item] : members) {
                    if (!first) out += ',';
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    write_string(out, *key);
                    out += indent >= 0 ? ": " : ":";
                    value(*item, level + 1);
                }
                if (indent >= 0) newline(level);
                out += '}';
                break;
            }
        }
    }
};

// Writes the value from nesting level zero and returns the built text.
std::string write(const Value& v, int indent, bool sorted) {
    Writer w{indent, sorted, {}};
    w.value(v, 0);
    return std::move(w.out);
}

}  // namespace

// No whitespace, members in stored order.
std::string write_compact(const Value& v) { return write(v, -1, false); }
// No whitespace, object keys sorted at every level.
std::string write_sorted(const Value& v) { return write(v, -1, true); }
// Two-space indent, members in stored order.
std::string write_pretty(const Value& v) { return write(v, 2, false); }

}  // namespace corvantis::json
