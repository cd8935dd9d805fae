#include "commands/install/progress.hpp"

namespace corvantis {

void record_progress(ProgressCell& cell, const InstallProgress& progress) {
    auto guard = cell.lock();
    if (!guard) return;  // poisoned: the cell reads as absent anyway
    **guard = progress;
}

void publish_progress(EventSink& sink, ProgressCell& cell, const InstallProgress& progress) {
    // Recording comes first, so the cell holds the value even when the send fails.
    record_progress(cell, progress);
    (void)sink.emit(kInstallProgressEvent, json::to_value(progress));
}

std::string serialize_progress_snapshot(const InstallProgressSnapshot& snapshot) { return json::to_compact(snapshot); }

}  // namespace corvantis
