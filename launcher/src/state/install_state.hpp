#pragma once
// The install record, ".corvantis-install.json" inside the install directory:
// which release of which product the tree holds.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/install/install_error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace corvantis {

inline constexpr const char* kInstallRecordFile = ".corvantis-install.json";

struct InstallState {
    std::string version;
    std::string sku;  // empty when the record has none
    std::string channel;
    std::string manifest_sha256;
    time::Instant installed_at{};
    std::string min_launcher_version;
    std::optional<std::string> entrypoint;  // relative to the install directory

    static auto json_schema() {
        return json::record<InstallState>(
            "InstallState", json::required("version", &InstallState::version),
            json::defaulted("sku", &InstallState::sku), json::required("channel", &InstallState::channel),
            json::required("manifest_sha256", &InstallState::manifest_sha256),
            json::required("installed_at", &InstallState::installed_at),
            json::required("min_launcher_version", &InstallState::min_launcher_version),
            json::optional("entrypoint", &InstallState::entrypoint));
    }
};

// None when the directory holds no record; `state_file` when it cannot be read
// ("read {}: {}") or does not parse (the reader's text alone).
std::expected<std::optional<InstallState>, InstallError> read_install_record(const std::filesystem::path& install_dir);

// Pretty JSON through ".corvantis-install.json.tmp" and a rename, so a crash or a
// full disk leaves the previous record whole; `state_file` on failure.
std::expected<void, InstallError> write_install_record(const std::filesystem::path& install_dir,
                                                       const InstallState& state);

// The `get_install_state` answer: compact, all seven keys, `entrypoint` null when none.
std::string serialize_install_state(const InstallState& state);

// A path as a message shows it.
std::string display_path(const std::filesystem::path& path);

}  // namespace corvantis
