/*
 * Tests the GPU tier table. parse_hex_id reads vendor and device ids, and parse_gpu_tiers turns a
 * JSON document's cards array into a table looked up by id pair. The built-in generated JSON is
 * checked against the parsed table, and load_gpu_tier_table falls back to an empty table while
 * logging one error. Parse errors are compared in full, including JSON line and column positions.
 * Cards whose tier is null or absent are left out of the table, and lookup gives none for them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "playability.hpp"
#include "support/log_capture.hpp"

using namespace corvantis;

namespace {

// An optional 0x or 0X prefix comes first, then an optional plus, then hex digits in either case,
// read into 32 bits. A second prefix, a minus, a space or a bare x is an invalid digit.
// 0x100000000 is one past the largest value, so it overflows. In error text the input is quoted,
// with its quote, backslash and newline escaped.
TEST(ParseHexId, Forms) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;  // none: the error below
        std::string_view error;
    };
    const Case cases[] = {
        {"0x10de", 0x10DE, ""},
        {"0X10DE", 0x10DE, ""},
        {"10de", 0x10DE, ""},
        {"+10de", 0x10DE, ""},
        {"0x+10de", 0x10DE, ""},
        {"0", 0, ""},
        {"0xffffffff", 0xFFFFFFFF, ""},
        {"0x", std::nullopt, R"(bad hex id "0x": cannot parse integer from empty string)"},
        {"", std::nullopt, R"(bad hex id "": cannot parse integer from empty string)"},
        {"0x0x10de", std::nullopt, R"(bad hex id "0x0x10de": invalid digit found in string)"},
        {"+", std::nullopt, R"(bad hex id "+": invalid digit found in string)"},
        {"0x-", std::nullopt, R"(bad hex id "0x-": invalid digit found in string)"},
        {"-1", std::nullopt, R"(bad hex id "-1": invalid digit found in string)"},
        {"0x10 de", std::nullopt, R"(bad hex id "0x10 de": invalid digit found in string)"},
        {"x10de", std::nullopt, R"(bad hex id "x10de": invalid digit found in string)"},
        {"0x100000000", std::nullopt, R"(bad hex id "0x100000000": number too large to fit in target type)"},
        // Digits are read in order: the overflow comes before the bad digit.
        {"0x1ffffffffz", std::nullopt, R"(bad hex id "0x1ffffffffz": number too large to fit in target type)"},
        {"a\"b\\\n", std::nullopt, R"(bad hex id "a\"b\\\n": invalid digit found in string)"},
    };
    for (const auto& c : cases) {
        const auto got = parse_hex_id(c.text);
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Wraps a comma-separated list of card objects into a whole document.
std::string cards(std::string_view body) { return R"({"cards":[)" + std::string(body) + "]}"; }

// Four of the eight cards are placed. One tier is given in object form, a variant key with a null
// value. The first 0x56a0 card is unplaced, so the second one placed as unknown is no duplicate.
// Unknown keys such as label and extra are ignored, and the unplaced cards' ids are never parsed.
TEST(ParseGpuTiers, Accepts) {
    const auto table = parse_gpu_tiers(cards(
        R"({"vendor_id":"0X10DE","device_id":"0x2684","label":"AD102","tier":"recommended"},)"
        R"({"vendor_id":"0x10de","device_id":"0x0040","tier":null},)"
        R"({"vendor_id":"not hex","device_id":"","tier":null},)"  // unplaced: its ids are not read
        R"({"vendor_id":"0x10de","device_id":"0x1b84"},)"          // no tier: unplaced too
        R"({"vendor_id":"0x1002","device_id":"0x67df","tier":{"minimum":null}},)"
        R"({"vendor_id":"0x8086","device_id":"0x56a5","tier":"below_min","extra":[1,2]},)"
        R"({"vendor_id":"0x8086","device_id":"0x56a0","tier":null},)"
        R"({"vendor_id":"0x8086","device_id":"0x56a0","tier":"unknown"})"));
    ASSERT_TRUE(table.has_value()) << table.error();
    // size counts placed cards only.
    EXPECT_EQ(table->size(), 4u);
    EXPECT_EQ(table->lookup(0x10DE, 0x2684), GpuTier::recommended);
    EXPECT_EQ(table->lookup(0x10DE, 0x0040), std::nullopt);
    EXPECT_EQ(table->lookup(0x10DE, 0x1B84), std::nullopt);
    EXPECT_EQ(table->lookup(0x10DE, 0x9999), std::nullopt);
    EXPECT_EQ(table->lookup(0x1002, 0x67DF), GpuTier::minimum);
    EXPECT_EQ(table->lookup(0x8086, 0x56A5), GpuTier::below_min);
    EXPECT_EQ(table->lookup(0x8086, 0x56A0), GpuTier::unknown);
    // Other top-level keys are not read.
    EXPECT_TRUE(parse_gpu_tiers(R"({"attribution":1,"cards":[],"more":{}})").has_value());
}

// Columns are 1-based. In the first case the stray x is the 14th character. Variant names are case
// sensitive, and the object form needs null as its value. Duplicates are found after the ids are
// parsed, so differently written forms of one pair collide. The error prints each id as 0x and
// four lowercase hex digits, so 1 and 2 show as 0x0001:0x0002.
TEST(ParseGpuTiers, Errors) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"cards":[]} x)", "trailing characters at line 1 column 14"},
        {R"({})", "missing field `cards` at line 1 column 2"},
        {R"("cards")", R"(invalid type: string "cards", expected struct GpuTiersFile at line 1 column 7)"},
        {cards("5"), "invalid type: integer `5`, expected struct GpuTierCard at line 1 column 11"},
        {cards(R"({"device_id":"0x1","tier":null})"), "missing field `vendor_id` at line 1 column 41"},
        {cards(R"({"vendor_id":"0x1","device_id":"0x2","tier":"Recommended"})"),
         "unknown variant `Recommended`, expected one of `recommended`, `minimum`, `below_min`, `unknown` "
         "at line 1 column 67"},
        {cards(R"({"vendor_id":"0x1","device_id":"0x2","tier":{"recommended":1}})"),
         "invalid type: integer `1`, expected unit at line 1 column 70"},
        {cards(R"({"vendor_id":"zz","device_id":"0x2","tier":"minimum"})"),
         R"(bad hex id "zz": invalid digit found in string)"},
        {cards(R"({"vendor_id":"0x1","device_id":"0x","tier":"minimum"})"),
         R"(bad hex id "0x": cannot parse integer from empty string)"},
        {cards(R"({"vendor_id":"0x10de","device_id":"0x2684","tier":"minimum"},)"
               R"({"vendor_id":"0X10DE","device_id":"2684","tier":"below_min"})"),
         "duplicate device id 0x10de:0x2684"},
        {cards(R"({"vendor_id":"0x1","device_id":"0x2","tier":"minimum"},)"
               R"({"vendor_id":"1","device_id":"2","tier":"minimum"})"),
         "duplicate device id 0x0001:0x0002"},
        {cards(R"({"vendor_id":"0x0","device_id":"0x0","tier":"minimum"},)"
               R"({"vendor_id":"0","device_id":"0x0000","tier":"minimum"})"),
         "duplicate device id 0x0000:0x0000"},
    };
    for (const auto& c : cases) {
        const auto got = parse_gpu_tiers(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

// The built-in file as data: the rows the verdict relies on and the form the
// generator promises.
class BuiltinTable : public ::testing::Test {
protected:
    // Parsed once, on first use, and shared by every test in the suite.
    static const json::Value& doc() {
        static const json::Value parsed = json::parse(builtin_gpu_tiers_json()).value();
        return parsed;
    }
};

TEST_F(BuiltinTable, TellingRows) {
    struct Row {
        std::uint32_t vendor, device;
        std::string_view label;
        std::optional<GpuTier> tier;
    };
    // For each vendor the rows cover every placed tier and one unplaced card, each with the label
    // the file must carry.
    const Row rows[] = {
        {0x10de, 0x2684, "AD102 [GeForce RTX 4090]", GpuTier::recommended},
        {0x10de, 0x2487, "GA104 [GeForce RTX 3060]", GpuTier::recommended},
        {0x10de, 0x2520, "GA106M [GeForce RTX 3060 Mobile / Max-Q]", GpuTier::minimum},
        {0x10de, 0x1b83, "GP104 [GeForce GTX 1060 6GB]", GpuTier::minimum},
        {0x10de, 0x1b84, "GP104 [GeForce GTX 1060 3GB]", GpuTier::below_min},
        {0x10de, 0x13c2, "GM204 [GeForce GTX 970]", GpuTier::below_min},
        {0x10de, 0x0040, "NV40 [GeForce 6800 Ultra]", std::nullopt},
        {0x1002, 0x66af, "Vega 20 [Radeon VII]", GpuTier::recommended},
        {0x1002, 0x67df, "Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]", GpuTier::minimum},
        {0x1002, 0x7424, "Navi 24 [Radeon RX 6300]", GpuTier::below_min},
        {0x1002, 0x154c, "Kryptos [Radeon RX 350]", std::nullopt},
        {0x8086, 0x56a0, "DG2 [Arc A770]", GpuTier::recommended},
        {0x8086, 0x56a5, "DG2 [Arc A380]", GpuTier::below_min},
        {0x8086, 0xe20b, "Battlemage G21 [Arc B580]", GpuTier::recommended},
        {0x8086, 0x5698, "DG2 [Arc Xe Graphics]", std::nullopt},
    };
    const GpuTierTable& table = gpu_tier_table();
    for (const auto& row : rows) {
        EXPECT_EQ(table.lookup(row.vendor, row.device), row.tier) << row.label;
        // Eight bytes hold "0x", four digits and the terminator. 0x%04x gives the lowercase,
        // zero-padded form the file uses.
        char vendor[8], device[8];
        std::snprintf(vendor, sizeof vendor, "0x%04x", row.vendor);
        std::snprintf(device, sizeof device, "0x%04x", row.device);
        const json::Value* card = nullptr;
        // If a pair appeared twice, the last match would win. FormOfTheGeneratedFile forbids that
        // anyway.
        for (const auto& c : doc()["cards"]) {
            if (c["vendor_id"] == vendor && c["device_id"] == device) card = &c;
        }
        ASSERT_NE(card, nullptr) << row.label;
        EXPECT_EQ((*card)["label"], row.label);
        // An unplaced row must have an explicit null tier in the file, not a missing key.
        if (!row.tier) {
            EXPECT_TRUE((*card)["tier"].is_null()) << row.label;
        }
    }
}

TEST_F(BuiltinTable, FormOfTheGeneratedFile) {
    EXPECT_NE(doc()["attribution"].get<std::string>().find("PCI ID Repository"), std::string::npos);
    EXPECT_NE(doc()["attribution"].get<std::string>().find("BSD-3-Clause"), std::string::npos);
    EXPECT_NE(doc()["generated_by"].get<std::string>().find("tools/gpu-tiers/generate"), std::string::npos);
    // The snapshot must have the form of four, two and two digits joined by hyphens.
    EXPECT_TRUE(std::regex_match(doc()["pci_ids_snapshot"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));

    // Ids in the generated file are always 0x followed by exactly four lowercase hex digits.
    const std::regex id(R"(0x[0-9a-f]{4})");
    // unknown is left out: the parser accepts it, but the generated file must not use it.
    const std::set<std::string> tiers = {"recommended", "minimum", "below_min"};
    std::set<std::uint32_t> vendors;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> previous;
    std::size_t placed = 0;
    for (const auto& c : doc()["cards"]) {
        const std::string v = c["vendor_id"], d = c["device_id"];
        ASSERT_TRUE(std::regex_match(v, id) && std::regex_match(d, id)) << v << ":" << d;
        ASSERT_TRUE(c["label"].is_string() && !c["label"].get<std::string>().empty()) << v << ":" << d;
        if (!c["tier"].is_null()) {
            ASSERT_TRUE(tiers.contains(c["tier"].get<std::string>())) << v << ":" << d;
            ++placed;
        }
        // stoul with base 16 accepts the 0x prefix.
        const std::pair key{std::stoul(v, nullptr, 16), std::stoul(d, nullptr, 16)};
        const std::pair pair{static_cast<std::uint32_t>(key.first), static_cast<std::uint32_t>(key.second)};
        if (previous) {
            // Strictly increasing pairs mean the cards are sorted by vendor, then device, with no
            // pair twice.
            ASSERT_LT(*previous, pair) << "sorted, no pair twice: " << v << ":" << d;
        }
        previous = pair;
        vendors.insert(pair.first);
    }
    EXPECT_EQ(vendors, (std::set<std::uint32_t>{0x1002, 0x10de, 0x8086}));
    // Every card with a non-null tier must end up in the table.
    EXPECT_EQ(gpu_tier_table().size(), placed);
}

TEST(LoadGpuTierTable, ADefectiveTextGivesAnEmptyTableAndOneError) {
    // Starts capturing and then clears, so only this test's events are counted.
    corvantis::testing::capture_logs();
    corvantis::testing::clear_logged_events();
    // "Minimum" with a capital letter is an unknown variant, so the whole text is rejected.
    const GpuTierTable table = load_gpu_tier_table(cards(R"({"vendor_id":"0x1","device_id":"0x2","tier":"Minimum"})"));
    EXPECT_EQ(table.size(), 0u);
    const auto errors = corvantis::testing::logged("bundled gpu-tiers.json invalid; graphics tiers read Unknown");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::error);
    EXPECT_EQ(errors[0].target, "hardware");
    // rfind at position 0 checks that the error field starts with the parse message.
    EXPECT_EQ(errors[0].fields["error"].get<std::string>().rfind("unknown variant `Minimum`", 0), 0u)
        << errors[0].fields;

    // Loading the built-in text directly gives a table of the same size. gpu_tier_table returns
    // the same object on every call.
    EXPECT_EQ(load_gpu_tier_table(builtin_gpu_tiers_json()).size(), gpu_tier_table().size());
    EXPECT_EQ(&gpu_tier_table(), &gpu_tier_table());
    // Neither the valid load nor gpu_tier_table adds any event.
    EXPECT_EQ(corvantis::testing::logged_events().size(), 1u);
}

}  // namespace
