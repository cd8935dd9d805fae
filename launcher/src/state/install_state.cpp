/*
 * Reads and writes an install folder's record file as JSON, and renders paths for error texts. A
 * missing record reads as no state; any other read failure, or text that does not decode as
 * InstallState, becomes a StateFile error. Writing goes through fs::replace_atomically with pretty
 * JSON.
 */
#include "state/install_state.hpp"

#include <system_error>

#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace corvantis {

// Sanitizing the native path gives printable text even for names that are not valid UTF-8.
std::string display_path(const std::filesystem::path& path) { return utf8::sanitize(path.native()); }

std::expected<std::optional<InstallState>, InstallError> read_install_record(const std::filesystem::path& install_dir) {
    const auto path = install_dir / kInstallRecordFile;
    auto bytes = fs::read_file(path);
    if (!bytes) {
        // Only a missing file counts as "no record"; for example, a permission failure is still an
        // error.
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(
            InstallError::StateFile{"read " + display_path(path) + ": " + os_error_text(bytes.error())});
    }
    auto state = json::read<InstallState>(*bytes);
    if (!state) return std::unexpected(state_file_error(state.error()));
    return std::optional<InstallState>(std::move(*state));
}

std::expected<void, InstallError> write_install_record(const std::filesystem::path& install_dir,
                                                       const InstallState& state) {
    const auto path = install_dir / kInstallRecordFile;
    auto written = fs::replace_atomically(path, json::to_pretty(state));
    if (written) return {};
    const auto& e = written.error();
    // A failed write names only the temporary file, while a failed rename names both the temporary
    // and the final path.
    if (e.step == fs::ReplaceError::Step::write) {
        return std::unexpected(InstallError::StateFile{"write " + display_path(e.temp_path) + ": " + e.os_error});
    }
    return std::unexpected(InstallError::StateFile{"rename " + display_path(e.temp_path) + " → " +
                                                   display_path(path) + ": " + e.os_error});
}

// Compact text, unlike the pretty form written to the record file.
std::string serialize_install_state(const InstallState& state) { return json::to_compact(state); }

}  // namespace corvantis
