/*
 * Copies data two ways: DoBuffer streams through a buffer while looking at the cancellation token,
 * and CopyFileRange has the kernel copy between descriptors at explicit offsets.
 */
#include "pelto/ctxcopy/ctxcopy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pelto::ctxcopy {

Result<std::int64_t> DoBuffer(const Context& ctx, stow::WriteCloser& dst, stow::Reader& src,
                              std::span<std::uint8_t> buf) {
    // own backs buf when the caller gives none and lives through the whole loop.
    std::vector<std::uint8_t> own;
    if (buf.empty()) {
        own.resize(kDefaultBufferSize);
        buf = own;
    }
    std::int64_t written = 0;
    std::int64_t since_check = 0;
    for (;;) {
        auto n = src.read(buf);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return written;
        auto w = dst.write(buf.first(*n));
        if (!w) return std::unexpected(std::move(w.error()));
        written += static_cast<std::int64_t>(*w);
        since_check += static_cast<std::int64_t>(*w);
        // With 16 KiB pieces the check first runs after the seventeenth piece, once 278528 bytes
        // exceed 262144.
        if (since_check > kCheckEvery) {
            since_check = 0;
            if (auto r = ctx.check(); !r) return std::unexpected(std::move(r.error()));
        }
    }
}

Result<std::optional<std::int64_t>> CopyFileRange(int in_fd, std::int64_t in_off, int out_fd, std::int64_t out_off,
                                                  std::int64_t len) {
    // The kernel advances these local offsets through the pointers, so the descriptors' own
    // positions stay put.
    loff_t in = in_off, out = out_off;
    std::int64_t copied = 0;
    while (copied < len) {
        ssize_t n = ::copy_file_range(in_fd, &in, out_fd, &out, static_cast<std::size_t>(len - copied), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // These errors send the caller to a memory copy only before any byte has moved; after
            // a partial copy they are reported as failures.
            if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                                errno == EBADF || errno == EPERM))
                return std::optional<std::int64_t>{};
            return fail(std::string("copy_file_range: ") + std::strerror(errno));
        }
        // 0 means the input ended before len bytes.
        if (n == 0) break;
        copied += n;
    }
    return std::optional<std::int64_t>{copied};
}

}  // namespace pelto::ctxcopy
