/*
 * Checks the writer side of the same JSON support: string escaping, number formatting, the
 * compact, sorted and pretty forms of a json::Value, and records and tagged variants written
 * through their json_schema. Expected outputs are exact strings, so spacing, key order and number
 * format are all part of what is tested. Records are also read back to check that the writer's
 * output parses.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/json.hpp"

using namespace corvantis;

namespace fixture {

enum class Rhi { dx11, vulkan };
constexpr auto json_schema(json::Tag<Rhi>) {
    return json::enumeration<Rhi>("Rhi", {{"dx11", Rhi::dx11}, {"vulkan", Rhi::vulkan}});
}

// Every field is optional or defaulted, so a default-constructed Settings writes all four keys,
// with nulls for the empty optionals.
struct Settings {
    std::optional<std::string> install_dir;
    std::optional<bool> crash_reporting;
    std::map<std::string, std::string> launch_args;
    std::optional<Rhi> safe_mode_rhi;
    static auto json_schema() {
        return json::record<Settings>("Settings", json::optional("install_dir", &Settings::install_dir),
                                      json::optional("crash_reporting", &Settings::crash_reporting),
                                      json::defaulted("launch_args", &Settings::launch_args),
                                      json::optional("safe_mode_rhi", &Settings::safe_mode_rhi));
    }
};

struct Clean {
    std::string target_version;
    static auto json_schema() {
        return json::record<Clean>("Clean", json::required("target_version", &Clean::target_version));
    }
};
struct Delta {
    std::string from_version;
    std::string target_version;
    static auto json_schema() {
        return json::record<Delta>("Delta", json::required("from_version", &Delta::from_version),
                                   json::required("target_version", &Delta::target_version));
    }
};
using Plan = std::variant<Clean, Delta>;
// "clean_install" pairs with Clean and "delta_apply" with Delta, by position in the list.
inline auto json_schema(json::Tag<Plan>) { return json::tagged<Plan>("Plan", "kind", {"clean_install", "delta_apply"}); }

}  // namespace fixture

TEST(JsonWriter, StringEscapesAndInvalidUtf8) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"plain/é😀", "\"plain/é😀\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"bad\xFFtext", "\"bad\xEF\xBF\xBDtext\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write_compact(json::Value(c.in)), c.out) << c.in;
}

// Doubles always show a fraction or an exponent, so 3.0 never reads back as an integer. 1e15 is
// written in full but 1e16 uses an exponent. 0.000025 stays plain while 1.5e-7 switches to an
// exponent. NaN and infinity have no JSON form and become null.
TEST(JsonWriter, Numbers) {
    EXPECT_EQ(json::write_compact(json::Value(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(json::write_compact(json::Value(INT64_MIN)), "-9223372036854775808");
    struct Case { double in; std::string out; };
    const Case cases[] = {
        {3.0, "3.0"},     {0.1, "0.1"},       {-0.0, "-0.0"},     {1e20, "1e20"},
        {1e16, "1e16"},   {1e15, "1000000000000000.0"},         {123.456, "123.456"},
        {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {2.5e-5, "0.000025"}, {1.2345e300, "1.2345e300"},
        {NAN, "null"},    {INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write_compact(json::Value(c.in)), c.out) << c.in;
}

// Compact and pretty keep insertion order. Sorted orders keys by byte value at every depth, so
// "Beta" comes before "alpha". Pretty indents by two spaces, writes ": " after keys, and keeps
// empty containers as {} and [].
TEST(JsonWriter, CompactSortedAndPrettyForms) {
    json::Value v = json::Value::object();
    v["zeta"] = 1;
    v["Beta"] = json::Value::array({true, nullptr});
    v["alpha"] = json::Value::object({{"y", "2"}, {"x", json::Value::object()}});
    v["empty"] = json::Value::array();
    EXPECT_EQ(json::write_compact(v), "{\"zeta\":1,\"Beta\":[true,null],\"alpha\":{\"y\":\"2\",\"x\":{}},\"empty\":[]}");
    EXPECT_EQ(json::write_sorted(v), "{\"Beta\":[true,null],\"alpha\":{\"x\":{},\"y\":\"2\"},\"empty\":[],\"zeta\":1}");
    EXPECT_EQ(json::write_pretty(v),
              "{\n  \"zeta\": 1,\n  \"Beta\": [\n    true,\n    null\n  ],\n  \"alpha\": {\n    \"y\": \"2\",\n"
              "    \"x\": {}\n  },\n  \"empty\": []\n}");
}

// Record keys follow the schema's declaration order, while the std::map launch_args comes out
// sorted by key whatever order it was assigned in.
TEST(JsonWriter, RecordsInDeclarationOrderWithNulls) {
    fixture::Settings s;
    EXPECT_EQ(json::to_pretty(s),
              "{\n  \"install_dir\": null,\n  \"crash_reporting\": null,\n  \"launch_args\": {},\n"
              "  \"safe_mode_rhi\": null\n}");
    s.crash_reporting = false;
    s.launch_args = {{"b", "-x"}, {"a", "--windowed"}};
    s.safe_mode_rhi = fixture::Rhi::vulkan;
    const std::string text = json::to_compact(s);
    EXPECT_EQ(text,
              "{\"install_dir\":null,\"crash_reporting\":false,\"launch_args\":{\"a\":\"--windowed\",\"b\":\"-x\"},"
              "\"safe_mode_rhi\":\"vulkan\"}");
    // Reading the pretty text and writing it compactly must give back exactly the compact text
    // from before, which checks both directions at once.
    auto back = json::read<fixture::Settings>(json::to_pretty(s));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(json::to_compact(*back), text);
}

// The tag is written before the alternative's fields, yet reading accepts it after them.
TEST(JsonWriter, TaggedUnionPutsTheTagFirst) {
    EXPECT_EQ(json::to_compact(fixture::Plan{fixture::Delta{"1.0.0", "1.1.0"}}),
              "{\"kind\":\"delta_apply\",\"from_version\":\"1.0.0\",\"target_version\":\"1.1.0\"}");
    auto plan = json::read<fixture::Plan>("{\"target_version\":\"2\",\"kind\":\"clean_install\"}");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(std::get<fixture::Clean>(*plan).target_version, "2");
}
