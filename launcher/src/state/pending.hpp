#pragma once
// The pending record, ".corvantis-pending.json" inside the working directory of
// an install whose transfer began and has not finished (the `.staging` sibling
// for a clean install, the `.patch` sibling for a delta update).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/install/install_error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace corvantis {

inline constexpr const char* kPendingRecordFile = ".corvantis-pending.json";
inline constexpr const char* kPendingRecordTempFile = ".corvantis-pending.json.tmp";

enum class InstallKind : std::uint8_t { clean_install = 0, delta_apply = 1 };

inline auto json_schema(json::Tag<InstallKind>) {
    return json::enumeration<InstallKind>(
        "InstallKind", {{"clean_install", InstallKind::clean_install}, {"delta_apply", InstallKind::delta_apply}});
}

struct PendingInstall {
    std::string sku;
    std::string channel;
    InstallKind kind = InstallKind::clean_install;
    std::string target_version;
    std::string manifest_sha256;
    time::Instant started_at{};

    static auto json_schema() {
        return json::record<PendingInstall>(
            "PendingInstall", json::required("sku", &PendingInstall::sku),
            json::required("channel", &PendingInstall::channel), json::required("kind", &PendingInstall::kind),
            json::required("target_version", &PendingInstall::target_version),
            json::required("manifest_sha256", &PendingInstall::manifest_sha256),
            json::required("started_at", &PendingInstall::started_at));
    }
};

// The `get_pending_install` answer.
struct PendingInstallSummary {
    std::string sku;
    std::string channel;
    std::string kind;  // the InstallKind name
    std::string target_version;

    static PendingInstallSummary of(const PendingInstall& record);

    static auto json_schema() {
        return json::record<PendingInstallSummary>(
            "PendingInstallSummary", json::required("sku", &PendingInstallSummary::sku),
            json::required("channel", &PendingInstallSummary::channel),
            json::required("kind", &PendingInstallSummary::kind),
            json::required("target_version", &PendingInstallSummary::target_version));
    }
};

// Through ".corvantis-pending.json.tmp" and a rename; the directory must exist.
// `io` "write pending record {}: {}" (temporary path) or "commit pending record {}: {}".
std::expected<void, InstallError> write_pending_record(const std::filesystem::path& work_dir,
                                                       const PendingInstall& record);

// None when the record is missing, unreadable or malformed.
std::optional<PendingInstall> read_pending_record(const std::filesystem::path& work_dir);

// Deletes the record, then its temporary file; a missing file counts as deleted.
std::expected<void, InstallError> remove_pending_record(const std::filesystem::path& work_dir);

std::string serialize_pending_summary(const PendingInstallSummary& summary);

}  // namespace corvantis
