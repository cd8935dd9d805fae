#pragma once
// The operating-system record of crash reports and telemetry, read from
// /etc/os-release (else /usr/lib/os-release) and uname. Built fresh on each call;
// every missing piece has a fallback, so it cannot fail.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::platform {

struct OsInfo {
    std::string name;                            // "linux"
    std::string version;                         // the kernel release, else "unknown"
    std::optional<std::string> display_version;  // PRETTY_NAME of os-release
    std::optional<std::uint32_t> build;          // VERSION_ID when it is a plain number
    std::string arch;                            // the machine name, e.g. "x86_64"
};

struct UnameInfo {
    std::string release;
    std::string machine;
};

// Where the record comes from; tests point them elsewhere.
struct OsInfoSources {
    std::filesystem::path root = "/";                         // os-release files are read below it
    std::function<std::optional<UnameInfo>()> uname;          // none: uname(2)
};

OsInfo os_info(const OsInfoSources& sources = {});

// An optional "+", then decimal digits and nothing else, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The value of `key` in os-release text: quotes removed and backslash escapes
// of double-quoted values resolved; none when the key is not there.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

}  // namespace corvantis::platform
