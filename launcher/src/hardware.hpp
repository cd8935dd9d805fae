#pragma once
// The graphics hardware probe: the machine's adapters and physical memory, read
// once per process into one report that the settings screen, the playability
// verdict and the start-up telemetry share. Each caller gets its own copy.
//
// Log events carry the target "hardware".
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu_adapters.hpp"
#include "support/json.hpp"

namespace corvantis {

inline constexpr std::string_view kHardwareTarget = "hardware";

enum class GpuVendor : std::uint8_t { amd, nvidia, intel, microsoft, other };
std::string_view gpu_vendor_name(GpuVendor vendor);  // "amd", "nvidia", ...

struct GpuAdapter {
    std::string description;
    GpuVendor vendor = GpuVendor::other;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::string family;
    std::uint64_t dedicated_vram_mb = 0;
    std::uint64_t shared_memory_mb = 0;
    bool integrated = false;
    bool at_risk = false;  // written as "at_risk" or "ok"

    friend bool operator==(const GpuAdapter&, const GpuAdapter&) = default;
};

struct HardwareReport {
    std::vector<GpuAdapter> adapters;
    bool any_at_risk = false;
    bool hybrid = false;
    bool probe_failed = false;
    std::optional<std::uint64_t> system_ram_mb;
    std::optional<std::string> fake_preset;  // nothing fills it

    friend bool operator==(const HardwareReport&, const HardwareReport&) = default;
};

struct GpuClass {
    GpuVendor vendor;
    std::string_view family;
    bool integrated;
    bool at_risk;
};

// Vendor and family by PCI ids; integrated below 512 MB of dedicated memory or
// by the well-known integrated product names in the description.
GpuClass classify_gpu_family(std::uint32_t vendor_id, std::uint32_t device_id, std::string_view description,
                             std::uint64_t dedicated_vram_mb);

// One adapter as the platform reads it, before classification.
struct RawAdapter {
    std::string description;  // cleaned
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint64_t dedicated_vram_mb = 0;
    std::uint64_t shared_memory_mb = 0;
    bool driver_integrated = false;  // the Vulkan driver calls it an integrated GPU
};

// The report of a completed enumeration: every adapter classified in order
// (integrated by `classify_gpu_family` or by its driver's word),
// `any_at_risk`, and `hybrid` for two or more vendors (Microsoft's not counted,
// every unlisted vendor counted as one "other").
HardwareReport classify_adapters(std::vector<RawAdapter> raws);

// The adapter that the verdict and the telemetry describe: the first at-risk
// one, else the first that is not integrated, else the first; none without
// adapters.
const GpuAdapter* judged_adapter(const HardwareReport& report);

// Where the probe reads; tests point it at fixture trees and fakes.
struct GpuProbeSources {
    std::filesystem::path sysfs_root;
    std::filesystem::path pci_ids;
    platform::VulkanReader vulkan;
    platform::MemoryReader memory;
};
// "/sys", Debian's pci.ids, the Vulkan loader and sysinfo.
GpuProbeSources system_probe_sources();

// Never fails: a failed enumeration is a report with `probe_failed`, a failed
// memory reading leaves `system_ram_mb` absent.
HardwareReport probe_gpus(const GpuProbeSources& sources);

// One probe for the life of the holder, run by the first caller (later ones wait
// for it); every call answers a copy.
class GpuReportCache {
public:
    explicit GpuReportCache(GpuProbeSources sources) : sources_(std::move(sources)) {}
    HardwareReport get();

private:
    GpuProbeSources sources_;
    std::once_flag once_;
    HardwareReport report_;
};

// The process's report, probed from the system sources on first use.
HardwareReport cached_gpu_report();

// The answer of `probe_gpu`.
json::Value hardware_report_json(const HardwareReport& report);

// The props of the "gpu.probe" telemetry event.
json::Value hardware_telemetry_props(const HardwareReport& report);

}  // namespace corvantis
