#pragma once
// What the machine says about its graphics adapters and memory, in place of the
// Windows adapter enumeration and memory status: the DRM cards under sysfs,
// the Vulkan loader for the video memory that sysfs does not report, and
// sysinfo for the physical memory. The probe (hardware.hpp) turns these
// readings into the report; the readers here only read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::platform {

// One "card<N>" entry of <root>/class/drm.
struct DrmCard {
    std::string name;                   // "card0"
    std::filesystem::path device_dir;   // <root>/class/drm/card0/device
};

// The cards (not connectors such as "card0-DP-1", not "renderD128") in numeric
// order, so card2 comes before card10. A missing class/drm folder is an empty
// list (no DRM driver loaded); any other failure to list it is an error text.
std::expected<std::vector<DrmCard>, std::string> list_drm_cards(const std::filesystem::path& sysfs_root);

// What a PCI card's device folder says about it. The memory figures are bytes
// and present only where the driver reports them (amdgpu does).
struct DrmAdapterInfo {
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::optional<std::uint64_t> vram_bytes;  // device/mem_info_vram_total
    std::optional<std::uint64_t> gtt_bytes;   // device/mem_info_gtt_total
};

// None for a card whose device is not on PCI (no device/vendor file: simpledrm,
// vkms, USB display adapters); an error text when a PCI card's ids cannot be
// read or parsed.
std::expected<std::optional<DrmAdapterInfo>, std::string> read_drm_adapter(const DrmCard& card);

// One physical device as the Vulkan loader lists it.
struct VulkanDevice {
    enum class Type : std::uint8_t { other, integrated, discrete, virtual_gpu, cpu };
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    Type type = Type::other;
    std::uint64_t largest_device_local_heap = 0;  // bytes
};

// The devices of every installed Vulkan driver; empty when there is no driver
// or the loader cannot start an instance.
using VulkanReader = std::function<std::vector<VulkanDevice>()>;
std::vector<VulkanDevice> read_vulkan_devices();

// Total physical memory in bytes, or the system's error text.
using MemoryReader = std::function<std::expected<std::uint64_t, std::string>()>;
std::expected<std::uint64_t, std::string> read_total_memory();

}  // namespace corvantis::platform
