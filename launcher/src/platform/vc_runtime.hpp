#pragma once
// What the Visual C++ runtime prerequisite needs of the operating system: the
// runtime's registry values and an elevated start of its installer. The rules on
// top (version decoding, the minimum, exit codes) live in install/prereq and are
// the same everywhere; only this layer differs.
//
// Linux has neither the registry nor the runtime, and its games do not need it:
// the Linux layer reports runtime 14.44 as installed, and an installer start
// fails as "file not found" (2).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::platform {

// Registry value types, with the numbers the registry gives them.
enum class RegistryType : std::uint32_t {
    string = 1,         // REG_SZ
    binary = 3,         // REG_BINARY
    dword = 4,          // REG_DWORD, little-endian
    dword_big_endian = 5,  // REG_DWORD_BIG_ENDIAN
    qword = 11,         // REG_QWORD
};

struct RegistryValue {
    RegistryType type = RegistryType::dword;
    std::vector<std::uint8_t> bytes;  // raw, as stored
};

// An open registry key; closed when the object goes away.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // The named value, or none when it is missing or cannot be read.
    virtual std::optional<RegistryValue> value(std::string_view name) const = 0;
};

// A started installer process; its handle is released when the object goes away.
class ElevatedProcess {
public:
    virtual ~ElevatedProcess() = default;
    // Waits without a time limit: the exit code, or the system's error number when
    // the code cannot be read.
    virtual std::expected<std::uint32_t, std::uint32_t> wait() = 0;
};

class VcRuntimeHost {
public:
    virtual ~VcRuntimeHost() = default;

    // HKLM\SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\x64 in the 64-bit view,
    // opened for reading; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> open_runtime_key() = 0;

    // A file shipped with the launcher, by its path relative to the resource folder;
    // the error is the reason it cannot be located.
    virtual std::expected<std::filesystem::path, std::string> resource_path(std::string_view relative) = 0;

    // Starts `file` with `parameters` through the shell, asking for elevation, shown
    // normally, no working folder. The error is the system's error number (low 16
    // bits; 1223 when the user declined the prompt).
    virtual std::expected<std::unique_ptr<ElevatedProcess>, std::uint32_t> start_elevated(
        const std::filesystem::path& file, std::string_view parameters) = 0;
};

// The process-wide host of this platform.
VcRuntimeHost& vc_runtime_host();

}  // namespace corvantis::platform
