/*
 * Table-driven checks of judge_playability. Each case builds a HardwareReport, either from raw
 * adapters run through classify_adapters or marked as a failed probe, then compares every field of
 * the verdict with the expected tiers, headline and judged adapter description. The tier table
 * reaches the verdict through a callback that counts its calls, so each case also pins whether the
 * table had to be looked up at all. The video memory figure is checked against judged_adapter on
 * the same report, which ties both functions to the same choice of adapter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "playability.hpp"

using namespace corvantis;

namespace {

using T = GpuTier;
using H = PlayabilityHeadline;

// Builds a RawAdapter with a default description, so rows that don't care about the name can omit
// it; the trailing zero fills the last aggregate field and is zero in every case here.
RawAdapter adapter(std::uint32_t vendor, std::uint32_t device, std::uint64_t vram_mb,
                   std::string description = "GPU") {
    return {std::move(description), vendor, device, vram_mb, 0};
}

// Runs the adapters through classify_adapters before setting RAM, so the verdict sees a classified
// report rather than a hand-built one; an empty vector gives a report with no adapters at all.
HardwareReport report(std::vector<RawAdapter> adapters, std::optional<std::uint64_t> ram_mb) {
    HardwareReport r = classify_adapters(std::move(adapters));
    r.system_ram_mb = ram_mb;
    return r;
}

// A failed probe carries no adapters, only the optional RAM reading; the rows below expect
// couldnt_check even when that RAM alone rates below_min.
HardwareReport failed(std::optional<std::uint64_t> ram_mb) {
    HardwareReport r;
    r.probe_failed = true;
    r.system_ram_mb = ram_mb;
    return r;
}

TEST(JudgePlayability, Cases) {
    const RawAdapter rtx4090 = adapter(0x10DE, 0x2684, 24564, "RTX 4090");
    const RawAdapter uhd = adapter(0x8086, 0x3E92, 128, "Intel(R) UHD Graphics 630");
    const RawAdapter iris = adapter(0x8086, 0x9A49, 1024, "Intel(R) Iris(R) Xe Graphics");
    // Default-constructed and so with no entries; the "empty table" row returns it to show that a
    // card that is otherwise rated gets graphics unknown while video memory is still judged.
    const GpuTierTable empty;

    // One expected verdict: three tiers, DirectX 12 support, headline, the description of the
    // judged adapter, and whether the table provider must be called exactly once (true) or never
    // (false).
    struct Case {
        const char* name;
        HardwareReport report;
        bool empty_table;
        T memory, graphics, video_memory;
        Dx12Support dx12;
        H headline;
        std::optional<std::string> judged;  // description of the judged adapter
        bool consults_table;
    };
    const std::optional<std::string> none;
    // The RAM rows bracket two thresholds: 15359 is below_min and 15360 minimum, 31743 minimum and
    // 31744 recommended. VRAM rows do the same at 5632 and 7680. Below 5632, and for the
    // integrated adapters, graphics is below_min without any table lookup. Any below_min tier
    // gives may_struggle, all three recommended give plays_great, and an unknown or minimum tier
    // gives good_to_play when adapters exist. With no adapters the result is couldnt_check unless
    // RAM is below_min. In "at risk second", the adapter listed after the RTX 4090 is the one
    // judged.
    const Case cases[] = {
        // System memory, no adapters.
        {"ram 15359", report({}, 15359), false, T::below_min, T::unknown, T::unknown, Dx12Support::unknown, H::may_struggle, none, false},
        {"ram 15360", report({}, 15360), false, T::minimum, T::unknown, T::unknown, Dx12Support::unknown, H::couldnt_check, none, false},
        {"ram 31743", report({}, 31743), false, T::minimum, T::unknown, T::unknown, Dx12Support::unknown, H::couldnt_check, none, false},
        {"ram 31744", report({}, 31744), false, T::recommended, T::unknown, T::unknown, Dx12Support::unknown, H::couldnt_check, none, false},
        {"ram 65536", report({}, 65536), false, T::recommended, T::unknown, T::unknown, Dx12Support::unknown, H::couldnt_check, none, false},
        {"ram near the top", report({rtx4090}, UINT64_MAX), false, T::recommended, T::recommended, T::recommended, Dx12Support::supported, H::plays_great, "RTX 4090", true},
        // Video memory and the table.
        {"vram 5631", report({adapter(0x10DE, 0x2684, 5631)}, 32768), false, T::recommended, T::below_min, T::below_min, Dx12Support::supported, H::may_struggle, "GPU", false},
        {"vram 5632", report({adapter(0x10DE, 0x2684, 5632)}, 32768), false, T::recommended, T::recommended, T::minimum, Dx12Support::supported, H::good_to_play, "GPU", true},
        {"vram 7679", report({adapter(0x10DE, 0x2684, 7679)}, 32768), false, T::recommended, T::recommended, T::minimum, Dx12Support::supported, H::good_to_play, "GPU", true},
        {"vram 7680", report({adapter(0x10DE, 0x2684, 7680)}, 32768), false, T::recommended, T::recommended, T::recommended, Dx12Support::supported, H::plays_great, "GPU", true},
        {"vram near the top", report({adapter(0x10DE, 0x2684, UINT64_MAX)}, 32768), false, T::recommended, T::recommended, T::recommended, Dx12Support::supported, H::plays_great, "GPU", true},
        {"RTX 4090", report({rtx4090}, 32000), false, T::recommended, T::recommended, T::recommended, Dx12Support::supported, H::plays_great, "RTX 4090", true},
        {"GTX 1060 6GB", report({adapter(0x10DE, 0x1B83, 6144)}, 16269), false, T::minimum, T::minimum, T::minimum, Dx12Support::supported, H::good_to_play, "GPU", true},
        {"GTX 1060 3GB", report({adapter(0x10DE, 0x1B84, 3072)}, 16269), false, T::minimum, T::below_min, T::below_min, Dx12Support::supported, H::may_struggle, "GPU", false},
        {"listed, no tier", report({adapter(0x10DE, 0x0040, 8192)}, 32768), false, T::recommended, T::unknown, T::recommended, Dx12Support::supported, H::good_to_play, "GPU", true},
        {"not listed", report({adapter(0x10DE, 0xFFFF, 8192)}, 32768), false, T::recommended, T::unknown, T::recommended, Dx12Support::supported, H::good_to_play, "GPU", true},
        {"empty table", report({rtx4090}, 32000), true, T::recommended, T::unknown, T::recommended, Dx12Support::supported, H::good_to_play, "RTX 4090", true},
        // Which adapter is judged.
        {"integrated first", report({uhd, rtx4090}, 32000), false, T::recommended, T::recommended, T::recommended, Dx12Support::supported, H::plays_great, "RTX 4090", true},
        {"both integrated", report({uhd, iris}, 32000), false, T::recommended, T::below_min, T::below_min, Dx12Support::supported, H::may_struggle, "Intel(R) UHD Graphics 630", false},
        {"integrated with much memory", report({adapter(0x1002, 0x1638, 8192, "AMD Radeon(TM) Graphics")}, 32000), false, T::recommended, T::below_min, T::recommended, Dx12Support::supported, H::may_struggle, "AMD Radeon(TM) Graphics", false},
        {"at risk second", report({rtx4090, adapter(0x1002, 0x67DF, 8192, "RX 580")}, 32000), false, T::recommended, T::minimum, T::recommended, Dx12Support::supported, H::good_to_play, "RX 580", true},
        // Failed readings.
        {"probe failed", failed(8000), false, T::below_min, T::unknown, T::unknown, Dx12Support::unknown, H::couldnt_check, none, false},
        {"probe failed, no memory", failed(std::nullopt), false, T::unknown, T::unknown, T::unknown, Dx12Support::unknown, H::couldnt_check, none, false},
        {"memory unreadable", report({adapter(0x10DE, 0x2684, 8192)}, std::nullopt), false, T::unknown, T::recommended, T::recommended, Dx12Support::supported, H::good_to_play, "GPU", true},
    };
    for (const auto& c : cases) {
        int consulted = 0;
        // The provider is the only route by which the table reaches the verdict, so counting its
        // calls shows whether a lookup happened; it returns a reference, so both tables must
        // outlive the call, which the local and the library table do.
        const PlayabilityVerdict v = judge_playability(c.report, [&]() -> const GpuTierTable& {
            ++consulted;
            return c.empty_table ? empty : gpu_tier_table();
        });
        EXPECT_EQ(v.memory, c.memory) << c.name;
        EXPECT_EQ(v.graphics, c.graphics) << c.name;
        EXPECT_EQ(v.video_memory, c.video_memory) << c.name;
        EXPECT_EQ(v.dx12, c.dx12) << c.name;
        EXPECT_EQ(v.headline, c.headline) << c.name;
        EXPECT_EQ(v.gpu_description, c.judged) << c.name;
        const GpuAdapter* judged = judged_adapter(c.report);
        // vram_mb must equal the dedicated memory of whatever judged_adapter picks from the same
        // report, and be absent when it picks nothing, as in the RAM-only and failed-probe rows.
        EXPECT_EQ(v.vram_mb, judged ? std::optional(judged->dedicated_vram_mb) : std::nullopt) << c.name;
        EXPECT_EQ(v.system_ram_mb, c.report.system_ram_mb) << c.name;
        // One lookup where the table is consulted, zero for rows with no adapter, a failed probe,
        // or an adapter already rated below_min.
        EXPECT_EQ(consulted, c.consults_table ? 1 : 0) << c.name;
    }
}

// playability_verdict takes no input, so two calls must compare equal; this relies on
// PlayabilityVerdict supporting ==.
TEST(PlayabilityVerdict, SameAnswerEveryCall) { EXPECT_EQ(playability_verdict(), playability_verdict()); }

}  // namespace
