#pragma once
// The building blocks of a patch download: the one `.pwr` file the slices are
// written into, the on-disk check of a slice (for resuming), the hash of the
// reassembled patch, and the counters the slice tasks share.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "commands/install/install_error.hpp"
#include "commands/install/manifest.hpp"

namespace corvantis {

struct SliceProgress {
    std::atomic<std::uint64_t> slices_done{0};
    std::atomic<std::uint64_t> bytes_done{0};
    const std::uint64_t slice_count;
    const std::uint64_t total_bytes;  // pwr_total_size

    SliceProgress(std::uint64_t count, std::uint64_t total) : slice_count(count), total_bytes(total) {}
};

std::shared_ptr<SliceProgress> new_slice_progress(std::uint64_t slice_count, std::uint64_t pwr_total_size);

// Creates the file (and its parents), truncated unless resuming, sized to `size`
// (also when 0); `io` with the system's text.
std::expected<void, InstallError> prepare_pwr_file(const std::filesystem::path& path, std::uint64_t size, bool resume);

// Whether the slice's bytes are in place: its `hash` must be "sha256:" and the
// lowercase hex SHA-256 of exactly the slice's range of `fd`. A short file is false.
std::expected<bool, InstallError> verify_slice_on_disk(int fd, const Slice& slice);

// Hashes the whole file in 1 MiB reads; "sha256:" + hex must equal `pwr_hash`, else
// `manifest_verify_failed`; `io` when it cannot be read.
std::expected<void, InstallError> verify_reassembled_pwr(const std::filesystem::path& path, std::string_view pwr_hash);

}  // namespace corvantis
