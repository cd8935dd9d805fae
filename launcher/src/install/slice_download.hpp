#pragma once
// The slice phase of a patch update: the one `.pwr` file the slices are written
// into, the on-disk check of a slice (for resuming), the download of one slice with
// its retries, the task set that runs them, and the hash of the reassembled patch.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/install_error.hpp"
#include "commands/install/manifest.hpp"
#include "install/downloader.hpp"
#include "support/http.hpp"
#include "support/url.hpp"

namespace corvantis {

// Creates the file (and its parents), truncated unless resuming, sized to `size`
// (also when 0); `io` with the system's text.
std::expected<void, InstallError> prepare_pwr_file(const std::filesystem::path& path, std::uint64_t size, bool resume);

// Whether the slice's bytes are in place: its `hash` must be "sha256:" and the
// lowercase hex SHA-256 of exactly the slice's range of `fd`, read in 1 MiB blocks
// (sizes come from the unsigned slice list). A short file is false.
std::expected<bool, InstallError> verify_slice_on_disk(int fd, const Slice& slice);

// Hashes the whole file in 1 MiB reads; "sha256:" + hex must equal `pwr_hash`, else
// `manifest_verify_failed`; `io` when it cannot be read.
std::expected<void, InstallError> verify_reassembled_pwr(const std::filesystem::path& path, std::string_view pwr_hash);

// What every slice task of one run shares, read-only.
struct SliceJob {
    Url base_url;
    std::string sku;
    std::string from_version;
    std::string to_version;
    std::optional<std::string> token;
    std::uint64_t parallelism = 8;
    std::uint32_t max_retries = 3;
    bool resume = false;
};

// The shared handles of one slice phase.
struct SliceRun {
    std::shared_ptr<const SliceJob> job;
    std::shared_ptr<const http::Client> client;
    std::shared_ptr<const std::filesystem::path> pwr_path;
    std::shared_ptr<const std::atomic<bool>> cancel;  // the user's; read before each attempt
    std::shared_ptr<DownloadCounters> counters;
    // Raised by the phase at its first failure: it is the requests' cancel flag, so
    // transfers in flight end, and no further attempt starts.
    std::shared_ptr<std::atomic<bool>> abort;
};

// One slice into the patch file at its offset. With `resume`, a slice whose range
// already hashes right counts without a request. Otherwise up to 1 + max_retries
// GETs, the cancel flag read before each: a 200 body is hashed and written as it
// streams, stopping (the crossing piece unwritten) once it runs past `size`; then
// its length, then its hash. Only `network`, `backend`, `manifest_verify_failed`
// and `chunk_hash_mismatch` are tried again, at once. The counters grow on
// success only.
asio::awaitable<std::expected<void, InstallError>> download_slice_task(Slice slice, SliceRun run);

// Runs one task per slice in list order, at most max(parallelism, 1) at a time. At
// the first failure no further task starts and the running ones are stopped
// through `abort`; every started task has ended when this returns. A task that
// throws is `io` "slice task panic: …".
asio::awaitable<std::expected<void, InstallError>> download_slices(std::vector<Slice> slices, SliceRun run);

}  // namespace corvantis
