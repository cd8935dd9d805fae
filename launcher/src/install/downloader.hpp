#pragma once
// The building blocks of a clean install's downloads: the flattened download plan
// of a manifest, the output files pre-sized in the staging directory, the on-disk
// check that lets an interrupted download resume, the build signature's pin, and
// how many downloads may run at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/install_error.hpp"
#include "commands/install/manifest.hpp"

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

// CORVANTIS_DOWNLOAD_PARALLELISM when it is digits (one leading "+" allowed) for a
// number from 1 to 2^64-1; otherwise 8. Read at each call.
std::uint64_t download_parallelism();

}  // namespace corvantis
