/*
 * Verifies an installed game tree against the signature file beside it and, for a heal, reinstalls
 * the tree in full when the patcher reports a difference. Both entry points first locate the
 * install record and signature path through a blocking job. verify_install then runs the patcher's
 * verify directly. heal_game instead goes through heal_in_slot, which requires an idle game and a
 * record with a SKU, takes the install slot, and passes the guard to verify_or_repair. A repair
 * reads the session token, resolves the channel's manifest and runs a full download that shares
 * the guard's cancel flag and progress cell. heal_game wraps the result in telemetry events, and
 * register_heal_commands exposes both entry points as tasks that answer in JSON.
 */
#include "commands/heal.hpp"

#include <sys/stat.h>

#include "commands/install/mod.hpp"
#include "commands/install/progress.hpp"
#include "commands/install/swap.hpp"
#include "commands/launch.hpp"
#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "install/full_download.hpp"
#include "install/sidecar.hpp"
#include "support/runtime.hpp"
#include "telemetry/mod.hpp"

namespace corvantis {

namespace {

template <class T>
using Result = std::expected<T, InstallError>;

// Resolving the install directory, reading the record and the stat all run inside one job handed
// to spawn_blocking. A failure to resolve the directory is returned unchanged.
asio::awaitable<Result<InstallSignature>> locate_installed_signature() {
    auto job = []() -> Result<InstallSignature> {
        auto dir = dirs::resolve_install_dir();
        if (!dir) return std::unexpected(std::move(dir.error()));
        return locate_install_signature(*dir);
    };
    co_return co_await spawn_blocking(std::move(job));
}

// Verify, and on a differing tree reinstall; the slot is held by the caller.
asio::awaitable<Result<HealOutcome>> verify_or_repair(const AppHandle& app, std::shared_ptr<AppState> state,
                                                      const InstallSignature& located, const InstallSlotGuard& guard) {
    // Verifying is published through the slot's progress cell before the patcher starts, so the
    // interface shows the step while it runs.
    publish_progress(events_or_dropped(app.events), *guard.progress_cell(), progress::Verifying{});
    auto verified = co_await run_sidecar_verify(app, located.install_dir, located.signature);
    if (verified) co_return HealOutcome::already_healthy;
    // Only SidecarFailed, the patcher reporting a differing tree, leads to a repair. Any other
    // error, such as SidecarMissing, is returned as it is and nothing is downloaded.
    if (!verified.error().is<InstallError::SidecarFailed>()) co_return std::unexpected(std::move(verified.error()));

    auto store = state->session_store;
    auto read_token = [store] { return store->get(); };
    // The token is read before any manifest fetch; a store failure becomes `io` "OS keystore: ..."
    // through keystore_install_error.
    auto token = co_await spawn_blocking(std::move(read_token));
    if (!token) co_return std::unexpected(keystore_install_error(std::move(token.error())));

    const InstallState& record = located.record;
    // The manifest is resolved from the record's SKU and channel, so a repair installs the
    // channel's current release, not necessarily the version that was installed before.
    auto manifest = co_await resolve_channel_manifest(*state, record.sku, record.channel);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    InstallJob job{located.install_dir, app.events,          state, record.sku, record.channel,
                   guard.cancel_flag(), guard.progress_cell()};
    auto installed = co_await run_full_download_install(std::move(manifest->bytes), std::move(*token), std::move(job));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return HealOutcome::repaired;
}

// Everything up to the slot's release.
asio::awaitable<Result<HealOutcome>> heal_in_slot(const AppHandle& app, std::shared_ptr<AppState> state) {
    // The running-game check comes before the slot is acquired, so a running game fails without
    // taking the slot.
    if (auto idle = ensure_game_not_running(*state); !idle) co_return std::unexpected(std::move(idle.error()));
    auto located = co_await locate_installed_signature();
    if (!located) co_return std::unexpected(std::move(located.error()));
    // The slot and the manifest lookup are both keyed by SKU, so a record without one cannot be
    // repaired here.
    if (located->record.sku.empty()) {
        co_return std::unexpected(InstallError::BadPlan{"install state predates the SKU axis; reinstall to repair"});
    }
    // The guard lives until heal_in_slot returns; verify_or_repair only borrows it, and the slot
    // is released when this frame ends.
    auto guard = acquire_install_slot(state->install_slot, OperationKind::heal, located->record.sku);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return co_await verify_or_repair(app, std::move(state), *located, *guard);
}

}  // namespace

std::expected<InstallSignature, InstallError> locate_install_signature(const std::filesystem::path& install_dir) {
    auto record = read_install_record(install_dir);
    if (!record) return std::unexpected(std::move(record.error()));
    // read_install_record yields an error, which passes through, or an optional; an empty optional
    // means no install exists and becomes BadPlan.
    if (!*record) return std::unexpected(InstallError::BadPlan{"no install state; nothing to verify/repair"});
    auto signature = install_dir / kInstallSignatureFile;
    struct stat st {};
    // stat only checks that the signature file exists; its contents are left to the patcher.
    if (::stat(signature.c_str(), &st) != 0) {
        return std::unexpected(InstallError::BadPlan{std::string(kInstallSignatureFile) + " missing at " +
                                                     display_path(signature) + " \u2014 reinstall to recreate it"});
    }
    return InstallSignature{std::move(**record), install_dir, std::move(signature)};
}

std::string serialize_heal_outcome(HealOutcome outcome) {
    // The quotes are part of the result, so the text parses as a JSON string value.
    return outcome == HealOutcome::repaired ? "\"repaired\"" : "\"already_healthy\"";
}

asio::awaitable<std::expected<void, InstallError>> verify_install(const AppHandle& app) {
    auto located = co_await locate_installed_signature();
    if (!located) co_return std::unexpected(std::move(located.error()));
    // With no events sink the Verifying event is skipped; the emit result is discarded either way,
    // since the verify does not depend on it.
    if (app.events != nullptr) {
        (void)app.events->emit(kInstallProgressEvent, json::to_value(InstallProgress{progress::Verifying{}}));
    }
    co_return co_await run_sidecar_verify(app, located->install_dir, located->signature);
}

asio::awaitable<std::expected<HealOutcome, InstallError>> heal_game(const AppHandle& app,
                                                                    std::shared_ptr<AppState> state) {
    using telemetry::TelemetryEventKind;
    telemetry::track_event(TelemetryEventKind::heal_started);
    // Failure telemetry is recorded only after heal_in_slot returns, which is when its guard has
    // released the slot.
    auto outcome = co_await heal_in_slot(app, std::move(state));
    // The slot is free again here, before the last event and the answer.
    if (!outcome) {
        json::Value props = json::Value::object();
        telemetry::insert_failure_reason(props, outcome.error());
        telemetry::track_event(TelemetryEventKind::heal_failed, std::nullopt, props);
    } else {
        telemetry::track_event(*outcome == HealOutcome::repaired ? TelemetryEventKind::heal_repaired
                                                                 : TelemetryEventKind::heal_healthy);
    }
    co_return outcome;
}

std::expected<void, std::string> register_heal_commands(CommandBodies& bodies) {
    auto added = bodies.add_task("verify_install", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        // The handle is copied into the coroutine frame, which keeps `app` alive for the awaited
        // call as heal_game and verify_install require.
        const AppHandle app = *in.app;
        auto verified = co_await verify_install(app);
        if (!verified) co_return answer_error(verified.error());
        co_return json::Value(nullptr);
    });
    // If the first registration fails, its error is returned and heal_game is not registered.
    if (!added) return added;
    return bodies.add_task("heal_game", [](CommandInput in) -> asio::awaitable<CommandOutcome> {
        const AppHandle app = *in.app;
        auto healed = co_await heal_game(app, in.state);
        if (!healed) co_return answer_error(healed.error());
        // serialize_heal_outcome returns one of two fixed JSON string literals, so the parse
        // always succeeds.
        co_return json::parse(serialize_heal_outcome(*healed)).value();
    });
}

}  // namespace corvantis
