/*
 * Installs a release in full. It parses and gates the manifest, prepares the staging directory on
 * the blocking pool, and runs the chunk phase with a progress emitter beside it. It then fetches
 * the build signature, checks it against the pin, and swaps the result into place. The SHA-256 of
 * the manifest bytes is the fingerprint written into the staging directory's pending record, and a
 * later run resumes only when that record matches it. Once the pending record exists, a failure
 * keeps the staging directory unless `removes_staging` lists its kind.
 */
#include "install/full_download.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <system_error>

#include "commands/install/plan.hpp"
#include "commands/install/swap.hpp"
#include "commands/location.hpp"
#include "config/dirs.hpp"
#include "install/http.hpp"
#include "state/pending.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace corvantis {
namespace {

template <class T>
using Result = std::expected<T, InstallError>;

namespace stdfs = std::filesystem;

}  // namespace

EventSink& job_events(const InstallJob& job) { return events_or_dropped(job.events); }

namespace {

// Steps before any chunk: free space, the resume decision, the staging directory
// and its pending record. Answers whether the run resumes.
Result<bool> prepare_staging(const stdfs::path& install_dir, const stdfs::path& staging, const Manifest& manifest,
                             const PendingInstall& record) {
    // Free space is checked against the manifest's total size before anything is removed or
    // created, so a full disk refuses the run without touching an earlier staging directory.
    if (auto space = ensure_free_space(install_dir, manifest.total_size); !space) {
        return std::unexpected(std::move(space.error()));
    }
    const auto pending = read_pending_record(staging);
    std::error_code ec;
    (void)stdfs::status(staging, ec);
    // A resume needs three things: the staging directory can be stat'ed without error, its pending
    // record can be read, and that record's fingerprint equals this manifest's. Any other case
    // starts over.
    const bool resume = !ec && pending && pending->manifest_sha256 == record.manifest_sha256;
    if (!resume) {
        // Starting over deletes the whole staging directory, so chunks written for another
        // manifest are never mistaken for this one's bytes on disk.
        if (auto removed = remove_staging_dir(install_dir); !removed) return std::unexpected(std::move(removed.error()));
    }
    stdfs::create_directories(staging, ec);
    if (ec) return std::unexpected(install_error_from_io(ec));
    // The record is rewritten on every run, resume or not, and before the first chunk. An
    // interruption at any later point therefore leaves a record that the next run can match.
    if (auto written = write_pending_record(staging, record); !written) return std::unexpected(std::move(written.error()));
    return resume;
}

// After the last chunk: the build signature, checked against the pin, then the
// swap and the install record.
Result<void> finish_install(const InstallJob& job, const stdfs::path& staging, const Manifest& manifest,
                            std::string_view manifest_bytes, const std::optional<std::string>& token) {
    auto client = install_http_client();
    if (!client) return std::unexpected(std::move(client.error()));
    // The signature is written inside the staging tree under its install name, so the swap carries
    // it into place with the files.
    const stdfs::path sig_path = staging / kInstallSignatureFile;
    const Url& base = job.state->cdn_url;
    auto url = build_signature_url(base, job.sku, manifest.version);
    if (!url) return std::unexpected(std::move(url.error()));
    // The token goes with the request only when the signature URL shares the content base's
    // origin.
    if (auto got = download_to_file(*client, url->str(), bearer_for(*url, base, token), sig_path); !got) return got;
    auto bytes = fs::read_file(sig_path);
    if (!bytes) return std::unexpected(install_error_from_io(bytes.error()));
    // The pin is checked against the bytes as read back from disk, so the file that was checked is
    // the file that gets swapped.
    if (auto pinned = check_pws_pin(manifest.pelto_sig_sha256, *bytes); !pinned) return pinned;
    // The pending record is removed only after the pin has matched, so a run that fails before
    // this point keeps its record and can resume.
    if (auto removed = remove_pending_record(staging); !removed) return removed;
    return finalize_install_record(job.install_dir, job.sku, job.channel, manifest, manifest_bytes, staging,
                                   manifest.version);
}

// These error kinds delete the staging directory instead of keeping it for a resume; every other
// failure leaves it in place.
bool removes_staging(const InstallError& error) {
    return error.is<InstallError::ManifestVerifyFailed>() || error.is<InstallError::SigHashMismatch>() ||
           error.is<InstallError::ManifestCoordinateMismatch>() || error.is<InstallError::Cancelled>() ||
           error.is<InstallError::BadPlan>();
}

}  // namespace

asio::awaitable<void> progress_emitter_task(EventSink* events, std::shared_ptr<const DownloadCounters> counters,
                                            std::shared_ptr<const std::atomic<bool>> stop,
                                            std::shared_ptr<const std::atomic<bool>> cancel,
                                            std::shared_ptr<ProgressCell> cell) {
    // Both totals are read once; only the two running counters are reloaded on each tick.
    const std::uint64_t total = counters->total.load();
    const std::uint64_t total_bytes = counters->total_bytes.load();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first event goes out at once, before any wait. Both flags are read only between ticks,
    // so the emitter ends up to 200 ms after either one is raised.
    while (!stop->load() && !cancel->load()) {
        publish_progress(events_or_dropped(events), *cell,
                         progress::DownloadingChunks{counters->fetched.load(), total, counters->bytes_done.load(),
                                                     total_bytes});
        timer.expires_after(std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<void>> with_progress_emitter(const InstallJob& job,
                                                   std::shared_ptr<const DownloadCounters> counters,
                                                   asio::awaitable<Result<void>> phase) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto executor = co_await asio::this_coro::executor;
    using Ended = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    // A channel of capacity one carries the emitter's end. The completion handler fills it whether
    // the emitter returns or throws, and try_send never waits.
    auto emitter_ended = std::make_shared<Ended>(executor, 1);
    asio::co_spawn(executor, progress_emitter_task(job.events, counters, stop, job.cancel_flag, job.progress_cell),
                   [emitter_ended](std::exception_ptr) { emitter_ended->try_send(asio::error_code{}, true); });
    std::optional<Result<void>> result;
    std::exception_ptr thrown;
    // An exception from the phase is held rather than propagated at once. The stop flag is still
    // raised and the emitter still awaited, and the exception is rethrown afterwards.
    try {
        result.emplace(co_await std::move(phase));
    } catch (...) {
        thrown = std::current_exception();
    }
    stop->store(true);
    // Waiting here ensures that no late `downloading_chunks` event can follow whatever the caller
    // publishes next.
    co_await emitter_ended->async_receive(asio::use_awaitable);
    if (thrown) std::rethrow_exception(thrown);
    // `result` holds a value here, because a phase that threw has already been rethrown above.
    co_return std::move(*result);
}

namespace {

// The download phase with its emitter, then the finalisation.
asio::awaitable<Result<void>> download_and_finish(const InstallJob& job, std::shared_ptr<const Manifest> manifest,
                                                  std::shared_ptr<const DownloadPlan> plan, stdfs::path staging,
                                                  const std::string& manifest_bytes,
                                                  const std::optional<std::string>& token, bool resume) {
    auto counters = std::make_shared<DownloadCounters>(plan->total_chunks, plan->total_bytes);
    // The parallelism is read from the environment at this call, so each run sees the current
    // setting. Client time-outs keep the settings' default install profile.
    ChunkDownloadSettings settings{job.state->cdn_url, token, download_parallelism(), resume};
    auto downloaded = co_await with_progress_emitter(
        job, counters, download_chunks(staging, plan, std::move(settings), counters, job.cancel_flag));
    if (!downloaded) co_return downloaded;

    publish_progress(events_or_dropped(job.events), *job.progress_cell, progress::Finalizing{});
    // job, manifest_bytes and token are captured by reference. This coroutine awaits the blocking
    // call before it returns, so they outlive the task.
    auto finish = [&job, staging, manifest, &manifest_bytes, &token] {
        return finish_install(job, staging, *manifest, manifest_bytes, token);
    };
    co_return co_await spawn_blocking(std::move(finish));
}

}  // namespace

asio::awaitable<Result<std::string>> run_full_download_install(std::string manifest_bytes,
                                                              std::optional<std::string> token, InstallJob job) {
    if (auto valid = dirs::validate_install_dir(job.install_dir); !valid) co_return std::unexpected(valid.error());
    auto parsed = parse_manifest(manifest_bytes);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto floor = launcher_floor(*parsed);
    if (!floor) co_return std::unexpected(std::move(floor.error()));
    // launcher_floor answers an optional. A value means the release needs a newer launcher than
    // this one, and the run stops before any change on disk.
    if (*floor) co_return std::unexpected(InstallError::LauncherTooOld{(*floor)->required, (*floor)->current});
    const auto manifest = std::make_shared<const Manifest>(std::move(*parsed));
    const auto plan = std::make_shared<const DownloadPlan>(build_download_plan(*manifest));
    const std::string fingerprint = crypto::sha256_hex(manifest_bytes);
    const stdfs::path staging = dirs::staging_dir(job.install_dir);

    const PendingInstall record{job.sku, job.channel, InstallKind::clean_install, manifest->version, fingerprint,
                                time::now()};
    // Everything is captured by copy, so the blocking task owns all that it reads.
    auto prepare = [install_dir = job.install_dir, staging, manifest, record] {
        return prepare_staging(install_dir, staging, *manifest, record);
    };
    auto resume = co_await spawn_blocking(std::move(prepare));
    if (!resume) co_return std::unexpected(std::move(resume.error()));

    // From here a failure goes through the clean-up rule below.
    auto outcome = co_await download_and_finish(job, manifest, plan, staging, manifest_bytes, token, *resume);
    // Failures before this point come from checks and preparation, and they never delete the
    // staging directory.
    if (!outcome) {
        if (removes_staging(outcome.error())) {
            auto cleanup = [install_dir = job.install_dir] { (void)remove_staging_dir(install_dir); };
            co_await spawn_blocking(std::move(cleanup));
        }
        co_return std::unexpected(std::move(outcome.error()));
    }
    // Done is sent only after the swap and the install record have succeeded, and it carries the
    // version that the manifest names.
    publish_progress(events_or_dropped(job.events), *job.progress_cell, progress::Done{manifest->version});
    co_return manifest->version;
}

}  // namespace corvantis
