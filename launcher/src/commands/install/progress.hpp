#pragma once
// How far a running install-type operation is: the record sent as
// "install://progress" and kept in the operation's progress cell, and the
// snapshot that `get_install_progress` answers from that cell.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "events.hpp"
#include "support/json.hpp"
#include "support/sync.hpp"

namespace corvantis {

inline constexpr std::string_view kInstallProgressEvent = "install://progress";

namespace progress {
struct FetchingManifest {
    static auto json_schema() { return json::record<FetchingManifest>("FetchingManifest"); }
};
struct VerifyingManifest {
    static auto json_schema() { return json::record<VerifyingManifest>("VerifyingManifest"); }
};
struct InstallingPrerequisites {
    static auto json_schema() { return json::record<InstallingPrerequisites>("InstallingPrerequisites"); }
};
// `fetched` and `bytes_done` run; `total` and `total_bytes` are fixed by the plan.
struct DownloadingChunks {
    std::uint64_t fetched = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    static auto json_schema() {
        return json::record<DownloadingChunks>(
            "DownloadingChunks", json::required("fetched", &DownloadingChunks::fetched),
            json::required("total", &DownloadingChunks::total),
            json::required("bytes_done", &DownloadingChunks::bytes_done),
            json::required("total_bytes", &DownloadingChunks::total_bytes));
    }
};
struct ApplyingPatch {
    static auto json_schema() { return json::record<ApplyingPatch>("ApplyingPatch"); }
};
struct Verifying {
    static auto json_schema() { return json::record<Verifying>("Verifying"); }
};
struct Finalizing {
    static auto json_schema() { return json::record<Finalizing>("Finalizing"); }
};
// `version` is the release that has just been installed.
struct Done {
    std::string version;
    static auto json_schema() { return json::record<Done>("Done", json::required("version", &Done::version)); }
};
}  // namespace progress

// Tagged by `phase`, written first: {"phase":"downloading_chunks","fetched":3,...}.
using InstallProgress =
    std::variant<progress::FetchingManifest, progress::VerifyingManifest, progress::InstallingPrerequisites,
                 progress::DownloadingChunks, progress::ApplyingPatch, progress::Verifying, progress::Finalizing,
                 progress::Done>;

namespace progress {
// Found by argument-dependent lookup through the alternatives' namespace.
inline auto json_schema(json::Tag<InstallProgress>) {
    return json::tagged<InstallProgress>("InstallProgress", "phase",
                                         {"fetching_manifest", "verifying_manifest", "installing_prerequisites",
                                          "downloading_chunks", "applying_patch", "verifying", "finalizing",
                                          "done"});
}
}  // namespace progress


// The last progress an operation recorded; shared by its slot entry and its guard.
using ProgressCell = Poisonable<std::optional<InstallProgress>>;

struct InstallProgressSnapshot {
    std::string sku;
    std::string kind;  // the holder's operation kind name
    std::optional<InstallProgress> progress;
    static auto json_schema() {
        return json::record<InstallProgressSnapshot>("InstallProgressSnapshot",
                                                     json::required("sku", &InstallProgressSnapshot::sku),
                                                     json::required("kind", &InstallProgressSnapshot::kind),
                                                     json::optional("progress", &InstallProgressSnapshot::progress));
    }
};

// Stores a copy in the cell; a poisoned cell is left alone.
void record_progress(ProgressCell& cell, const InstallProgress& progress);

// Records, then sends "install://progress" with the progress as payload. A failed
// send is dropped; the cell keeps the recorded value.
void publish_progress(EventSink& sink, ProgressCell& cell, const InstallProgress& progress);

// Compact JSON: {"sku":…,"kind":…,"progress":{…} or null}.
std::string serialize_progress_snapshot(const InstallProgressSnapshot& snapshot);

}  // namespace corvantis
