/*
 * Checks the JSON reader at two levels. json::parse turns text into a json::Value, or into an
 * error whose message ends with a line and column. json::read<T> maps text straight onto types
 * that describe themselves through json_schema, which is either a static member or a free overload
 * found through json::Tag. The fixtures cover records with required, optional and defaulted
 * fields, a string enumeration, and a variant chosen by a tag field. Every expectation compares
 * exact message text, so any change in wording, reported position or which error wins shows up
 * here.
 */
#include <gtest/gtest.h>

#include "support/json.hpp"

using namespace corvantis;

namespace fixture {

enum class Rhi { dx11, vulkan };
// The pairs are matched by name, so a string not in the list fails with an "unknown variant" error
// that names both accepted strings, and a non-string fails as an invalid type for enum Rhi.
constexpr auto json_schema(json::Tag<Rhi>) {
    return json::enumeration<Rhi>("Rhi", {{"dx11", Rhi::dx11}, {"vulkan", Rhi::vulkan}});
}

// Both fields are required; keys the schema does not name, such as "extra" in
// RecordFieldsByPresence, are skipped rather than refused.
struct Chunk {
    std::string hash;
    std::uint64_t size = 0;
    static auto json_schema() {
        return json::record<Chunk>("Chunk", json::required("hash", &Chunk::hash), json::required("size", &Chunk::size));
    }
};

// Covers each field kind. A required key must be present. A defaulted key that is absent leaves
// the member initializer in place, so count stays 7 and sku stays empty. An optional key gives
// nullopt when it is absent or null.
struct Doc {
    std::string version;
    std::string sku;
    std::optional<std::string> entry;
    std::uint32_t count = 7;
    std::vector<Chunk> chunks;
    std::map<std::string, std::string> args;
    std::optional<Rhi> rhi;
    time::Instant at{};
    static auto json_schema() {
        return json::record<Doc>("Doc", json::required("version", &Doc::version), json::defaulted("sku", &Doc::sku),
                                 json::optional("entry", &Doc::entry), json::defaulted("count", &Doc::count),
                                 json::required("chunks", &Doc::chunks), json::defaulted("args", &Doc::args),
                                 json::optional("rhi", &Doc::rhi), json::defaulted("at", &Doc::at));
    }
};

struct Hello {
    std::uint32_t protocol = 0;
    std::string token;
    std::optional<std::string> game_version;
    static auto json_schema() {
        return json::record<Hello>("Hello", json::required("protocol", &Hello::protocol),
                                   json::required("token", &Hello::token),
                                   json::optional("game_version", &Hello::game_version));
    }
};
struct Pong {
    std::uint64_t seq = 0;
    static auto json_schema() { return json::record<Pong>("Pong", json::required("seq", &Pong::seq)); }
};
// A record with no fields, so any keys sent next to the tag are parsed and dropped; the "seq"
// string in TaggedUnions shows this.
struct StartupComplete {
    static auto json_schema() { return json::record<StartupComplete>("StartupComplete"); }
};
using Message = std::variant<Hello, Pong, StartupComplete>;
// Tag names pair with the variant alternatives by position: "hello" gives index 0 and
// "startup_complete" gives index 2, as TaggedUnions checks. The "type" key may appear anywhere in
// the object.
inline auto json_schema(json::Tag<Message>) {
    return json::tagged<Message>("Message", "type", {"hello", "pong", "startup_complete"});
}

}  // namespace fixture

using fixture::Doc;
using fixture::Message;

namespace {
// Turns success into the marker "<ok>", so one table can mix accepted inputs and exact error
// texts. The message keeps its " at line ... column ..." suffix.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::read<T>(text);
    return r ? std::string("<ok>") : r.error().message();
}
}  // namespace

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
    struct Case { std::string text; std::string message; };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\u12G4\"", "invalid escape at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"[1.", "EOF while parsing a value at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[\n  nul", "EOF while parsing a value at line 2 column 5"},
    };
    // ASSERT_FALSE stops the test before error() is read from a result that parsed.
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

// An object keeps the first position of a repeated key but the value of its last occurrence, so
// "b" is written first with 18446744073709551615. Whole numbers within the 64-bit ranges stay
// exact integers. "-0" and 18446744073709551616, one past the unsigned maximum, become doubles,
// and doubles are written with a fraction or exponent. Escaped text is written back as raw bytes.
TEST(JsonReader, ValuesKeepOrderExactIntegersAndLastDuplicate) {
    auto v = json::parse(" {\"b\":1,\"a\":[true,null,\"\\u00e9\\ud83d\\ude00\"],\"b\":18446744073709551615,"
                         "\"n\":-9223372036854775808,\"z\":-0,\"big\":18446744073709551616,\"f\":1.5e3}\r\n");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(json::write_compact(*v),
              "{\"b\":18446744073709551615,\"a\":[true,null,\"\xC3\xA9\xF0\x9F\x98\x80\"],"
              "\"n\":-9223372036854775808,\"z\":-0.0,\"big\":1.8446744073709552e19,\"f\":1500.0}");
    EXPECT_TRUE((*v)["b"].is_number_unsigned());
}

// The limit is 128 open containers. 127 brackets parse, and the 128th bracket is reported at its
// own column, 128.
TEST(JsonReader, NestingStopsAt128Levels) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(json::parse(ok).has_value());
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(json::parse(deep).error().message(), "recursion limit exceeded at line 1 column 128");
    // Records count toward the same limit.
    std::string nested = "{\"version\":\"1\",\"chunks\":[],\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    // The prefix before the brackets is 31 characters long, so the 127th bracket sits at column
    // 158. Together with the enclosing object it opens the 128th level. The ignored field "x" is
    // still parsed, so it still counts.
    EXPECT_EQ(error_of<Doc>(nested), "recursion limit exceeded at line 1 column 158");
}

TEST(JsonReader, RecordFieldsByPresence) {
    // Exercises skipping: the unknown "zzz" with nested content is skipped, as is "extra" inside a
    // chunk.
    auto full = json::read<Doc>(
        "{\"zzz\":{\"deep\":[1,{}]},\"version\":\"1.2\",\"sku\":\"moon\",\"entry\":\"bin/game\",\"count\":3,"
        "\"chunks\":[{\"hash\":\"ab\",\"size\":18446744073709551615,\"extra\":null}],"
        "\"args\":{\"b\":\"x\",\"a\":\"1\",\"a\":\"2\"},\"rhi\":\"vulkan\",\"at\":\"2025-03-01T11:30:00.5+02:00\"}");
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(full->sku, "moon");
    EXPECT_EQ(full->entry, "bin/game");
    EXPECT_EQ(full->count, 3u);
    ASSERT_EQ(full->chunks.size(), 1u);
    EXPECT_EQ(full->chunks[0].size, UINT64_MAX);
    // The duplicate "a" in args keeps its last value, "2"; std::map compares by sorted key, so the
    // order the keys were read in does not matter.
    EXPECT_EQ(full->args, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
    EXPECT_EQ(full->rhi, fixture::Rhi::vulkan);
    // The +02:00 offset is folded into UTC: 11:30 at +02:00 becomes 09:30Z, and the .5 fraction is
    // printed as .500.
    EXPECT_EQ(time::format_rfc3339_z(full->at), "2025-03-01T09:30:00.500Z");

    // Explicit nulls for the optional entry and rhi are accepted and read as nullopt.
    auto minimal = json::read<Doc>("{\"version\":\"1\",\"chunks\":[],\"entry\":null,\"rhi\":null}");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
    EXPECT_EQ(minimal->sku, "");
    EXPECT_FALSE(minimal->entry.has_value());
    EXPECT_EQ(minimal->count, 7u);  // the record's own default
    EXPECT_FALSE(minimal->rhi.has_value());
}

// Positions follow a pattern. A missing field is reported at the closing brace, for example column
// 13 of "{\"chunks\":[]}". A duplicate key is reported at the end of its second occurrence, column
// 24. A scalar of the wrong type is reported at its last character. A sequence or map of the wrong
// type is reported one column before it opens: the colon at column 24 for chunks, and column 0 at
// the top level.
TEST(JsonReader, RecordErrors) {
    struct Case { std::string text; std::string message; };
    const Case cases[] = {
        {"{\"chunks\":[]}", "missing field `version` at line 1 column 13"},
        {"{\n  \"version\": \"1\"\n}", "missing field `chunks` at line 3 column 1"},
        {"{\"version\":\"1\",\"version\":\"2\",\"chunks\":[]}", "duplicate field `version` at line 1 column 24"},
        {"{\"version\":null,\"chunks\":[]}", "invalid type: null, expected a string at line 1 column 15"},
        {"{\"version\":5,\"chunks\":[]}", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"{\"version\":\"1\",\"chunks\":{}}", "invalid type: map, expected a sequence at line 1 column 24"},
        {"{\"version\":\"1\",\"chunks\":null}", "invalid type: null, expected a sequence at line 1 column 28"},
        {"{\"version\":\"1\",\"chunks\":[],\"args\":null}", "invalid type: null, expected a map at line 1 column 38"},
        {"{\"version\":\"1\",\"chunks\":[],\"args\":{\"a\":1}}",
         "invalid type: integer `1`, expected a string at line 1 column 40"},
        {"{\"version\":\"1\",\"chunks\":[{\"hash\":\"x\"}]}", "missing field `size` at line 1 column 37"},
        {"{\"version\":\"1\",\"chunks\":[],\"rhi\":\"dx12\"}",
         "unknown variant `dx12`, expected `dx11` or `vulkan` at line 1 column 39"},
        {"{\"version\":\"1\",\"chunks\":[],\"rhi\":true}", "invalid type: boolean `true`, expected enum Rhi at line 1 column 37"},
        {"{\"version\":\"1\",\"chunks\":[],\"entry\":\"a\\\"b\\n\",\"count\":\"3\"}",
         "invalid type: string \"3\", expected u32 at line 1 column 55"},
        {"{\"version\":\"1\",\"chunks\":[],\"at\":\"nope\"}",
         "invalid value: string \"nope\", expected an RFC 3339 date and time at line 1 column 38"},
        {"{\"version\":\"1\",\"chunks\":[],\"other\":[1,}", "expected value at line 1 column 39"},
        {"{\"version\":\"1\",\"chunks\":[]} []", "trailing characters at line 1 column 29"},
        {"[\"1\",[]]", "invalid type: sequence, expected struct Doc at line 1 column 0"},
        {"{\"version\":\"1\",\"chunks\":[], \"entry\":[]}", "invalid type: sequence, expected a string at line 1 column 36"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Doc>(c.text), c.message) << c.text;
}

// Each text is read as five integer widths. Whole numbers outside a type's range fail as an
// "invalid value: integer". Anything parsed as a double fails as an "invalid type: floating
// point", showing the double's printed form. This includes "1.0", "1e2", "-0" and whole numbers
// beyond the unsigned 64-bit maximum.
TEST(JsonReader, IntegerKinds) {
    struct Case { std::string text; std::string u16, u32, u64, i32, i64; };
    const std::string ok = "<ok>";
    const Case cases[] = {
        {"0", ok, ok, ok, ok, ok},
        {"65536", "invalid value: integer `65536`, expected u16", ok, ok, ok, ok},
        {"-1", "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u64", ok, ok},
        {"4294967296", "invalid value: integer `4294967296`, expected u16",
         "invalid value: integer `4294967296`, expected u32", ok, "invalid value: integer `4294967296`, expected i32",
         ok},
        {"-2147483649", "invalid value: integer `-2147483649`, expected u16",
         "invalid value: integer `-2147483649`, expected u32", "invalid value: integer `-2147483649`, expected u64",
         "invalid value: integer `-2147483649`, expected i32", ok},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16",
         "invalid value: integer `18446744073709551615`, expected u32", ok,
         "invalid value: integer `18446744073709551615`, expected i32",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u16",
         "invalid type: floating point `1.8446744073709552e19`, expected u32",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected i32",
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"1.0", "invalid type: floating point `1.0`, expected u16", "invalid type: floating point `1.0`, expected u32",
         "invalid type: floating point `1.0`, expected u64", "invalid type: floating point `1.0`, expected i32",
         "invalid type: floating point `1.0`, expected i64"},
        {"1e2", "invalid type: floating point `100.0`, expected u16",
         "invalid type: floating point `100.0`, expected u32", "invalid type: floating point `100.0`, expected u64",
         "invalid type: floating point `100.0`, expected i32", "invalid type: floating point `100.0`, expected i64"},
        // Beyond the signed range a negative whole number is still a negative integer.
        {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u16",
         "invalid value: integer `-9223372036854775809`, expected u32",
         "invalid value: integer `-9223372036854775809`, expected u64",
         "invalid type: floating point `-9.223372036854776e18`, expected i32",
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {"-99999999999999999999", "invalid value: integer `-99999999999999999999`, expected u16",
         "invalid value: integer `-99999999999999999999`, expected u32",
         "invalid value: integer `-99999999999999999999`, expected u64",
         "invalid type: floating point `-1e20`, expected i32", "invalid type: floating point `-1e20`, expected i64"},
        {"-0", "invalid type: floating point `-0.0`, expected u16", "invalid type: floating point `-0.0`, expected u32",
         "invalid type: floating point `-0.0`, expected u64", "invalid type: floating point `-0.0`, expected i32",
         "invalid type: floating point `-0.0`, expected i64"},
    };
    // Drops the position suffix so one expected text serves every width, whatever the column.
    const auto strip = [](std::string s) {
        const auto at = s.find(" at line");
        return at == std::string::npos ? s : s.substr(0, at);
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip(error_of<std::uint16_t>(c.text)), c.u16) << c.text;
        EXPECT_EQ(strip(error_of<std::uint32_t>(c.text)), c.u32) << c.text;
        EXPECT_EQ(strip(error_of<std::uint64_t>(c.text)), c.u64) << c.text;
        EXPECT_EQ(strip(error_of<std::int32_t>(c.text)), c.i32) << c.text;
        EXPECT_EQ(strip(error_of<std::int64_t>(c.text)), c.i64) << c.text;
    }
    // Both ends of the 64-bit ranges read back exactly. A double target accepts integer text, but
    // a quoted number is not turned into a number.
    EXPECT_EQ(*json::read<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(*json::read<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*json::read<double>("3"), 3.0);
    EXPECT_EQ(*json::read<double>("-2.5e-1"), -0.25);
    EXPECT_EQ(error_of<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
}

// The tag comes last here and an unknown key sits among the fields; neither stops "hello" from
// selecting Hello with its optional game_version left empty.
TEST(JsonReader, TaggedUnions) {
    auto hello = json::read<Message>("{\"token\":\"t\",\"extra\":[1],\"protocol\":1,\"type\":\"hello\"}");
    ASSERT_TRUE(hello.has_value()) << hello.error().message();
    ASSERT_EQ(hello->index(), 0u);
    EXPECT_EQ(std::get<fixture::Hello>(*hello).token, "t");
    EXPECT_FALSE(std::get<fixture::Hello>(*hello).game_version.has_value());
    auto done = json::read<Message>("{\"type\":\"startup_complete\",\"seq\":\"ignored\"}");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->index(), 2u);

    struct Case { std::string text; std::string message; };
    // The missing tag is reported at the closing brace, column 9. With three names, the
    // unknown-variant text says "one of" and lists them all. Errors inside the chosen alternative
    // read the same as for a plain record.
    const Case cases[] = {
        {"{\"seq\":1}", "missing field `type` at line 1 column 9"},
        {"{\"type\":\"ping\"}", "unknown variant `ping`, expected one of `hello`, `pong`, `startup_complete` at line 1 column 14"},
        {"{\"type\":\"pong\",\"type\":\"pong\",\"seq\":1}", "duplicate field `type` at line 1 column 21"},
        {"{\"type\":1}", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {"{\"type\":\"hello\",\"protocol\":1}", "missing field `token` at line 1 column 29"},
        {"{\"type\":\"hello\",\"protocol\":1.0,\"token\":\"t\"}",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 30"},
        {"{\"type\":\"pong\",\"seq\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {"[]", "invalid type: sequence, expected internally tagged enum Message at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Message>(c.text), c.message) << c.text;
}

// from_value works on an already parsed json::Value, so its errors have the same wording but no
// line or column, and optional<Rhi> still treats null as nullopt.
TEST(JsonReader, FromValueUsesTheSameTextsWithoutPosition) {
    EXPECT_EQ(json::from_value<std::optional<fixture::Rhi>>(json::Value("dx12")).error().message(),
              "unknown variant `dx12`, expected `dx11` or `vulkan`");
    EXPECT_FALSE(json::from_value<std::optional<fixture::Rhi>>(json::Value(nullptr))->has_value());
    EXPECT_EQ(json::from_value<std::string>(json::Value(nullptr)).error().message(),
              "invalid type: null, expected a string");
}
