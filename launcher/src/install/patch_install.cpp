/*
 * Updates an installed release from one version to another with a patch file instead of a full
 * download. The patch file is reassembled from slices in a patch directory and checked against its
 * hash. The patcher sidecar then applies it into the staging directory, and the staged tree is
 * verified against the new release's pinned signature before the swap. A pending record in the
 * patch directory, keyed by the SHA-256 of the manifest bytes, lets an interrupted run resume
 * while the patch file is still there. PatchRun carries the shared inputs by reference from
 * run_patch_install's frame, which outlives every step it awaits.
 */
#include "install/patch_install.hpp"

#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "commands/install/manifest.hpp"
#include "commands/install/plan.hpp"
#include "commands/install/swap.hpp"
#include "commands/location.hpp"
#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "install/http.hpp"
#include "install/sidecar.hpp"
#include "install/slice_download.hpp"
#include "state/pending.hpp"
#include "support/crypto.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace corvantis {
namespace {

template <class T>
using Result = std::expected<T, InstallError>;

namespace stdfs = std::filesystem;

// The paths of one update.
struct PatchPaths {
    stdfs::path install_dir;  // absolute, so no path handed to the patcher reads as a flag
    stdfs::path patch_dir;
    stdfs::path pwr;  // {from}_{to}.pwr in the patch directory
    stdfs::path staging;
};

// Steps before the run proper: the resume decision, the patch directory and its
// pending record. Answers whether the run resumes.
Result<bool> prepare_patch_dir(const PatchPaths& paths, const PendingInstall& record) {
    const auto pending = read_pending_record(paths.patch_dir);
    std::error_code ec;
    // A resume also needs the patch file itself; a matching record whose file has gone starts
    // over.
    const bool file_there = stdfs::exists(paths.pwr, ec);
    const bool resume = file_there && pending && pending->manifest_sha256 == record.manifest_sha256;
    if (!resume) {
        // Starting over removes the whole patch directory, including any slices written for
        // another manifest.
        if (auto removed = remove_patch_dir(paths.install_dir); !removed) return std::unexpected(removed.error());
    } else {
        // On resume only the scratch directories of earlier runs are removed; the patch file and
        // its slices stay.
        remove_patch_scratch_dirs(paths.patch_dir);
    }
    stdfs::create_directories(paths.patch_dir, ec);
    if (ec) return std::unexpected(install_error_from_io(ec));
    // The record is rewritten on every run, before any slice, so a later interruption leaves a
    // record that matches.
    if (auto written = write_pending_record(paths.patch_dir, record); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return resume;
}

// These error kinds delete the patch directory; any other failure keeps it for a resume.
bool removes_patch_dir(const InstallError& error) {
    return error.is<InstallError::ManifestVerifyFailed>() || error.is<InstallError::SigHashMismatch>() ||
           error.is<InstallError::ManifestCoordinateMismatch>() || error.is<InstallError::Cancelled>() ||
           error.is<InstallError::BadPlan>();
}

// What the run proper shares between its steps.
struct PatchRun {
    // These references point into run_patch_install's locals and stay valid because that coroutine
    // awaits patch_and_finish before returning.
    const InstallJob& job;
    const PatchPaths& paths;
    std::shared_ptr<const Manifest> manifest;
    const std::string& manifest_bytes;
    const std::string& pin;
    const std::string& from;
    const std::string& to;
    const std::optional<std::string>& token;
    bool resume = false;
    // A directory created fresh for this run inside the patch directory, and removed after the run
    // whatever its outcome.
    stdfs::path scratch;

    // Reads the shared cancel flag on demand; the steps call it between phases.
    bool cancelled() const { return job.cancel_flag->load(); }
    void publish(const InstallProgress& progress) const {
        publish_progress(job_events(job), *job.progress_cell, progress);
    }
};

// The slice list, fetched and checked against the signed pin, its rules and the
// planned versions.
asio::awaitable<Result<SliceManifest>> fetch_slice_manifest(const PatchRun& run, std::shared_ptr<const http::Client> client) {
    const Url& base = run.job.state->cdn_url;
    auto url = slice_manifest_url(base, run.job.sku, run.from, run.to);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // The client is captured by shared pointer and the URL and token by value, so the blocking
    // task owns everything it uses.
    auto fetch = [client, target = url->str(), token = bearer_for(*url, base, run.token)] {
        return fetch_bytes(*client, target, token, kManifestBodyCap);
    };
    auto body = co_await spawn_blocking(std::move(fetch));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto slices = parse_slice_manifest(*body);
    if (!slices) co_return std::unexpected(std::move(slices.error()));
    // The pin comes first, so a body that does not match the signed pin is refused before its
    // rules or versions are examined.
    if (auto ok = check_slice_pin(*slices, run.pin); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_slice_manifest(*slices); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = check_slice_versions(*slices, run.from, run.to); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(*slices);
}

Result<void> check_disk_space(const PatchRun& run, const SliceManifest& slices) {
    std::uint64_t required = run.manifest->total_size;
    if (!run.resume) {
        // A fresh run needs room for both the release and the whole patch file, and the sum
        // saturates. A total of 2^64-10 plus a patch of 20 gives the maximum rather than wrapping
        // to 9. On resume only the release size counts.
        required = slices.pwr_total_size > std::numeric_limits<std::uint64_t>::max() - required
                       ? std::numeric_limits<std::uint64_t>::max()
                       : required + slices.pwr_total_size;
    }
    return ensure_free_space(run.paths.install_dir, required);
}

// The patch file prepared, every slice in place, the whole checked.
asio::awaitable<Result<void>> slice_phase(const PatchRun& run, SliceManifest slices, SliceRun tasks) {
    auto prepare = [pwr = run.paths.pwr, size = slices.pwr_total_size, resume = run.resume] {
        return prepare_pwr_file(pwr, size, resume);
    };
    if (auto prepared = co_await spawn_blocking(std::move(prepare)); !prepared) co_return prepared;
    if (auto done = co_await download_slices(std::move(slices.slices), tasks); !done) co_return done;
    // A cancel is honoured before the whole-file hash, which reads the entire patch file.
    if (run.cancelled()) co_return std::unexpected(InstallError::Cancelled{});
    auto verify = [pwr = run.paths.pwr, hash = slices.pwr_hash] { return verify_reassembled_pwr(pwr, hash); };
    co_return co_await spawn_blocking(std::move(verify));
}

// The release's signature into the scratch directory, checked against its pin.
asio::awaitable<Result<stdfs::path>> fetch_new_signature(const PatchRun& run, std::shared_ptr<const http::Client> client) {
    const Url& base = run.job.state->cdn_url;
    auto url = build_signature_url(base, run.job.sku, run.to);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // Named after the target version. check_version_file_name keeps this a single file name inside
    // the scratch directory.
    const stdfs::path sig = run.scratch / (run.to + ".pws");
    auto download = [client, target = url->str(), token = bearer_for(*url, base, run.token), sig] {
        return download_to_file(*client, target, token, sig);
    };
    if (auto got = co_await spawn_blocking(std::move(download)); !got) co_return std::unexpected(std::move(got.error()));
    if (run.cancelled()) co_return std::unexpected(InstallError::Cancelled{});
    // The same pin rule as the clean install applies: no pin accepts any signature, otherwise its
    // SHA-256 must match.
    auto check = [sig, pin = run.manifest->pelto_sig_sha256]() -> Result<void> {
        auto bytes = fs::read_file(sig);
        if (!bytes) return std::unexpected(install_error_from_io(bytes.error()));
        return check_pws_pin(pin, *bytes);
    };
    if (auto pinned = co_await spawn_blocking(std::move(check)); !pinned) co_return std::unexpected(std::move(pinned.error()));
    co_return sig;
}

// Apply into staging, verify the staged tree, give it its signature. A failure
// removes the staged tree.
asio::awaitable<Result<void>> build_staged_tree(const PatchRun& run, const stdfs::path& new_sig) {
    static const AppHandle kNoApp{};
    // With no app in the job, an empty AppHandle is passed, which per InstallJob's note means the
    // shell's defaults.
    const AppHandle& app = run.job.app != nullptr ? *run.job.app : kNoApp;
    const PatchPaths& paths = run.paths;
    run.publish(progress::ApplyingPatch{});
    auto built = co_await run_patcher_sidecar(app, sidecar_apply_args(paths.install_dir, paths.pwr, paths.staging));
    if (built) {
        run.publish(progress::Verifying{});
        // Verification runs only after a successful apply, against the signature that was just
        // pinned.
        built = co_await run_sidecar_verify(app, paths.staging, new_sig);
    }
    if (built) {
        auto copy = [new_sig, staged = paths.staging / kInstallSignatureFile]() -> Result<void> {
            std::error_code ec;
            // overwrite_existing lets the copy replace a file already at that name in the staged
            // tree.
            stdfs::copy_file(new_sig, staged, stdfs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(InstallError::Io{"copy .pws into staging: " + os_error_text(ec)});
            return {};
        };
        built = co_await spawn_blocking(std::move(copy));
    }
    // A failure in any of the three steps removes the staged tree, so a half-built staging
    // directory is never left for a swap.
    if (!built) {
        auto cleanup = [dir = paths.install_dir] { (void)remove_staging_dir(dir); };
        co_await spawn_blocking(std::move(cleanup));
    }
    co_return built;
}

// From the HTTP client to the swap; the scratch directory exists throughout.
asio::awaitable<Result<void>> patch_and_finish(const PatchRun& run) {
    auto built_client = install_http_client();
    if (!built_client) co_return std::unexpected(std::move(built_client.error()));
    // The client is held in a shared pointer so the blocking tasks of every step can share it.
    const auto client = std::make_shared<const http::Client>(std::move(*built_client));

    auto slices = co_await fetch_slice_manifest(run, client);
    if (!slices) co_return std::unexpected(std::move(slices.error()));
    auto space = [&run, &slices] { return check_disk_space(run, *slices); };
    if (auto ok = co_await spawn_blocking(std::move(space)); !ok) co_return ok;

    // These counters count slices and patch-file bytes, not release files or chunks.
    auto counters = std::make_shared<DownloadCounters>(slices->slices.size(), slices->pwr_total_size);
    auto job = std::make_shared<SliceJob>();
    job->base_url = run.job.state->cdn_url;
    job->sku = run.job.sku;
    job->from_version = run.from;
    job->to_version = run.to;
    job->token = run.token;
    job->parallelism = download_parallelism();
    job->resume = run.resume;
    // The last member is a fresh flag, false at the start, owned by this run's slice tasks.
    SliceRun tasks{job, client, std::make_shared<const stdfs::path>(run.paths.pwr), run.job.cancel_flag, counters,
                   std::make_shared<std::atomic<bool>>(false)};
    auto downloaded = co_await with_progress_emitter(run.job, counters, slice_phase(run, std::move(*slices), tasks));
    if (!downloaded) co_return downloaded;
    // A cancel raised after the last slice is still honoured before the signature is fetched.
    if (run.cancelled()) co_return std::unexpected(InstallError::Cancelled{});

    auto new_sig = co_await fetch_new_signature(run, client);
    if (!new_sig) co_return std::unexpected(std::move(new_sig.error()));
    auto clear = [dir = run.paths.install_dir] { return remove_staging_dir(dir); };
    // Staging is emptied before the patcher writes into it, so nothing from an earlier run mixes
    // into the new tree.
    if (auto cleared = co_await spawn_blocking(std::move(clear)); !cleared) co_return cleared;
    if (auto built = co_await build_staged_tree(run, *new_sig); !built) co_return built;

    run.publish(progress::Finalizing{});
    auto finalize = [&run] {
        return finalize_install_record(run.paths.install_dir, run.job.sku, run.job.channel, *run.manifest,
                                       run.manifest_bytes, run.paths.staging, run.to);
    };
    co_return co_await spawn_blocking(std::move(finalize));
}

}  // namespace

std::expected<void, InstallError> check_version_file_name(std::string_view version) {
    // The needle has length 3 so that NUL is one of the bytes searched. "1.2" passes, while "..",
    // "1/2" and "1\2" are refused as bad_plan.
    if (version == "." || version == ".." || version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::unexpected(
            InstallError::BadPlan{"version " + debug_quote(version) + " cannot be part of a file name"});
    }
    return {};
}

asio::awaitable<Result<std::string>> run_patch_install(std::string manifest_bytes, std::string from, std::string to,
                                                       std::optional<std::string> token, InstallJob job) {
    if (auto valid = dirs::validate_install_dir(job.install_dir); !valid) co_return std::unexpected(valid.error());
    // Both versions name files (the patch, the new signature); the signature's
    // download would create the parents of whatever they name.
    for (const std::string* version : {&from, &to}) {
        if (auto plain = check_version_file_name(*version); !plain) co_return std::unexpected(plain.error());
    }
    auto parsed = parse_manifest(manifest_bytes);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto pin = require_delta_pin(*parsed, from, to);
    if (!pin) co_return std::unexpected(std::move(pin.error()));
    const auto manifest = std::make_shared<const Manifest>(std::move(*parsed));
    const std::string fingerprint = crypto::sha256_hex(manifest_bytes);

    std::error_code ec;
    PatchPaths paths;
    paths.install_dir = stdfs::absolute(job.install_dir, ec);
    if (ec) co_return std::unexpected(install_error_from_io(ec));
    paths.patch_dir = dirs::patch_dir(paths.install_dir);
    // For from "1.0" and to "1.1" this names "1.0_1.1.pwr".
    paths.pwr = paths.patch_dir / (from + "_" + to + ".pwr");
    paths.staging = dirs::staging_dir(paths.install_dir);

    // The record is kind delta_apply and names the target version, not the manifest's.
    const PendingInstall record{job.sku, job.channel, InstallKind::delta_apply, to, fingerprint, time::now()};
    auto prepare = [&paths, record] { return prepare_patch_dir(paths, record); };
    auto resume = co_await spawn_blocking(std::move(prepare));
    if (!resume) co_return std::unexpected(std::move(resume.error()));

    // From here every outcome goes through the clean-up rule below.
    auto make_scratch = [dir = paths.patch_dir] { return new_patch_scratch_dir(dir); };
    auto scratch = co_await spawn_blocking(std::move(make_scratch));
    Result<void> outcome;
    // A failure to create the scratch directory still passes through the clean-up rule below.
    if (!scratch) {
        outcome = std::unexpected(std::move(scratch.error()));
    } else {
        const PatchRun run{job, paths, manifest, manifest_bytes, *pin, from, to, token, *resume, *scratch};
        outcome = co_await patch_and_finish(run);
        // Scratch is removed after patch_and_finish whether it succeeded or failed, and removal
        // errors are ignored.
        auto drop = [dir = *scratch] {
            std::error_code ignored;
            stdfs::remove_all(dir, ignored);
        };
        co_await spawn_blocking(std::move(drop));
    }
    // Done is sent before the patch directory is removed.
    if (outcome) publish_progress(job_events(job), *job.progress_cell, progress::Done{to});
    // Success also removes the patch directory, its file having been applied. A failure removes it
    // only for the kinds that removes_patch_dir lists.
    if (outcome || removes_patch_dir(outcome.error())) {
        auto cleanup = [dir = paths.install_dir] { (void)remove_patch_dir(dir); };
        co_await spawn_blocking(std::move(cleanup));
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return to;
}

}  // namespace corvantis
