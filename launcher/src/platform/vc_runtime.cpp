/*
 * Supplies the Linux side of the runtime-prerequisite host. It has a registry key that answers
 * fixed values so the runtime counts as present, a resource lookup relative to the running
 * executable, and an installer start that fails. vc_runtime_host hands out one function-local
 * static host, built on first call and shared by every caller.
 */
#include "platform/vc_runtime.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/error_text.hpp"

namespace corvantis::platform {
namespace {

// The values a current runtime would carry: Installed 1, version 14.44.0.
class LinuxRuntimeKey final : public RegistryKey {
public:
    // Only the four names below are answered; any other name yields no value, just as a missing
    // registry value would.
    std::optional<RegistryValue> value(std::string_view name) const override {
        std::uint32_t v = 0;
        if (name == "Installed") v = 1;
        else if (name == "Major") v = 14;
        else if (name == "Minor") v = 44;
        else if (name == "Bld") v = 0;
        else return std::nullopt;
        // Packed as four little-endian bytes to match RegistryType::dword; for Minor, 44 gives the
        // bytes 44, 0, 0, 0.
        return RegistryValue{RegistryType::dword,
                             {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}};
    }
};

class LinuxHost final : public VcRuntimeHost {
public:
    std::unique_ptr<RegistryKey> open_runtime_key() override { return std::make_unique<LinuxRuntimeKey>(); }

    // Resources sit in a "resources" folder beside the executable.
    std::expected<std::filesystem::path, std::string> resource_path(std::string_view relative) override {
        std::error_code ec;
        // /proc/self/exe links to the running binary, so its target is the executable's absolute
        // path; a read failure is returned as error text.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(os_error_text(ec));
        // The result is the executable's folder joined with `relative`, with nothing in between.
        return exe.parent_path() / std::filesystem::path(relative);
    }

    // There is no Windows installer to run here.
    std::expected<std::unique_ptr<ElevatedProcess>, std::uint32_t> start_elevated(const std::filesystem::path&,
                                                                                  std::string_view) override {
        return std::unexpected(2u);  // ERROR_FILE_NOT_FOUND
    }
};

}  // namespace

VcRuntimeHost& vc_runtime_host() {
    // Constructed once on first call, with initialization that C++ makes thread-safe, and kept
    // until program exit.
    static LinuxHost host;
    return host;
}

}  // namespace corvantis::platform
