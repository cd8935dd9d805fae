#pragma once
// A clean install's downloads: the flattened download plan of a manifest, the
// output files pre-sized in the staging directory, the on-disk check that lets an
// interrupted download resume, the chunk phase itself (one task per file), the
// build signature's pin, and how many downloads may run at once.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "commands/install/install_error.hpp"
#include "commands/install/manifest.hpp"
#include "support/http.hpp"
#include "support/url.hpp"

namespace corvantis {

struct OutputFile {
    std::string path;  // as the manifest gives it
    std::uint64_t size = 0;
};

struct ChunkJob {
    std::string hash;
    std::uint64_t size = 0;        // decompressed bytes
    std::size_t file_index = 0;    // into DownloadPlan::files
    std::uint64_t offset = 0;      // sum of the earlier chunks of the same file
};

struct DownloadPlan {
    std::vector<OutputFile> files;  // manifest order
    std::vector<ChunkJob> jobs;     // file 0's chunks in order, then file 1's, …
    std::uint64_t total_bytes = 0;  // sum of the chunk sizes (saturating)
    std::uint64_t total_chunks = 0;
};

// The files' declared sizes play no part in the offsets.
DownloadPlan build_download_plan(const Manifest& manifest);

// Checks every path first (relative, names only: no root, drive or device prefix,
// no "..", some name left), refusing with `bad_plan` before anything is created;
// then creates each file under `staging_dir` with its parents, truncated unless
// resuming, and sized to its declared size when that is not 0. Answers the full
// paths in `files` order; stops at the first failure (`io`).
std::expected<std::vector<std::filesystem::path>, InstallError> prepare_output_files(
    const std::filesystem::path& staging_dir, const std::vector<OutputFile>& files, bool resume);

// Whether the chunk's bytes are already in place: reads exactly `size` bytes at
// `offset` of the open file `fd` and compares their SHA-256 with the job's hash.
// A file that ends first answers false; other read failures are `io`.
std::expected<bool, InstallError> verify_chunk_on_disk(int fd, const ChunkJob& job);

// No pin accepts any file; else the file's SHA-256 (lowercase hex) must equal the
// pin byte for byte, or `sig_hash_mismatch`.
std::expected<void, InstallError> check_pws_pin(const std::optional<std::string>& pin, std::string_view pws_bytes);

// How far one download phase is. The download tasks raise `fetched` (chunks, or
// slices) and `bytes_done`; the progress emitter reads all four.
struct DownloadCounters {
    std::atomic<std::uint64_t> fetched{0};
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> total_bytes{0};

    DownloadCounters(std::uint64_t chunks, std::uint64_t bytes) : total(chunks), total_bytes(bytes) {}
};

// What every chunk task of one phase shares.
struct ChunkDownloadSettings {
    Url content_base;
    std::optional<std::string> token;
    std::uint64_t parallelism = 8;
    bool resume = false;
    // Chunk requests get the install profile's time-outs: a cancel is only read
    // between chunks, so a silent server would otherwise hold the operation.
    http::ClientOptions client = http::ClientOptions::install();
};

// The decoded bytes of one chunk, fetched from `url`: 200 only (401 and 403 are
// `unauthorized` with the body unread, another status `backend` with the body as
// text). The body streams into the decoder: more than `size` + 1 decoded bytes, or
// more than ZSTD_compressBound(size) + 4 KiB of body, stop the transfer as
// `chunk_hash_mismatch` "(size)", so a bomb or an endless body cannot exhaust
// memory. Then the digest (lowercase hex, compared byte for byte), then the length.
// Raising `abort` ends the transfer with `cancelled`. Blocks.
std::expected<std::string, InstallError> fetch_chunk(const http::Client& client, const std::string& url,
                                                     const std::optional<std::string>& token, const ChunkJob& chunk,
                                                     const std::atomic<bool>* abort = nullptr);

// The chunk phase of a clean install: prepares the output files under
// `staging_dir`, then runs one task per file that has chunks (its chunks in order,
// each fetched, verified and written at its offset; on resume a chunk that
// verifies on disk is counted and skipped), at most `parallelism` at once. The
// cancel flag is read before each chunk only. The first failure stops the other
// transfers, and the phase answers it once every task has ended; an exception
// that escapes a task is `io` "task panic: …".
asio::awaitable<std::expected<void, InstallError>> download_chunks(std::filesystem::path staging_dir,
                                                                   std::shared_ptr<const DownloadPlan> plan,
                                                                   ChunkDownloadSettings settings,
                                                                   std::shared_ptr<DownloadCounters> counters,
                                                                   std::shared_ptr<std::atomic<bool>> cancel);

// CORVANTIS_DOWNLOAD_PARALLELISM when it is digits (one leading "+" allowed) for a
// number from 1 to 2^64-1; otherwise 8. Read at each call.
std::uint64_t download_parallelism();

}  // namespace corvantis
