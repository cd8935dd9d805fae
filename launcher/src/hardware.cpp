/*
 * Builds one hardware report for the process. probe_gpus lists the DRM cards under a sysfs root
 * and reads each PCI adapter. It names each adapter from a pci.ids table and takes missing VRAM
 * and the driver's integrated flag from Vulkan device data, loading both lazily and only once an
 * adapter appears. classify_adapters then runs classify_gpu_family on each raw adapter to fill
 * vendor, family, integrated and at-risk, and probe_gpus adds system RAM. GpuReportCache keeps
 * that probe to one run per holder. hardware_report_json writes every adapter, while
 * hardware_telemetry_props describes only the adapter chosen by judged_adapter.
 */
#include "hardware.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "log/log.hpp"
#include "platform/pci_ids.hpp"
#include "support/utf8.hpp"

namespace corvantis {
namespace {

// PCI vendor ids compared with each adapter's vendor_id in classify_gpu_family; any other id keeps
// GpuVendor::other and the family "other".
constexpr std::uint32_t kAmd = 0x1002;
constexpr std::uint32_t kNvidia = 0x10DE;
constexpr std::uint32_t kIntel = 0x8086;
constexpr std::uint32_t kMicrosoft = 0x1414;

// Families with a known start-up crash in the game's default graphics mode.
constexpr std::array<std::uint32_t, 2> kAmdVega = {0x687F, 0x66AF};
// Device ids are checked against these lists only when the vendor id is kAmd, and a match in
// either list makes the adapter at risk.
constexpr std::array<std::uint32_t, 5> kAmdPolaris = {0x67DF, 0x67EF, 0x67FF, 0x699F, 0x6FDF};

// Matched in the lower-cased description. None of them holds a letter whose
// full Unicode lower-casing differs from ASCII's in a way that could create or
// break a match, so ASCII lower-casing finds the same.
constexpr std::array<std::string_view, 5> kIntegratedNames = {
    "intel(r) uhd", "intel(r) hd graphics", "intel(r) iris", "radeon(tm) graphics", "radeon(tm) vega",
};

// Lower-cases only the bytes A to Z; every other byte, including those of multi-byte UTF-8, passes
// through unchanged, so "Intel(R) UHD 620" becomes "intel(r) uhd 620".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The description as a report may hold it: valid UTF-8 without white space at the ends.
std::string clean_description(std::string_view raw) { return std::string(utf8::trim(utf8::sanitize(raw))); }

// Truncates rather than rounds: 1,610,612,735 bytes gives 1535 MB, and anything under 1 MiB gives
// 0, which classify_gpu_family treats as integrated because it is below 512.
constexpr std::uint64_t to_mb(std::uint64_t bytes) { return bytes >> 20; }

// The largest device-local heap of the discrete Vulkan device with these ids.
std::optional<std::uint64_t> vulkan_vram(const std::vector<platform::VulkanDevice>& devices,
                                         std::uint32_t vendor_id, std::uint32_t device_id) {
    // The first discrete device with matching ids wins, and integrated or other device types are
    // skipped so their heaps never count as VRAM; no match gives nullopt, which the caller turns
    // into 0.
    for (const auto& d : devices) {
        if (d.type == platform::VulkanDevice::Type::discrete && d.vendor_id == vendor_id &&
            d.device_id == device_id) {
            return d.largest_device_local_heap;
        }
    }
    return std::nullopt;
}

// pci.ids names APUs by their code names ("Cezanne [Radeon Vega Series / Radeon
// Vega Mobile Series]"), which the integrated names never match, and amdgpu
// reports an APU's carve-out as video memory; the driver knows what it is.
bool vulkan_integrated(const std::vector<platform::VulkanDevice>& devices, std::uint32_t vendor_id,
                       std::uint32_t device_id) {
    // Any integrated-type device with the same ids is enough; classify_adapters ORs this flag into
    // the classifier's, so it can only add integrated, never clear it.
    return std::ranges::any_of(devices, [&](const platform::VulkanDevice& d) {
        return d.type == platform::VulkanDevice::Type::integrated && d.vendor_id == vendor_id &&
               d.device_id == device_id;
    });
}

// Replaces the whole report with a default one, leaving no adapters and only probe_failed set;
// probe_gpus still fills system RAM afterwards.
void fail_probe(HardwareReport& report, const std::string& error) {
    log::warn(kHardwareTarget, "gpu probe failed; empty report", {{"error", log::ErrorText{error}}});
    report = HardwareReport{};
    report.probe_failed = true;
}

// Fills `report` in one of two ways: the fail_probe reset when cards cannot be listed, or the
// classify_adapters result for every card that reads as a PCI adapter.
void read_adapters(const GpuProbeSources& sources, HardwareReport& report) {
    auto cards = platform::list_drm_cards(sources.sysfs_root);
    // Only a failure to list the cards fails the probe; a single card that cannot be read is
    // logged and skipped below.
    if (!cards) return fail_probe(report, cards.error());

    std::vector<RawAdapter> raws;
    // Both are read at most once, and only when there is an adapter.
    std::optional<platform::PciIds> names;
    std::optional<std::vector<platform::VulkanDevice>> vulkan;
    // One-based and counted for every card, skipped ones included, so the logged index matches the
    // card's place in the listing.
    std::uint64_t index = 0;
    for (const auto& card : *cards) {
        ++index;
        auto info = platform::read_drm_adapter(card);
        if (!info) {
            log::warn(kHardwareTarget, "GetDesc1 failed; skipping adapter",
                      {{"index", index}, {"error", log::ErrorText{info.error()}}});
            continue;
        }
        if (!*info) continue;  // not a PCI device, like a software renderer
        const auto& a = **info;
        if (!names) names = platform::PciIds::load(sources.pci_ids);
        // An unset Vulkan reader acts like an empty device list: VRAM falls back to 0 unless DRM
        // gave a figure, and driver_integrated stays false.
        if (!vulkan) vulkan = sources.vulkan ? sources.vulkan() : std::vector<platform::VulkanDevice>{};
        // The DRM figure wins whenever present; otherwise the largest device-local heap of a
        // matching discrete Vulkan device is used, else 0.
        const std::uint64_t vram =
            a.vram_bytes ? *a.vram_bytes : vulkan_vram(*vulkan, a.vendor_id, a.device_id).value_or(0);
        // GTT bytes become shared_memory_mb, 0 when DRM gives none; the description is the pci.ids
        // name, sanitized and trimmed.
        raws.push_back({clean_description(names->describe(a.vendor_id, a.device_id)), a.vendor_id, a.device_id,
                        to_mb(vram), to_mb(a.gtt_bytes.value_or(0)),
                        vulkan_integrated(*vulkan, a.vendor_id, a.device_id)});
    }
    // Overwrites the report wholesale, so probe_failed stays false here; with no cards, or only
    // skipped ones, the adapters list is empty.
    report = classify_adapters(std::move(raws));

    log::info(kHardwareTarget, "gpu probe complete",
              {{"adapters", report.adapters.size()}, {"any_at_risk", report.any_at_risk}, {"hybrid", report.hybrid}});
}

}  // namespace

// Also answers "other" for GpuVendor::other and for any value outside the enumerators, since those
// fall out of the switch.
std::string_view gpu_vendor_name(GpuVendor vendor) {
    switch (vendor) {
        case GpuVendor::amd: return "amd";
        case GpuVendor::nvidia: return "nvidia";
        case GpuVendor::intel: return "intel";
        case GpuVendor::microsoft: return "microsoft";
        case GpuVendor::other: break;
    }
    return "other";
}

GpuClass classify_gpu_family(std::uint32_t vendor_id, std::uint32_t device_id, std::string_view description,
                             std::uint64_t dedicated_vram_mb) {
    // Starts as an unknown vendor with family "other", not integrated and not at risk; only the
    // recognised vendor ids below change it.
    GpuClass out{GpuVendor::other, "other", false, false};
    switch (vendor_id) {
        case kAmd:
            out.vendor = GpuVendor::amd;
            if (std::ranges::find(kAmdVega, device_id) != kAmdVega.end()) out.family = "amd-vega";
            else if (std::ranges::find(kAmdPolaris, device_id) != kAmdPolaris.end()) out.family = "amd-polaris";
            else out.family = "amd-other";
            // At risk only for the two listed device families; every other id under this vendor is
            // "amd-other" and not at risk.
            out.at_risk = out.family != "amd-other";
            break;
        // Other recognised vendors have no family lists: the family is the vendor's name and they
        // are never at risk.
        case kNvidia: out = {GpuVendor::nvidia, "nvidia", false, false}; break;
        case kIntel: out = {GpuVendor::intel, "intel", false, false}; break;
        case kMicrosoft: out = {GpuVendor::microsoft, "microsoft", false, false}; break;
        default: break;
    }
    // The integrated test ignores the vendor: 256 MB is integrated whatever the name, and 8192 MB
    // named "Intel(R) Iris Xe" lowers to "intel(r) iris xe", which contains "intel(r) iris", so it
    // is integrated too.
    if (dedicated_vram_mb < 512) {
        out.integrated = true;
    } else {
        const std::string lower = ascii_lower(description);
        out.integrated = std::ranges::any_of(
            kIntegratedNames, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
    }
    return out;
}

HardwareReport classify_adapters(std::vector<RawAdapter> raws) {
    HardwareReport report;
    std::set<GpuVendor> vendors;
    for (auto& raw : raws) {
        GpuAdapter adapter;
        adapter.dedicated_vram_mb = raw.dedicated_vram_mb;
        adapter.shared_memory_mb = raw.shared_memory_mb;
        const GpuClass cls =
            classify_gpu_family(raw.vendor_id, raw.device_id, raw.description, adapter.dedicated_vram_mb);
        adapter.description = std::move(raw.description);
        adapter.vendor = cls.vendor;
        adapter.vendor_id = raw.vendor_id;
        adapter.device_id = raw.device_id;
        adapter.family = cls.family;
        adapter.integrated = cls.integrated || raw.driver_integrated;
        adapter.at_risk = cls.at_risk;
        report.any_at_risk = report.any_at_risk || cls.at_risk;
        // The set holds vendor enums rather than ids, so two different unknown vendors count as
        // one "other".
        if (cls.vendor != GpuVendor::microsoft) vendors.insert(cls.vendor);
        report.adapters.push_back(std::move(adapter));
    }
    // For example, amd with intel gives 2 and is hybrid, while nvidia with microsoft gives 1 and
    // is not.
    report.hybrid = vendors.size() >= 2;
    return report;
}

// The pointer refers into report.adapters and stays valid only while that report and its vector
// are unchanged.
const GpuAdapter* judged_adapter(const HardwareReport& report) {
    const auto& all = report.adapters;
    if (all.empty()) return nullptr;
    if (auto it = std::ranges::find_if(all, &GpuAdapter::at_risk); it != all.end()) return &*it;
    if (auto it = std::ranges::find_if(all, [](const GpuAdapter& a) { return !a.integrated; }); it != all.end()) {
        return &*it;
    }
    return &all.front();
}

GpuProbeSources system_probe_sources() {
    return {"/sys", std::filesystem::path(platform::kDebianPciIds), platform::read_vulkan_devices,
            platform::read_total_memory};
}

HardwareReport probe_gpus(const GpuProbeSources& sources) {
    HardwareReport report;
    read_adapters(sources, report);
    // With no memory reader set, the reading counts as failed: a warning is logged and
    // system_ram_mb stays absent.
    std::expected<std::uint64_t, std::string> memory = std::unexpected(std::string("no memory reader"));
    if (sources.memory) memory = sources.memory();
    if (memory) {
        report.system_ram_mb = to_mb(*memory);
    } else {
        log::warn(kHardwareTarget, "GlobalMemoryStatusEx failed; no RAM readout",
                  {{"error", log::ErrorText{memory.error()}}});
    }
    return report;
}

HardwareReport GpuReportCache::get() {
    // call_once also makes concurrent callers wait for the first probe, and if probe_gpus throws
    // the flag stays unset, so the next call probes again.
    std::call_once(once_, [this] { report_ = probe_gpus(sources_); });
    // report_ is written only inside call_once, so reading it afterwards needs no further locking;
    // each caller gets its own copy.
    return report_;
}

HardwareReport cached_gpu_report() {
    // A function-local static, built thread-safely on the first call; the system sources are fixed
    // at that moment.
    static GpuReportCache cache(system_probe_sources());
    return cache.get();
}

json::Value hardware_report_json(const HardwareReport& report) {
    json::Value adapters = json::Value::array();
    for (const auto& a : report.adapters) {
        json::Value o = json::Value::object();
        o["description"] = a.description;
        o["vendor"] = gpu_vendor_name(a.vendor);
        o["vendor_id"] = a.vendor_id;
        o["device_id"] = a.device_id;
        o["family"] = a.family;
        o["dedicated_vram_mb"] = a.dedicated_vram_mb;
        o["shared_memory_mb"] = a.shared_memory_mb;
        o["integrated"] = a.integrated;
        // Stored as the text "at_risk" or "ok" rather than a boolean, the same form the telemetry
        // uses.
        o["risk_class"] = a.at_risk ? "at_risk" : "ok";
        adapters.push_back(std::move(o));
    }
    json::Value out = json::Value::object();
    out["adapters"] = std::move(adapters);
    out["any_at_risk"] = report.any_at_risk;
    out["hybrid"] = report.hybrid;
    out["probe_failed"] = report.probe_failed;
    out["system_ram_mb"] = json::to_value(report.system_ram_mb);
    if (report.fake_preset) out["fake_preset"] = *report.fake_preset;
    return out;
}

// A reduced set of fields: report-wide flags and counts plus the details of the one adapter
// judged_adapter picks, with its VRAM sent as vram_mb.
json::Value hardware_telemetry_props(const HardwareReport& report) {
    json::Value props = json::Value::object();
    props["hybrid"] = report.hybrid;
    props["probe_failed"] = report.probe_failed;
    props["adapter_count"] = report.adapters.size();
    // Absent values are left out instead of being written as null.
    if (report.system_ram_mb) props["system_ram_mb"] = *report.system_ram_mb;
    if (report.fake_preset) props["fake_gpu_preset"] = *report.fake_preset;
    // With no adapters, none of the gpu_*, integrated, risk_class or vram_mb keys are present.
    if (const GpuAdapter* a = judged_adapter(report)) {
        props["gpu_vendor"] = gpu_vendor_name(a->vendor);
        props["gpu_family"] = a->family;
        props["integrated"] = a->integrated;
        props["risk_class"] = a->at_risk ? "at_risk" : "ok";
        props["vram_mb"] = a->dedicated_vram_mb;
    }
    return props;
}

}  // namespace corvantis
