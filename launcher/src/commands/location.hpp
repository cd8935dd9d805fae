#pragma once
// Free and total space of the volume that holds (or would hold) a path.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "commands/install/install_error.hpp"

namespace corvantis {

// Bytes available to the calling user, asked at the nearest existing ancestor of
// `path` (the path itself when it exists, the path as given when none does);
// `io` "query free space at {}: {}".
std::expected<std::uint64_t, InstallError> volume_free_bytes(const std::filesystem::path& path);

// The volume's total size, saturating; `io` "query total space at {}: {}".
std::expected<std::uint64_t, InstallError> volume_total_bytes(const std::filesystem::path& path);

}  // namespace corvantis
