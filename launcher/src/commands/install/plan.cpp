/*
 * Decides what an install request means from the install record and the manifest bytes, and
 * supplies the checks around that decision: the launcher floor, the coordinates, the delta pin and
 * the mapping of channel errors. It also creates, and later removes by their "scratch-" prefix,
 * the patch road's scratch folders.
 */
#include "commands/install/plan.hpp"

#include <stdlib.h>

#include <cerrno>
#include <vector>

#include "support/crypto.hpp"
#include "support/error_text.hpp"
#include "support/semver.hpp"
#include "support/overloaded.hpp"

namespace corvantis {

std::string serialize_install_plan(const InstallPlan& plan) { return json::to_compact(plan); }

std::expected<std::optional<plan::NeedsLauncherUpdate>, InstallError> launcher_floor(const Manifest& manifest) {
    // An empty min_launcher_version means the release sets no floor.
    if (manifest.min_launcher_version.empty()) return std::nullopt;
    auto required = semver::Version::parse(manifest.min_launcher_version);
    if (!required) {
        return std::unexpected(InstallError::BadPlan{"manifest min_launcher_version " + manifest.min_launcher_version +
                                                     ": " + required.error()});
    }
    // Versions compare in semver order, so "1.10.0" ranks above "1.9.0"; the answer keeps the
    // manifest's text exactly as written.
    const auto own = semver::Version::parse(kLauncherVersion);
    if (*own < *required) return plan::NeedsLauncherUpdate{manifest.min_launcher_version, std::string(kLauncherVersion)};
    return std::nullopt;
}

std::expected<InstallPlan, InstallError> plan_install(const std::optional<InstallState>& installed,
                                                      std::string_view sku, std::string_view manifest_bytes) {
    auto manifest = parse_manifest(manifest_bytes);
    if (!manifest) return std::unexpected(std::move(manifest.error()));

    auto floor = launcher_floor(*manifest);
    if (!floor) return std::unexpected(std::move(floor.error()));
    if (*floor) return std::move(**floor);

    // The digest is taken over the raw bytes, so any byte change in the manifest, even whitespace,
    // ends UpToDate.
    const std::string digest = crypto::sha256_hex(manifest_bytes);
    // A record with an empty sku counts as this product. For example, installed sku "" at version
    // "1.2" against a manifest whose prev_version is "1.2" yields DeltaApply from "1.2" to the
    // manifest version.
    if (!installed || (!installed->sku.empty() && installed->sku != sku)) {
        return plan::CleanInstall{manifest->version};
    }
    if (installed->manifest_sha256 == digest) return plan::UpToDate{installed->version};
    // A delta is chosen only when the manifest names exactly the installed version as its
    // predecessor. For example, installed 1.0 against a 1.2 manifest whose prev_version is 1.1
    // falls through to a clean install.
    if (manifest->prev_version && *manifest->prev_version == installed->version) {
        return plan::DeltaApply{installed->version, manifest->version};
    }
    return plan::CleanInstall{manifest->version};
}

std::expected<void, InstallError> check_manifest_coordinates(const Manifest& manifest, std::string_view sku,
                                                             std::string_view expected_version) {
    if (manifest.version != expected_version) {
        return std::unexpected(
            InstallError::ManifestCoordinateMismatch{"version", std::string(expected_version), manifest.version});
    }
    // A manifest with an empty sku is accepted for any product.
    if (!manifest.sku.empty() && manifest.sku != sku) {
        return std::unexpected(InstallError::ManifestCoordinateMismatch{"sku", std::string(sku), manifest.sku});
    }
    return {};
}

InstallError channel_error_to_install_error(const CommandError& error, std::string_view channel) {
    // Network failures keep their message, and a backend 404 means the channel does not exist. Any
    // other backend status is passed through, and any other error alternative becomes Backend with
    // status 0.
    if (const auto* e = std::get_if<CommandError::Network>(&error.value)) return InstallError::Network{e->message};
    if (const auto* e = std::get_if<CommandError::Backend>(&error.value)) {
        if (e->status == 404) return InstallError::ChannelNotFound{std::string(channel)};
        return InstallError::Backend{e->status, e->message};
    }
    return InstallError::Backend{0, "unexpected channels error"};
}

std::expected<std::string, InstallError> require_delta_pin(const Manifest& manifest, std::string_view from_version,
                                                           std::string_view target_version) {
    if (manifest.patch_pwr_sha256) return *manifest.patch_pwr_sha256;
    return std::unexpected(InstallError::BadPlan{
        "delta release " + std::string(from_version) + "\u2192" + std::string(target_version) +
        " is not sliced/pinned (manifest lacks patch_pwr_sha256); re-publish it through the release umbrella"});
}

// UpToDate and NeedsLauncherUpdate both map to None, which update_download_size answers as 0
// bytes.
DeltaPlanVersions delta_plan_versions(const InstallPlan& plan) {
    return std::visit(Overloaded{
                          [](const plan::DeltaApply& d) -> DeltaPlanVersions {
                              return delta_plan::Delta{d.from_version, d.target_version};
                          },
                          [](const plan::CleanInstall&) -> DeltaPlanVersions { return delta_plan::Full{}; },
                          [](const auto&) -> DeltaPlanVersions { return delta_plan::None{}; },
                      },
                      plan);
}

namespace {
constexpr std::string_view kScratchPrefix = "scratch-";
}  // namespace

// mkdtemp makes the folder with a name nobody could predict, mode 0700, and fails
// rather than adopt a folder that is already there. It lives in the patch folder,
// not the system's temporary folder, so a run killed before its end leaves it
// where the update's own clean-up finds it.
std::expected<std::filesystem::path, InstallError> new_patch_scratch_dir(const std::filesystem::path& patch_dir) {
    // mkdtemp replaces the trailing six X's in place, so the path is kept in a mutable string and
    // handed over through data(). On success, name holds the created path; on failure, errno's
    // text becomes an io error.
    std::string name = (patch_dir / (std::string(kScratchPrefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(InstallError::Io{os_error_text(errno)});
    return std::filesystem::path(name);
}

void remove_patch_scratch_dirs(const std::filesystem::path& patch_dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    // Matches are collected first and removed afterwards, so removal does not disturb the
    // directory iteration. A read error ends the scan but keeps what was found so far. Matching is
    // by name prefix only, so a plain file named "scratch-…" is removed as well.
    for (std::filesystem::directory_iterator it(patch_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(kScratchPrefix)) found.push_back(it->path());
    }
    for (const auto& dir : found) std::filesystem::remove_all(dir, ec);
}

}  // namespace corvantis
