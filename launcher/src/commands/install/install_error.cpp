/*
 * Maps each InstallError variant, through a single visitor, to its code, message text and JSON
 * fields. code(), equality, serialization, display text and stream output are all derived from
 * that one record, so the forms cannot disagree. The from_* helpers wrap foreign errors into fixed
 * variants: HTTP errors become Network, filesystem and keystore errors become Io, JSON errors
 * become StateFile, and signature failures become ManifestVerifyFailed. A new variant needs one
 * lambda here; without it std::visit does not compile.
 */
#include "commands/install/install_error.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "support/error_text.hpp"
#include "support/overloaded.hpp"
#include "support/http.hpp"

namespace corvantis {
namespace {

using Members = std::vector<std::pair<std::string, json::Value>>;

// Everything the three forms are made of: the code, the message text and the fields.
struct Parts {
    // A stable snake_case identifier, used as the JSON `code` member and returned by
    // InstallError::code().
    std::string_view code;
    // Human wording with the field values put in, used for logs and setters.
    std::string text;
    // Key and value pairs in declaration order; the JSON object sorts them later.
    Members fields;
};

using E = InstallError;

// Each lambda builds all three parts at once, so a variant's text and fields are written side by
// side.
Parts parts(const InstallError& error) {
    return std::visit(
        Overloaded{
            [](const E::Network& e) -> Parts {
                // The message appears twice: prefixed in the text, and bare in the `message`
                // field.
                return {"network", "network error: " + e.message, {{"message", e.message}}};
            },
            [](const E::Unauthorized&) -> Parts { return {"unauthorized", "unauthorized", {}}; },
            [](const E::EntitlementRequired&) -> Parts {
                return {"entitlement_required", "entitlement required", {}};
            },
            [](const E::Backend& e) -> Parts {
                // status 500 with message "boom" gives "backend error: 500 boom"; an empty message
                // leaves a trailing space, "backend error: 500 ".
                return {"backend", "backend error: " + std::to_string(e.status) + " " + e.message,
                        {{"status", e.status}, {"message", e.message}}};
            },
            [](const E::ChannelNotFound& e) -> Parts {
                return {"channel_not_found", "channel '" + e.channel + "' not found", {{"channel", e.channel}}};
            },
            [](const E::ManifestVerifyFailed& e) -> Parts {
                return {"manifest_verify_failed", "manifest signature did not verify: " + e.detail,
                        {{"detail", e.detail}}};
            },
            [](const E::ChunkHashMismatch& e) -> Parts {
                return {"chunk_hash_mismatch",
                        "chunk hash mismatch at /chunks/" + e.hash_prefix +
                            ": downloaded bytes do not match the URL hash",
                        {{"hash_prefix", e.hash_prefix}}};
            },
            [](const E::SigHashMismatch& e) -> Parts {
                return {"sig_hash_mismatch",
                        "pelto signature hash mismatch: the fetched .pws does not match the signed manifest's "
                        "pelto_sig_sha256 (expected " +
                            e.expected + ", got " + e.actual + ")",
                        {{"expected", e.expected}, {"actual", e.actual}}};
            },
            [](const E::ManifestCoordinateMismatch& e) -> Parts {
                // The text names the signed manifest's `actual` value before the requested
                // `expected` one, e.g. "manifest version mismatch: the signed manifest says 1.2,
                // but the requested release is 1.3".
                return {"manifest_coordinate_mismatch",
                        "manifest " + e.field + " mismatch: the signed manifest says " + e.actual +
                            ", but the requested release is " + e.expected,
                        {{"field", e.field}, {"expected", e.expected}, {"actual", e.actual}}};
            },
            [](const E::ZstdError& e) -> Parts {
                return {"zstd_error", "zstd decompression failed: " + e.message, {{"message", e.message}}};
            },
            [](const E::Io& e) -> Parts {
                return {"io", "filesystem error: " + e.message, {{"message", e.message}}};
            },
            [](const E::StateFile& e) -> Parts {
                return {"state_file", "install state file is corrupt or unreadable: " + e.message,
                        {{"message", e.message}}};
            },
            [](const E::LauncherTooOld& e) -> Parts {
                return {"launcher_too_old",
                        "launcher too old: this manifest requires version " + e.required + ", you have " +
                            e.current,
                        {{"required", e.required}, {"current", e.current}}};
            },
            [](const E::SidecarFailed& e) -> Parts {
                // The JSON key is "stderr" while the member is stderr_text; exit code 3 gives
                // "patcher sidecar failed (exit 3): ...".
                return {"sidecar_failed",
                        "patcher sidecar failed (exit " + std::to_string(e.exit_code) + "): " + e.stderr_text,
                        {{"exit_code", e.exit_code}, {"stderr", e.stderr_text}}};
            },
            [](const E::SidecarMissing& e) -> Parts {
                return {"sidecar_missing", "patcher sidecar binary missing or unspawnable: " + e.message,
                        {{"message", e.message}}};
            },
            [](const E::Cancelled&) -> Parts { return {"cancelled", "install was cancelled by the user", {}}; },
            [](const E::InstallInProgress& e) -> Parts {
                return {"install_in_progress", "another " + e.kind + " operation is already in progress",
                        {{"kind", e.kind}}};
            },
            [](const E::GameRunning&) -> Parts {
                return {"game_running", "the game is running; stop it before installing, updating, or repairing",
                        {}};
            },
            [](const E::InsufficientDiskSpace& e) -> Parts {
                // required 1000 and available 400 give "not enough disk space: need 1000 bytes,
                // only 400 available".
                return {"insufficient_disk_space",
                        "not enough disk space: need " + std::to_string(e.required_bytes) + " bytes, only " +
                            std::to_string(e.available_bytes) + " available",
                        {{"required_bytes", e.required_bytes}, {"available_bytes", e.available_bytes}}};
            },
            [](const E::BadPlan& e) -> Parts {
                return {"bad_plan", "install is malformed: " + e.message, {{"message", e.message}}};
            },
            [](const E::PrereqInstallFailed& e) -> Parts {
                return {"prereq_install_failed",
                        "prerequisite runtime installer failed (exit " + std::to_string(e.exit_code) + ")",
                        {{"exit_code", e.exit_code}}};
            },
            [](const E::PrereqDeclined&) -> Parts {
                return {"prereq_declined", "prerequisite runtime install was declined at the elevation prompt", {}};
            },
            [](const E::PrereqMissing&) -> Parts {
                return {"prereq_missing", "the Visual C++ runtime is missing; repair the install before playing",
                        {}};
            },
        },
        error.value);
}

}  // namespace

// The full Parts, text included, is built just to return the code; the view points at a string
// literal, so it outlives the temporary.
std::string_view InstallError::code() const { return parts(*this).code; }

bool operator==(const InstallError& a, const InstallError& b) {
    // Equality compares the variant index and the fields only, because the text is derived from
    // them. Field-less variants such as Cancelled are equal whenever their indexes match.
    return a.index() == b.index() && parts(a).fields == parts(b).fields;
}

json::Value serialize_install_error(InstallError error) {
    Parts p = parts(error);
    // `code` is added before sorting, so it takes its byte-order place among the fields. For
    // Backend the order is code, message, status; for SidecarFailed it is code, exit_code, stderr.
    // No variant has a field named `code`, so no key repeats.
    p.fields.emplace_back("code", std::string(p.code));
    std::sort(p.fields.begin(), p.fields.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    json::Value out = json::Value::object();
    for (auto& [key, value] : p.fields) out[key] = std::move(value);
    return out;
}

std::string display_install_error(const InstallError& error) { return parts(error).text; }

// Every HTTP failure becomes Network, carrying only the HTTP error's message text.
InstallError install_error_from_http(const http::Error& error) { return E::Network{error.message()}; }

InstallError install_error_from_io(const std::error_code& error) { return E::Io{os_error_text(error)}; }

InstallError install_error_from_io(std::string text) { return E::Io{std::move(text)}; }

InstallError state_file_error(const json::Error& error) { return E::StateFile{error.message()}; }

// A keystore failure is reported with the generic `io` code; only the "OS keystore: " prefix marks
// where it came from.
InstallError keystore_install_error(std::string store_error) { return E::Io{"OS keystore: " + store_error}; }

InstallError install_error_from_signature(std::string detail) { return E::ManifestVerifyFailed{std::move(detail)}; }

std::ostream& operator<<(std::ostream& out, const InstallError& error) {
    // Writes the serialized object, so test output shows the same sorted members the interface
    // receives.
    return out << json::write_compact(serialize_install_error(error));
}

}  // namespace corvantis
