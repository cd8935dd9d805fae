/*
 * Serves the install-status commands. Each one reads or steers the single install slot in the
 * shared state, or looks at the install directory and its `.staging` and `.patch` siblings. Cancel
 * and progress only take the slot lock, so they run inline in their coroutine. Commands that touch
 * the file system are wrapped in `spawn_blocking`. Results reach the caller through
 * `answer_optional` or `answer_nothing`: an error becomes an error answer, an empty result becomes
 * JSON null, and a value becomes its JSON form.
 */
#include "commands/install/status.hpp"

#include <sys/stat.h>

#include "commands/install/swap.hpp"
#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "install/prereq.hpp"
#include "support/runtime.hpp"

namespace corvantis {
namespace {

template <class T>
using Result = std::expected<T, InstallError>;

template <class T>
CommandOutcome answer_optional(const Result<std::optional<T>>& result) {
    if (!result) return answer_error(result.error());
    if (!*result) return json::Value(nullptr);
    return json::to_value(**result);
}

CommandOutcome answer_nothing(const Result<void>& result) {
    if (!result) return answer_error(result.error());
    return json::Value(nullptr);
}

// Claims the slot as a `repair` operation and marks its progress as installing prerequisites. It
// then reads the runtime version on a blocking thread, logs the check and hands the reading to
// `install_vc_runtime`. The slot handle stays in scope across the `co_await`, so the claim lasts
// until the job returns.
asio::awaitable<Result<void>> repair_prerequisites(AppHandle app, AppState& state) {
    auto slot = acquire_install_slot(state.install_slot, OperationKind::repair, "");
    // A refused claim ends here, before any progress is recorded.
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    record_progress(*slot->progress_cell(), progress::InstallingPrerequisites{});
    // The installer's wait blocks until it ends, so the whole check runs off the runtime.
    auto job = [app]() -> Result<void> {
        platform::VcRuntimeHost& host = app.vc_runtime_host();
        EventSink& events = events_or_dropped(app.events);
        const auto reading = read_vc_runtime_version(host);
        log_vc_runtime_install_check(reading);
        return install_vc_runtime(reading, events, host);
    };
    co_return co_await spawn_blocking(std::move(job));
}

}  // namespace

void cancel_install(AppState& state) {
    auto guard = state.install_slot.lock();
    if (!guard) return;
    // Only the flag is set; nothing here waits for the operation to stop.
    if (auto& active = **guard) active->cancel_flag->store(true);
}

Result<std::optional<InstallProgressSnapshot>> get_install_progress(AppState& state) {
    auto guard = state.install_slot.lock();
    if (!guard) return std::unexpected(InstallError::BadPlan{"install slot lock poisoned"});
    return install_slot_snapshot(**guard);
}

Result<std::optional<PendingInstallSummary>> get_pending_install() {
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // `.staging` is checked before `.patch`, and a folder that cannot be stat'ed is skipped. The
    // first readable record wins, so a valid `.staging` record hides one in `.patch`.
    for (const auto& work_dir : {dirs::staging_dir(*dir), dirs::patch_dir(*dir)}) {
        struct stat st {};
        if (::stat(work_dir.c_str(), &st) != 0) continue;
        if (auto record = read_pending_record(work_dir)) return PendingInstallSummary::of(*record);
    }
    return std::nullopt;
}

Result<void> discard_pending_install(AppState& state) {
    // Checked first, so work folders are not removed while an operation holds the slot.
    if (auto free = ensure_install_slot_free(state.install_slot); !free) return free;
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The siblings are named after the install directory: one that could be a
    // root or the data folder itself would name folders that are not ours.
    if (auto valid = dirs::validate_install_dir(*dir); !valid) return valid;
    // If removing `.staging` fails, `.patch` is left untouched and that error is returned.
    if (auto removed = remove_staging_dir(*dir); !removed) return removed;
    return remove_patch_dir(*dir);
}

Result<std::optional<InstallState>> get_install_state() {
    auto dir = dirs::resolve_install_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    return read_install_record(*dir);
}

std::expected<void, std::string> register_install_status_commands(CommandBodies& bodies) {
    const std::pair<std::string_view, TaskBody> commands[] = {
        {"cancel_install",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             cancel_install(*in.state);
             co_return json::Value(nullptr);
         }},
        {"get_install_progress",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             co_return answer_optional(get_install_progress(*in.state));
         }},
        {"get_pending_install",
         [](CommandInput) -> asio::awaitable<CommandOutcome> {
             auto job = [] { return get_pending_install(); };
             co_return answer_optional(co_await spawn_blocking(std::move(job)));
         }},
        {"discard_pending_install",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             // Copying the shared state pointer into the job keeps the state alive while the job
             // runs on the blocking thread.
             auto job = [state = in.state] { return discard_pending_install(*state); };
             co_return answer_nothing(co_await spawn_blocking(std::move(job)));
         }},
        {"get_install_state",
         [](CommandInput) -> asio::awaitable<CommandOutcome> {
             auto job = [] { return get_install_state(); };
             co_return answer_optional(co_await spawn_blocking(std::move(job)));
         }},
        {"repair_prerequisites",
         [](CommandInput in) -> asio::awaitable<CommandOutcome> {
             // Not wrapped in `spawn_blocking` here, because `repair_prerequisites` moves its
             // blocking part off the executor itself.
             co_return answer_nothing(co_await repair_prerequisites(*in.app, *in.state));
         }},
    };
    for (const auto& [name, body] : commands) {
        // Names are added in order; the first refusal is returned at once, and the names before it
        // stay registered.
        if (auto added = bodies.add_task(name, body); !added) return added;
    }
    return {};
}

}  // namespace corvantis
