/*
 * Reads the pci.ids text line by line into two maps: vendors from lines at column zero, and
 * devices from lines indented by one tab, keyed by the vendor most recently read. describe looks
 * up both maps and falls back to lspci-style "Vendor xxxx" or "Device xxxx" text for each name
 * that is missing.
 */
#include "platform/pci_ids.hpp"

#include <charconv>
#include <cstdio>
#include <optional>

#include "support/fs.hpp"

namespace corvantis::platform {
namespace {

// "10de  NVIDIA Corporation" -> (0x10de, "NVIDIA Corporation"): four hex digits,
// white space, the name.
std::optional<std::pair<std::uint32_t, std::string_view>> id_and_name(std::string_view line) {
    // The shortest line accepted is four hex digits, one blank and one name character, which makes
    // six characters.
    if (line.size() < 6) return std::nullopt;
    std::uint32_t id = 0;
    // Parsing is limited to four characters, and the end must be exactly there with a blank after
    // it. This rejects "10d X" and "10de0 X".
    const auto [end, ec] = std::from_chars(line.data(), line.data() + 4, id, 16);
    if (ec != std::errc() || end != line.data() + 4 || (line[4] != ' ' && line[4] != '\t')) return std::nullopt;
    // The name starts at the blank, which the next step skips along with any others.
    std::string_view name = line.substr(4);
    const auto start = name.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    name.remove_prefix(start);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) name.remove_suffix(1);
    return std::pair{id, name};
}

// lspci's stand-in for a name the list lacks: "Vendor 10de".
std::string unnamed(const char* what, std::uint32_t id) {
    char buf[32];
    // %04x pads to four lowercase hex digits: 0x10de gives "Vendor 10de", 0x8 gives "Vendor 0008".
    std::snprintf(buf, sizeof buf, "%s %04x", what, static_cast<unsigned>(id));
    return buf;
}

}  // namespace

PciIds PciIds::load(const std::filesystem::path& path) {
    auto text = fs::read_file(path);
    // A file that cannot be read gives empty maps, so describe returns fallbacks only.
    return text ? parse(*text) : PciIds{};
}

PciIds PciIds::parse(std::string_view text) {
    PciIds out;
    std::optional<std::uint32_t> vendor;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without a newline consumes the rest of the text.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == '#') continue;
        // The device classes follow the vendors; their indented lines are not devices.
        if (line.starts_with("C ")) break;
        if (line[0] != '\t') {
            const auto entry = id_and_name(line);
            // A vendor line that does not parse clears the current vendor, so the device lines
            // under it are skipped rather than filed under the previous vendor.
            vendor = entry ? std::optional(entry->first) : std::nullopt;
            // With a repeated id, emplace keeps the first name.
            if (entry) out.vendors_.emplace(entry->first, entry->second);
        } else if (vendor && line.size() > 1 && line[1] != '\t') {  // "\t\t" lines are subsystems
            // The single leading tab is stripped before the id is parsed.
            if (const auto entry = id_and_name(line.substr(1))) out.devices_.emplace(std::pair{*vendor, entry->first}, entry->second);
        }
    }
    return out;
}

std::string PciIds::describe(std::uint32_t vendor_id, std::uint32_t device_id) const {
    const auto vendor = vendors_.find(vendor_id);
    const auto device = devices_.find({vendor_id, device_id});
    // The two halves fall back separately: a known vendor with an unknown device gives "NVIDIA
    // Corporation Device 2684".
    return (vendor != vendors_.end() ? vendor->second : unnamed("Vendor", vendor_id)) + " " +
           (device != devices_.end() ? device->second : unnamed("Device", device_id));
}

}  // namespace corvantis::platform
