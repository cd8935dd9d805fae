#pragma once
// What a request for a product and channel means for the install directory:
// install in full, patch forward, nothing, or refuse because the launcher is too
// old; plus the checks and small steps around that decision.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_error.hpp"
#include "commands/install/install_error.hpp"
#include "commands/install/manifest.hpp"
#include "state/install_state.hpp"
#include "support/json.hpp"

namespace corvantis {

// The launcher's own version, which a manifest's `min_launcher_version` is held against.
inline constexpr std::string_view kLauncherVersion = CORVANTIS_VERSION;

namespace plan {
struct CleanInstall {
    std::string target_version;
    static auto json_schema() {
        return json::record<CleanInstall>("CleanInstall",
                                          json::required("target_version", &CleanInstall::target_version));
    }
};
struct DeltaApply {
    std::string from_version;
    std::string target_version;
    static auto json_schema() {
        return json::record<DeltaApply>("DeltaApply", json::required("from_version", &DeltaApply::from_version),
                                        json::required("target_version", &DeltaApply::target_version));
    }
};
struct UpToDate {
    std::string version;
    static auto json_schema() { return json::record<UpToDate>("UpToDate", json::required("version", &UpToDate::version)); }
};
struct NeedsLauncherUpdate {
    std::string required;  // the manifest's text as written
    std::string current;   // the launcher's version
    static auto json_schema() {
        return json::record<NeedsLauncherUpdate>("NeedsLauncherUpdate",
                                                 json::required("required", &NeedsLauncherUpdate::required),
                                                 json::required("current", &NeedsLauncherUpdate::current));
    }
};
}  // namespace plan

// Tagged by `kind`, written first: {"kind":"delta_apply","from_version":…,"target_version":…}.
using InstallPlan = std::variant<plan::CleanInstall, plan::DeltaApply, plan::UpToDate, plan::NeedsLauncherUpdate>;

namespace plan {
inline auto json_schema(json::Tag<InstallPlan>) {
    return json::tagged<InstallPlan>("InstallPlan", "kind",
                                     {"clean_install", "delta_apply", "up_to_date", "needs_launcher_update"});
}
}  // namespace plan

// Compact JSON, `kind` first.
std::string serialize_install_plan(const InstallPlan& plan);

// The release's floor: none when this launcher may install it, the versions when
// its non-empty `min_launcher_version` ranks above ours, `bad_plan` when that
// text is not a version.
std::expected<std::optional<plan::NeedsLauncherUpdate>, InstallError> launcher_floor(const Manifest& manifest);

// In this order: the launcher floor (before anything else), no record or a record
// of another product (clean), the same manifest bytes (up to date), the
// manifest's `prev_version` equal to the installed version (delta), else clean.
// Fails only with `bad_plan`.
std::expected<InstallPlan, InstallError> plan_install(const std::optional<InstallState>& installed,
                                                      std::string_view sku, std::string_view manifest_bytes);

// The signed manifest must be the release the channel lookup named: its version,
// then its product unless it names none; `manifest_coordinate_mismatch`.
std::expected<void, InstallError> check_manifest_coordinates(const Manifest& manifest, std::string_view sku,
                                                             std::string_view expected_version);

// The channel lookup's error as the install road reports it.
InstallError channel_error_to_install_error(const CommandError& error, std::string_view channel);

// The manifest's `patch_pwr_sha256`, or `bad_plan` for a release that cannot be
// installed as a patch.
std::expected<std::string, InstallError> require_delta_pin(const Manifest& manifest, std::string_view from_version,
                                                           std::string_view target_version);

namespace delta_plan {
struct Delta {
    std::string from_version;
    std::string target_version;
};
struct Full {};
struct None {};
}  // namespace delta_plan
using DeltaPlanVersions = std::variant<delta_plan::Delta, delta_plan::Full, delta_plan::None>;

// delta_apply: the pair; clean_install: a full download; otherwise nothing.
DeltaPlanVersions delta_plan_versions(const InstallPlan& plan);

// A fresh private folder "scratch-XXXXXX" (mode 0700) in the patch folder, where
// the patch road keeps the new build's signature; `io`.
std::expected<std::filesystem::path, InstallError> new_patch_scratch_dir(const std::filesystem::path& patch_dir);

// Removes the scratch folders that runs killed before their end left in the patch
// folder; failures are ignored.
void remove_patch_scratch_dirs(const std::filesystem::path& patch_dir);

}  // namespace corvantis
