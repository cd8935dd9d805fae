/*
 * Positioned I/O on an already open descriptor, using pread and pwrite so the descriptor's file
 * offset is never moved. sha256_hex_at hashes an exact byte range in bounded blocks. write_all_at
 * pushes a whole buffer out at a given offset.
 */
#include "install/disk_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "support/crypto.hpp"
#include "support/error_text.hpp"

namespace corvantis {

std::expected<std::optional<std::string>, InstallError> sha256_hex_at(int fd, std::uint64_t offset,
                                                                      std::uint64_t size) {
    constexpr auto kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // offset + size must fit in off_t, or the offset + done cast below could overflow. For
    // example, offset kMaxOff - 10 with size 20 is refused and answers none, like a file that ends
    // too early.
    if (offset > kMaxOff || size > kMaxOff - offset) return std::optional<std::string>();  // past any file's end
    // The buffer is at most 1 MiB; size 0 gives an empty buffer and skips the loop, so the digest
    // of empty input is returned.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
    crypto::Sha256 sha;
    std::uint64_t done = 0;
    while (done < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size()));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset + done));
        if (n < 0) {
            // An interrupted read made no progress and is simply repeated at the same position.
            if (errno == EINTR) continue;
            return std::unexpected(InstallError::Io{os_error_text(errno)});
        }
        // End of file before `size` bytes answers none rather than an error; a short positive read
        // just continues from the new position.
        if (n == 0) return std::optional<std::string>();
        sha.update(crypto::ByteView(block.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
    return std::optional<std::string>(sha.finish_hex());
}

std::expected<void, InstallError> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        // Checked on every pass because the offset grows after each partial write.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(InstallError::Io{os_error_text(EFBIG)});
        }
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
        // Without this case a descriptor that accepts zero bytes would make the loop spin forever.
        if (n == 0) return std::unexpected(InstallError::Io{"write zero: the file took no bytes"});
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace corvantis
