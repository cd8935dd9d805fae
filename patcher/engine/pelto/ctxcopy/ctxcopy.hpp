#pragma once
// Copies between streams that look at a cancellation token as they go, and a
// kernel-side copy between two plain files.
#include <cstdint>
#include <optional>
#include <span>

#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "stow/stream.hpp"

namespace pelto::ctxcopy {

inline constexpr std::size_t kDefaultBufferSize = 16384;
// Cancellation is looked at once more than this many bytes have been written
// since the last look.
inline constexpr std::int64_t kCheckEvery = 262144;

// Copies src into dst until src ends, through buf (a new 16 KiB buffer when
// empty). Answers the bytes written; on failure the error (the count so far is
// then lost, as with any error value).
Result<std::int64_t> DoBuffer(const Context& ctx, stow::WriteCloser& dst, stow::Reader& src,
                              std::span<std::uint8_t> buf = {});

// Copies up to len bytes from in_fd at in_off to out_fd at out_off inside the
// kernel, stopping early at the end of the input. Answers the bytes copied, or
// nothing when the kernel cannot copy between these two files, so the caller
// should copy through memory instead. Neither descriptor's position moves.
Result<std::optional<std::int64_t>> CopyFileRange(int in_fd, std::int64_t in_off, int out_fd, std::int64_t out_off,
                                                  std::int64_t len);

}  // namespace pelto::ctxcopy
