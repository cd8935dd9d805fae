/*
 * Turns a hardware report into a playability verdict by grading system RAM and the judged
 * adapter's VRAM against fixed thresholds, and by looking the adapter up in a table of PCI
 * vendor/device pairs parsed from the compiled-in gpu-tiers.json text. Parsing reads the card
 * records, converts each hex id with parse_hex_id and inserts it, rejecting duplicate pairs.
 * load_gpu_tier_table turns any parse failure into a logged error and an empty table, and
 * gpu_tier_table keeps one such table for the process. register_hardware_commands exposes the
 * report and the verdict as two main-thread commands.
 */
#include "playability.hpp"

#include <cstdio>
#include <vector>

#include "commands/mod.hpp"
#include "log/log.hpp"
#include "support/error_text.hpp"

namespace corvantis {

// Bytes of resources/gpu-tiers.json, compiled in by the build.
extern const unsigned char kBuiltinGpuTiersJson[];
extern const std::size_t kBuiltinGpuTiersJsonSize;

namespace {

// The one spelling of each tier: Codec reads through it, gpu_tier_name writes through it, and the
// error path below copies its four names in this order.
constexpr auto kTierWords = json::enumeration<GpuTier>("GpuTier", {
                                                                      {"recommended", GpuTier::recommended},
                                                                      {"minimum", GpuTier::minimum},
                                                                      {"below_min", GpuTier::below_min},
                                                                      {"unknown", GpuTier::unknown},
                                                                  });

}  // namespace
}  // namespace corvantis

// A tier is its word, or an object holding the word as its one key with a null value.
template <>
struct corvantis::json::Codec<corvantis::GpuTier> {
    // Accepts either "minimum" or {"minimum": null}. In the object form, next_key yields the word,
    // the value must be the literal null, and the second next_key must report the end of the
    // object, so an empty object, a second key or a non-null value all fail.
    static bool read(Cursor& c, GpuTier& out) {
        const int first_byte = c.peek();
        if (first_byte == '"') return kTierWords.read(c, out);
        if (first_byte != '{') return c.invalid_type("enum GpuTier");
        if (!c.begin_object()) return false;
        bool first = true;
        std::string word;
        const int r = c.next_key(first, word);
        if (r < 0) return false;
        if (r == 0) return c.fail("expected value");
        bool known = false;
        // Every name is compared; the loop does not stop at the first match.
        for (const auto& [name, tier] : kTierWords.names) {
            if (name == word) {
                out = tier;
                known = true;
            }
        }
        if (!known) {
            // Four is the tier count of kTierWords, so the error lists every accepted word.
            std::array<std::string_view, 4> words;
            for (std::size_t k = 0; k < words.size(); ++k) words[k] = kTierWords.names[k].first;
            return c.fail(unknown_variant(word, words.data(), words.size()));
        }
        if (!c.colon()) return false;
        // Checked before the literal so that a value such as 1 reports a type error rather than a
        // failed literal.
        if (c.peek() != 'n') return c.invalid_type("unit");
        if (!c.literal("null")) return false;
        if (c.peek() != '}') return c.fail_peek("expected value");
        // With first now false, this call consumes the closing brace and answers 0 when no key
        // follows.
        return c.next_key(first, word) == 0;
    }
    // Writing always gives the plain word, never the object form.
    static Value write(GpuTier tier) { return std::string(gpu_tier_name(tier)); }
};

namespace corvantis {
namespace {

// One card of the file. Both ids are hex text, converted later by parse_hex_id.
struct GpuTierCard {
    std::string vendor_id;
    std::string device_id;
    std::optional<GpuTier> tier;  // none: listed but not placed

    // A card without "tier" decodes, and parse_gpu_tiers skips it.
    static auto json_schema() {
        return json::record<GpuTierCard>("GpuTierCard", json::required("vendor_id", &GpuTierCard::vendor_id),
                                         json::required("device_id", &GpuTierCard::device_id),
                                         json::optional("tier", &GpuTierCard::tier));
    }
};

struct GpuTiersFile {
    std::vector<GpuTierCard> cards;

    static auto json_schema() {
        return json::record<GpuTiersFile>("GpuTiersFile", json::required("cards", &GpuTiersFile::cards));
    }
};

// Any value outside the listed cases also falls through to "couldnt_check".
std::string_view headline_name(PlayabilityHeadline headline) {
    switch (headline) {
        case PlayabilityHeadline::plays_great: return "plays_great";
        case PlayabilityHeadline::good_to_play: return "good_to_play";
        case PlayabilityHeadline::may_struggle: return "may_struggle";
        case PlayabilityHeadline::wont_run: return "wont_run";
        case PlayabilityHeadline::couldnt_check: break;
    }
    return "couldnt_check";
}

std::string_view dx12_name(Dx12Support support) {
    switch (support) {
        case Dx12Support::supported: return "supported";
        case Dx12Support::unsupported: return "unsupported";
        case Dx12Support::unknown: break;
    }
    return "unknown";
}

// Thresholds in MB. The comparisons avoid adding to figures that may come near
// the top of their range.
constexpr std::uint64_t kMemoryRecommendedMb = 32768 - 1024;  // 31,744
// Worked example: 16,000 MB of RAM is at least 15,360 but below 31,744, so memory grades minimum.
// 6,000 MB of VRAM grades minimum, and 5,000 MB grades below_min.
constexpr std::uint64_t kMemoryMinimumMb = 16384 - 1024;      // 15,360
constexpr std::uint64_t kVramRecommendedMb = 8192 - 512;      // 7,680
constexpr std::uint64_t kVramMinimumMb = 6144 - 512;          // 5,632

}  // namespace

std::string_view gpu_tier_name(GpuTier tier) { return kTierWords.text(tier); }

// The key packs the vendor into the high 32 bits and the device into the low 32 bits, so distinct
// pairs never collide.
std::optional<GpuTier> GpuTierTable::lookup(std::uint32_t vendor_id, std::uint32_t device_id) const {
    const auto it = tiers_.find(key(vendor_id, device_id));
    return it == tiers_.end() ? std::nullopt : std::optional(it->second);
}

// emplace never overwrites. A pair already present keeps its first tier and yields false, which
// parse_gpu_tiers reports as a duplicate.
bool GpuTierTable::insert(std::uint32_t vendor_id, std::uint32_t device_id, GpuTier tier) {
    return tiers_.emplace(key(vendor_id, device_id), tier).second;
}

// The "0x" prefix is stripped before the sign, so "0x+10" reads as 16, while "+0x10" fails on 'x'.
// "0x" alone is empty, and "-1" fails on '-'. Leading zeros are unlimited.
std::expected<std::uint32_t, std::string> parse_hex_id(std::string_view text) {
    const auto bad = [&](std::string_view reason) {
        return std::unexpected("bad hex id " + debug_quote(text) + ": " + std::string(reason));
    };
    std::string_view digits = text;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (digits.empty()) return bad("cannot parse integer from empty string");
    if (digits == "+" || digits == "-") return bad("invalid digit found in string");
    if (digits[0] == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    for (const char ch : digits) {
        std::uint32_t d;
        if (ch >= '0' && ch <= '9') d = static_cast<std::uint32_t>(ch - '0');
        else if (ch >= 'a' && ch <= 'f') d = static_cast<std::uint32_t>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') d = static_cast<std::uint32_t>(ch - 'A' + 10);
        else return bad("invalid digit found in string");
        // Digits are taken in order, so an overflow met before a bad digit is what is reported.
        if (value > (UINT32_MAX >> 4)) return bad("number too large to fit in target type");
        // The check above keeps value at most 0x0FFFFFFF before the shift, so no bits are lost.
        // Nine significant digits such as "100000000" fail on the ninth.
        value = (value << 4) | d;
    }
    return value;
}

// The first defect aborts the whole parse. Cards without a tier are skipped before their ids are
// read, so their ids are never validated and never counted as duplicates.
std::expected<GpuTierTable, std::string> parse_gpu_tiers(std::string_view text) {
    auto file = json::read<GpuTiersFile>(text);
    if (!file) return std::unexpected(file.error().message());
    GpuTierTable table;
    for (const auto& card : file->cards) {
        if (!card.tier) continue;
        auto vendor = parse_hex_id(card.vendor_id);
        if (!vendor) return std::unexpected(std::move(vendor.error()));
        auto device = parse_hex_id(card.device_id);
        if (!device) return std::unexpected(std::move(device.error()));
        if (!table.insert(*vendor, *device, *card.tier)) {
            // The longest message, with two eight-digit ids, is 41 characters and fits. "%04x"
            // pads, so vendor 0x10de with device 1 prints "0x10de:0x0001".
            char message[64];
            // Not "%#06x": the alternate form drops the "0x" of a zero.
            std::snprintf(message, sizeof message, "duplicate device id 0x%04x:0x%04x", static_cast<unsigned>(*vendor),
                          static_cast<unsigned>(*device));
            return std::unexpected(std::string(message));
        }
    }
    return table;
}

// The length comes from the size constant, not from a terminator.
std::string_view builtin_gpu_tiers_json() {
    return {reinterpret_cast<const char*>(kBuiltinGpuTiersJson), kBuiltinGpuTiersJsonSize};
}

// With an empty table every lookup finds nothing, so a discrete adapter with enough VRAM grades
// unknown.
GpuTierTable load_gpu_tier_table(std::string_view text) {
    auto parsed = parse_gpu_tiers(text);
    if (parsed) return std::move(*parsed);
    log::error(kHardwareTarget, "bundled gpu-tiers.json invalid; graphics tiers read Unknown",
               {{"error", log::ErrorText{parsed.error()}}});
    return GpuTierTable{};
}

// A function-local static, initialized once even under concurrent first calls, so the parse and
// any error log happen at most once.
const GpuTierTable& gpu_tier_table() {
    static const GpuTierTable table = load_gpu_tier_table(builtin_gpu_tiers_json());
    return table;
}

// Memory stays unknown when the report has no RAM figure. Without a judged adapter, graphics and
// video_memory stay unknown and the table is never asked.
PlayabilityVerdict judge_playability(const HardwareReport& report, const GpuTierTableProvider& table) {
    PlayabilityVerdict v;
    const GpuAdapter* judged = judged_adapter(report);

    if (const auto m = report.system_ram_mb) {
        v.memory = *m >= kMemoryRecommendedMb ? GpuTier::recommended
                   : *m < kMemoryMinimumMb    ? GpuTier::below_min
                                              : GpuTier::minimum;
    }

    if (judged) {
        const std::uint64_t vram = judged->dedicated_vram_mb;
        // An integrated adapter grades below_min whatever its VRAM. The table is consulted only
        // for discrete adapters with at least 5,632 MB.
        if (judged->integrated || vram < kVramMinimumMb) {
            v.graphics = GpuTier::below_min;
        } else {
            v.graphics = table().lookup(judged->vendor_id, judged->device_id).value_or(GpuTier::unknown);
        }
        v.video_memory = vram >= kVramRecommendedMb ? GpuTier::recommended
                         : vram < kVramMinimumMb    ? GpuTier::below_min
                                                    : GpuTier::minimum;
    }

    // Support is reported only when the probe succeeded and found at least one adapter; otherwise
    // it stays unknown.
    v.dx12 = !report.probe_failed && !report.adapters.empty() ? Dx12Support::supported : Dx12Support::unknown;

    const auto any_below = [&] {
        return v.memory == GpuTier::below_min || v.graphics == GpuTier::below_min ||
               v.video_memory == GpuTier::below_min;
    };
    // The order matters. A failed probe wins, then any below_min grade, so 8,000 MB of RAM gives
    // may_struggle even without a judged adapter. Example: 16,384 MB RAM and a discrete 8,192 MB
    // card tiered recommended grade minimum, recommended and recommended, giving good_to_play. An
    // unknown tier likewise yields good_to_play.
    if (report.probe_failed) v.headline = PlayabilityHeadline::couldnt_check;
    else if (any_below()) v.headline = PlayabilityHeadline::may_struggle;
    else if (!judged) v.headline = PlayabilityHeadline::couldnt_check;
    else if (v.memory == GpuTier::recommended && v.graphics == GpuTier::recommended &&
             v.video_memory == GpuTier::recommended) {
        v.headline = PlayabilityHeadline::plays_great;
    } else {
        v.headline = PlayabilityHeadline::good_to_play;
    }

    // Description and VRAM figures are filled only for a judged adapter, while system_ram_mb is
    // copied as is, so a missing figure stays missing.
    if (judged) {
        v.gpu_description = judged->description;
        v.vram_mb = judged->dedicated_vram_mb;
    }
    v.system_ram_mb = report.system_ram_mb;
    return v;
}

PlayabilityVerdict playability_verdict() { return judge_playability(cached_gpu_report()); }

// Each command calls report() on every invocation. If adding probe_gpu fails, its error is
// returned and probe_playability is not registered.
std::expected<void, std::string> register_hardware_commands(CommandBodies& bodies, HardwareReportSource report,
                                                            GpuTierTableProvider table) {
    if (auto added = bodies.add_main("probe_gpu",
                                     [report](const CommandInput&) -> CommandOutcome {
                                         return hardware_report_json(report());
                                     });
        !added) {
        return added;
    }
    return bodies.add_main("probe_playability", [report, table](const CommandInput&) -> CommandOutcome {
        return playability_verdict_json(judge_playability(report(), table));
    });
}

// Enum fields go out as their words, and the optional fields through json::to_value.
json::Value playability_verdict_json(const PlayabilityVerdict& v) {
    json::Value out = json::Value::object();
    out["headline"] = headline_name(v.headline);
    out["memory"] = gpu_tier_name(v.memory);
    out["graphics"] = gpu_tier_name(v.graphics);
    out["video_memory"] = gpu_tier_name(v.video_memory);
    out["dx12"] = dx12_name(v.dx12);
    out["gpu_description"] = json::to_value(v.gpu_description);
    out["vram_mb"] = json::to_value(v.vram_mb);
    out["system_ram_mb"] = json::to_value(v.system_ram_mb);
    return out;
}

}  // namespace corvantis
