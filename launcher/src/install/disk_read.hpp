#pragma once
// Positioned reads and writes of chunks and slices.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/install/install_error.hpp"

namespace corvantis {

// The lowercase hex SHA-256 of exactly `size` bytes at `offset` of `fd`, read in
// blocks (interrupted and short reads retried), so a large range never sits in
// memory whole; none when the file ends first; `io` for any other failure.
std::expected<std::optional<std::string>, InstallError> sha256_hex_at(int fd, std::uint64_t offset,
                                                                      std::uint64_t size);

// Writes all of `bytes` at `offset` (interrupted and short writes retried); a
// write that takes nothing is a failure too; `io` with the system's text.
std::expected<void, InstallError> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

}  // namespace corvantis
