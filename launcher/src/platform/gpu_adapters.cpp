/*
 * Reads the raw facts the hardware probe combines: the sorted DRM card folders under a sysfs root,
 * the PCI ids and memory totals in a card's device folder, the physical devices and largest
 * device-local heap from a short-lived Vulkan instance, and total RAM from sysinfo. Each reader
 * stands alone and keeps no state. Failures to read required files become error texts that name
 * the file, while missing memory files become absent values.
 */
#include "platform/gpu_adapters.hpp"

#include <sys/sysinfo.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "support/error_text.hpp"
#include "support/fs.hpp"

namespace corvantis::platform {
namespace stdfs = std::filesystem;
namespace {

// The number of a "card<digits>" name; none for connectors, render nodes and the like.
std::optional<std::uint64_t> card_number(std::string_view name) {
    // A bare "card" is no card; at least one character must follow the prefix.
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    const std::string_view digits = name.substr(4);
    // Digits only, so "card0-DP-1" is rejected here and skipped by the listing.
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) {
        // A digit run too long for 64 bits is kept and sorts after every other card.
        n = std::numeric_limits<std::uint64_t>::max();
    }
    return n;
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto start = s.find_first_not_of(ws);
    if (start == std::string_view::npos) return {};
    // The slice runs from the first to the last non-whitespace byte, and text that is all
    // whitespace gives empty.
    return s.substr(start, s.find_last_not_of(ws) - start + 1);
}

// sysfs writes PCI ids as "0x10de".
std::expected<std::uint32_t, std::string> parse_pci_id(const std::expected<std::string, std::error_code>& text,
                                                       const stdfs::path& file) {
    if (!text) return std::unexpected("cannot read " + file.string() + ": " + os_error_text(text.error()));
    const std::string_view t = trimmed(*text);
    std::uint32_t id = 0;
    // Needs "0x" and at least one hex digit, and the whole rest must parse: "0x10de\n" trims to
    // "0x10de" and gives 0x10de (4318), while "0x10dez" is rejected.
    if (t.size() > 2 && t.starts_with("0x")) {
        const auto [end, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), id, 16);
        if (ec == std::errc() && end == t.data() + t.size()) return id;
    }
    return std::unexpected("invalid PCI id " + debug_quote(t) + " in " + file.string());
}

// A decimal byte count; none when the file is missing or not a number.
std::optional<std::uint64_t> read_bytes(const stdfs::path& file) {
    auto text = fs::read_file(file);
    if (!text) return std::nullopt;
    const std::string_view t = trimmed(*text);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Whitespace-only text, a sign, trailing bytes or a value beyond 64 bits all give none rather
    // than an error.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

VulkanDevice::Type device_type(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return VulkanDevice::Type::integrated;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return VulkanDevice::Type::discrete;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return VulkanDevice::Type::virtual_gpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return VulkanDevice::Type::cpu;
        default: return VulkanDevice::Type::other;
    }
}

}  // namespace

std::expected<std::vector<DrmCard>, std::string> list_drm_cards(const stdfs::path& sysfs_root) {
    const stdfs::path drm = sysfs_root / "class" / "drm";
    std::error_code ec;
    stdfs::directory_iterator it(drm, ec);
    // Only a missing folder is an empty list, and any other opening error skips the loop and is
    // reported below.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<DrmCard>{};
    std::vector<std::pair<std::uint64_t, DrmCard>> numbered;
    // increment(ec) records a failure partway through the listing, which ends the loop and is
    // reported as an error.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (const auto n = card_number(name)) numbered.push_back({*n, DrmCard{name, it->path() / "device"}});
    }
    if (ec) return std::unexpected("cannot list " + drm.string() + ": " + os_error_text(ec));
    // Numeric order first, so card2 (2) comes before card10 (10). The name breaks a tie of
    // numbers, as for "card01" and "card1", both 1.
    std::ranges::sort(numbered, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
    });
    std::vector<DrmCard> cards;
    for (auto& [n, card] : numbered) cards.push_back(std::move(card));
    return cards;
}

std::expected<std::optional<DrmAdapterInfo>, std::string> read_drm_adapter(const DrmCard& card) {
    const stdfs::path vendor_file = card.device_dir / "vendor";
    const auto vendor_text = fs::read_file(vendor_file);
    // Only a missing vendor file marks a card as non-PCI, and other read errors reach
    // parse_pci_id, which reports them with the file name.
    if (!vendor_text && vendor_text.error() == std::errc::no_such_file_or_directory) return std::nullopt;

    DrmAdapterInfo info;
    auto vendor = parse_pci_id(vendor_text, vendor_file);
    if (!vendor) return std::unexpected(std::move(vendor.error()));
    const stdfs::path device_file = card.device_dir / "device";
    auto device = parse_pci_id(fs::read_file(device_file), device_file);
    if (!device) return std::unexpected(std::move(device.error()));
    info.vendor_id = *vendor;
    info.device_id = *device;
    // The memory files are optional, and a missing or unreadable one leaves the figure absent
    // without failing the card.
    info.vram_bytes = read_bytes(card.device_dir / "mem_info_vram_total");
    info.gtt_bytes = read_bytes(card.device_dir / "mem_info_gtt_total");
    return info;
}

std::vector<VulkanDevice> read_vulkan_devices() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "corvantis-launcher";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    // No instance means no loader or driver, which is an empty list rather than an error.
    if (vkCreateInstance(&create, nullptr, &instance) != VK_SUCCESS) return {};

    std::vector<VulkanDevice> out;
    std::uint32_t count = 0;
    std::vector<VkPhysicalDevice> devices;
    // Count first, then fill; the second resize shrinks the vector to the count the second call
    // actually wrote.
    VkResult listed = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (listed == VK_SUCCESS) {
        devices.resize(count);
        listed = vkEnumeratePhysicalDevices(instance, &count, devices.data());
        devices.resize(count);
    }
    // VK_INCOMPLETE still gives valid handles for the devices written, so those are used.
    if (listed == VK_SUCCESS || listed == VK_INCOMPLETE) {
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties props{};
            vkGetPhysicalDeviceProperties(device, &props);
            VkPhysicalDeviceMemoryProperties memory{};
            vkGetPhysicalDeviceMemoryProperties(device, &memory);
            VulkanDevice d{props.vendorID, props.deviceID, device_type(props.deviceType), 0};
            // The heap count is also bounded by the array size before indexing.
            for (std::uint32_t h = 0; h < memory.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h) {
                if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
                    // Only device-local heaps count, and the largest one is kept, not their sum.
                    d.largest_device_local_heap = std::max<std::uint64_t>(d.largest_device_local_heap,
                                                                          memory.memoryHeaps[h].size);
                }
            }
            out.push_back(d);
        }
    }
    vkDestroyInstance(instance, nullptr);
    return out;
}

std::expected<std::uint64_t, std::string> read_total_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::unexpected(os_error_text(errno));
    // totalram counts units of mem_unit bytes. The product is formed in 128 bits so it cannot
    // overflow and is then clamped to the 64-bit maximum.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(info.totalram) * info.mem_unit;
    return bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(bytes);
}

}  // namespace corvantis::platform
