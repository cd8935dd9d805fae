/*
 * Writes, reads and deletes the pending record in an install's working directory, and turns a
 * record into the compact summary answer. Writing goes through an atomic replace whose error
 * message names the temporary path or the final path depending on which step failed, while reading
 * folds every failure into none.
 */
#include "state/pending.hpp"

#include <system_error>

#include "state/install_state.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"

namespace corvantis {

PendingInstallSummary PendingInstallSummary::of(const PendingInstall& record) {
    // The kind goes out as its schema name, so delta_apply becomes the text "delta_apply" rather
    // than its number 1.
    return {record.sku, record.channel, std::string(corvantis::json_schema(json::Tag<InstallKind>{}).text(record.kind)),
            record.target_version};
}

std::expected<void, InstallError> write_pending_record(const std::filesystem::path& work_dir,
                                                       const PendingInstall& record) {
    const auto path = work_dir / kPendingRecordFile;
    auto written = fs::replace_atomically(path, json::to_pretty(record));
    if (written) return {};
    const auto& e = written.error();
    // A failure in the write step is reported against the temporary file; a failure in any later
    // step is reported against the record's own path.
    if (e.step == fs::ReplaceError::Step::write) {
        return std::unexpected(
            InstallError::Io{"write pending record " + display_path(e.temp_path) + ": " + e.os_error});
    }
    return std::unexpected(InstallError::Io{"commit pending record " + display_path(path) + ": " + e.os_error});
}

std::optional<PendingInstall> read_pending_record(const std::filesystem::path& work_dir) {
    auto bytes = fs::read_file(work_dir / kPendingRecordFile);
    if (!bytes) return std::nullopt;
    auto record = json::read<PendingInstall>(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::expected<void, InstallError> remove_pending_record(const std::filesystem::path& work_dir) {
    // The temporary file is removed as well, so a write interrupted before its rename leaves
    // nothing behind in the directory.
    for (const char* name : {kPendingRecordFile, kPendingRecordTempFile}) {
        std::error_code ec;
        std::filesystem::remove(work_dir / name, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(
                InstallError::Io{"remove pending record " + std::string(name) + ": " + os_error_text(ec)});
        }
    }
    return {};
}

std::string serialize_pending_summary(const PendingInstallSummary& summary) { return json::to_compact(summary); }

}  // namespace corvantis
