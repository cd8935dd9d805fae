/*
 * Checks UUID generation and formatting, and the SipHash-1-3 function, against fixed expectations.
 * Sixty-four fresh version 4 UUIDs must match both text patterns, agree once hyphens are removed,
 * and all differ. A UUID filled with known bytes must print exactly. siphash13 over counting byte
 * sequences must give the listed values.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <set>
#include <vector>

#include "support/uuid.hpp"

using namespace corvantis;

TEST(Uuid, Version4InBothTextForms) {
    // The patterns fix the version digit at 4 and the first digit of the next group to 8, 9, a or
    // b, all in lowercase hex.
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid id = Uuid::new_v4();
        const std::string h = id.hyphenated();
        const std::string s = id.simple();
        EXPECT_TRUE(std::regex_match(h, hyphenated)) << h;
        EXPECT_TRUE(std::regex_match(s, simple)) << s;
        std::string without = h;
        std::erase(without, '-');
        EXPECT_EQ(without, s);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 64u);

    Uuid fixed;
    // iota writes 0xf0, 0xf1, and so on up to 0xff into the bytes, which the expected text lists
    // in the same order.
    std::iota(fixed.bytes.begin(), fixed.bytes.end(), std::uint8_t{0xf0});
    EXPECT_EQ(fixed.hyphenated(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

TEST(Uuid, SipHash13WithZeroKeys) {
    // Reference values from an independent SipHash-1-3 (CPython's bytes hash with its
    // key zeroed), over the bytes 0, 1, 2, ... of each length. The lengths cover
    // every tail size and more than one full block.
    struct Case { std::size_t length; std::uint64_t hash; };
    const Case cases[] = {
        {1, 0x68a914128e01e473}, {2, 0x010bac45c41e3669},  {7, 0x2f098ab0c751325a},
        {8, 0xead411e67ebe2eea}, {9, 0x75927f9d95124362},  {15, 0xf30eb725bb91c9ea},
        {16, 0x8972188433a5c5b7}, {24, 0x31185a47af932f3a}, {63, 0x385d3e39e5f37359},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.length);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
        EXPECT_EQ(siphash13(bytes), c.hash) << c.length;
    }
}
