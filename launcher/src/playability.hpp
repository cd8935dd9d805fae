#pragma once
// The playability verdict: whether this machine is likely to run the game, from
// the hardware report and the built-in GPU tier table (gpu-tiers.json, made by
// tools/gpu-tiers/generate and compiled in).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hardware.hpp"
#include "support/json.hpp"

namespace corvantis {

class CommandBodies;

enum class GpuTier : std::uint8_t { recommended, minimum, below_min, unknown };
std::string_view gpu_tier_name(GpuTier tier);

// Tiers by (PCI vendor id, PCI device id).
class GpuTierTable {
public:
    std::optional<GpuTier> lookup(std::uint32_t vendor_id, std::uint32_t device_id) const;
    bool insert(std::uint32_t vendor_id, std::uint32_t device_id, GpuTier tier);  // false when the pair is there
    std::size_t size() const { return tiers_.size(); }

private:
    static std::uint64_t key(std::uint32_t vendor_id, std::uint32_t device_id) {
        return (std::uint64_t{vendor_id} << 32) | device_id;
    }
    std::unordered_map<std::uint64_t, GpuTier> tiers_;
};

// "0x10de", "0X10DE", "10de" or "+10de"; otherwise "bad hex id \"..\": <reason>".
std::expected<std::uint32_t, std::string> parse_hex_id(std::string_view text);

// The table of a gpu-tiers.json text; any defect is the whole parse's error.
std::expected<GpuTierTable, std::string> parse_gpu_tiers(std::string_view text);

// The built-in text.
std::string_view builtin_gpu_tiers_json();

// The table of `text`, or an empty one after logging why `text` is defective.
GpuTierTable load_gpu_tier_table(std::string_view text);

// The built-in table, parsed on first use; empty (with one error logged) when
// the built-in text is defective.
const GpuTierTable& gpu_tier_table();

enum class PlayabilityHeadline : std::uint8_t { plays_great, good_to_play, may_struggle, wont_run, couldnt_check };
enum class Dx12Support : std::uint8_t { supported, unsupported, unknown };

struct PlayabilityVerdict {
    PlayabilityHeadline headline = PlayabilityHeadline::couldnt_check;
    GpuTier memory = GpuTier::unknown;
    GpuTier graphics = GpuTier::unknown;
    GpuTier video_memory = GpuTier::unknown;
    Dx12Support dx12 = Dx12Support::unknown;
    std::optional<std::string> gpu_description;
    std::optional<std::uint64_t> vram_mb;
    std::optional<std::uint64_t> system_ram_mb;

    friend bool operator==(const PlayabilityVerdict&, const PlayabilityVerdict&) = default;
};

// Asked only when the judged adapter's tier must be looked up.
using GpuTierTableProvider = std::function<const GpuTierTable&()>;

PlayabilityVerdict judge_playability(const HardwareReport& report,
                                     const GpuTierTableProvider& table = gpu_tier_table);

// The verdict for this machine's cached report.
PlayabilityVerdict playability_verdict();

// The answer of `probe_playability`.
json::Value playability_verdict_json(const PlayabilityVerdict& verdict);

// Registers `probe_gpu` and `probe_playability`, which answer from `report`'s
// hardware report and never fail.
using HardwareReportSource = std::function<HardwareReport()>;
std::expected<void, std::string> register_hardware_commands(CommandBodies& bodies,
                                                            HardwareReportSource report = cached_gpu_report,
                                                            GpuTierTableProvider table = gpu_tier_table);

}  // namespace corvantis
