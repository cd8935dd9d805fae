#pragma once
// Names of PCI vendors and devices from the PCI ID Repository's list, the file
// Debian's pci.ids package installs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace corvantis::platform {

inline constexpr std::string_view kDebianPciIds = "/usr/share/misc/pci.ids";

class PciIds {
public:
    // An unreadable or missing file gives an empty list, whose names are all
    // the fallbacks below.
    static PciIds load(const std::filesystem::path& path);
    static PciIds parse(std::string_view text);

    // "NVIDIA Corporation AD102 [GeForce RTX 4090]"; lspci's "Vendor 10de" and
    // "Device 2684" stand in for names the list lacks.
    std::string describe(std::uint32_t vendor_id, std::uint32_t device_id) const;

private:
    std::map<std::uint32_t, std::string> vendors_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> devices_;
};

}  // namespace corvantis::platform
