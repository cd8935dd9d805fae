/*
 * Rebuilds a new file from patch operations: data operations are written as they are, and
 * block-range operations copy bytes of an old file taken from a pool. ApplySingleFull checks a
 * range, turns it into a byte start and length with BlockRangeBytes, and copies it with
 * CopyBlockRange. CopyBlockRange tries a kernel copy first and otherwise reads through the shared
 * buffer. With fail_fast off, an old file that cannot be read yields zeros in place of its bytes,
 * so the output keeps its length; with it on, the error is returned.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "pelto/ctxcopy/ctxcopy.hpp"
#include "pelto/wsync/wsync.hpp"

namespace pelto::wsync {

namespace {

// Old blocks are copied through memory in pieces of this size when the kernel
// cannot copy them directly.
constexpr std::size_t kApplyBufferSize = 1 << 20;

// Overwrites the whole buffer with zeros, so whatever it held is lost; n of 0 or less writes
// nothing.
Result<> write_zeros(OutputWriter& out, ByteBuffer& buf, std::int64_t n) {
    if (buf.size() < kApplyBufferSize) buf.resize(kApplyBufferSize);
    std::fill(buf.begin(), buf.end(), 0);
    while (n > 0) {
        auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buf.size())));
        if (auto r = out.Write({buf.data(), chunk}); !r) return r;
        n -= static_cast<std::int64_t>(chunk);
    }
    return {};
}

}  // namespace

Result<> CheckBlockRange(const Operation& op) {
    // The copy length is 64 KiB times the span, and the start 64 KiB times the index.
    constexpr std::int64_t kMaxBlocks = INT64_MAX / kBlockSize;
    // Rejects a negative index, a span of zero, and any range whose end block or byte offsets
    // would overflow; index kMaxBlocks - 1 with span 2 fails.
    if (op.BlockIndex < 0 || op.BlockSpan < 1 || op.BlockSpan > kMaxBlocks || op.BlockIndex > kMaxBlocks - op.BlockSpan)
        return fail("corrupted patch: invalid block range (file " + std::to_string(op.FileIndex) + ", block " +
                    std::to_string(op.BlockIndex) + ", span " + std::to_string(op.BlockSpan) + ")");
    return {};
}

BlockBytes BlockRangeBytes(const Operation& op, std::int64_t old_size) {
    const std::int64_t end_block = op.BlockIndex + op.BlockSpan;
    // Only the last block can be short; with 64 KiB blocks and old_size 150000, index 1 span 2 has
    // end_block 3 > 2, so start 65536 and length 65536 + 18928 = 84464.
    const std::int64_t last = old_size / kBlockSize < end_block ? old_size % kBlockSize : kBlockSize;
    return {op.BlockIndex * kBlockSize, kBlockSize * (op.BlockSpan - 1) + last};
}

Result<> CopyBlockRange(OutputWriter& output, stow::ReadSeeker& old, bool fail_fast, const Operation& op,
                        BlockBytes bytes, ByteBuffer& buffer) {
    const auto [start, length] = bytes;
    const std::string copying = "While copying " + std::to_string(op.BlockSpan * kBlockSize) + " bytes";

    std::int64_t copied = 0;
    // Room for the whole length is checked before any byte is written.
    if (auto room = output.CheckRoom(length); !room) return room;
    // The kernel copy is tried only when the old file is a plain file reader and the output has a
    // descriptor; an empty result means it could not be used.
    if (auto* file = dynamic_cast<stow::FileReader*>(&old); file != nullptr && output.Fd() >= 0) {
        auto fast = ctxcopy::CopyFileRange(file->fd(), start, output.Fd(), output.Tell(), length);
        if (!fast) {
            if (fail_fast) return fail_wrapped(std::move(fast.error()), copying);
            return write_zeros(output, buffer, length);
        }
        // A kernel copy shorter than length is not continued; the check after the loop catches it
        // under fail_fast.
        if (*fast) {
            copied = **fast;
            output.Advance(copied);
        } else {
            // -1 sends the copy through the buffered loop below.
            copied = -1;
        }
    } else {
        copied = -1;
    }

    if (copied < 0) {
        if (buffer.size() < kApplyBufferSize) buffer.resize(kApplyBufferSize);
        copied = 0;
        while (copied < length) {
            auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(length - copied, static_cast<std::int64_t>(buffer.size())));
            auto n = old.read_at({buffer.data(), want}, start + copied);
            if (!n) {
                if (fail_fast) return fail_wrapped(std::move(n.error()), copying);
                return write_zeros(output, buffer, length - copied);
            }
            // The old file ended early; copied stays below length.
            if (*n == 0) break;
            if (auto w = output.Write({buffer.data(), *n}); !w) {
                if (fail_fast) return fail_wrapped(std::move(w.error()), copying);
                return write_zeros(output, buffer, length - copied);
            }
            copied += static_cast<std::int64_t>(*n);
        }
    }

    // An old file shorter on disk than its signature says would otherwise give
    // a new file with bytes missing and no error.
    if (copied < length && fail_fast)
        return fail(copying + ": old file " + std::to_string(op.FileIndex) + " ended after " + std::to_string(copied) +
                    " of " + std::to_string(length) + " bytes");
    return {};
}

Result<> Context::ApplySingleFull(OutputWriter& output, stow::Pool& target_pool, bool fail_fast,
                                  const Operation& op) {
    if (buffer_.size() < kApplyBufferSize) buffer_.resize(kApplyBufferSize);

    if (op.Type == OpType::Data) return output.Write(op.Data);
    // Other operation types add no bytes.
    if (op.Type != OpType::BlockRange) return {};

    if (auto r = CheckBlockRange(op); !r) return r;
    // The old file's size from the pool decides how short the last block is.
    const auto bytes = BlockRangeBytes(op, target_pool.GetSize(op.FileIndex));

    auto rs = target_pool.GetReadSeeker(op.FileIndex);
    if (!rs) {
        if (fail_fast) return std::unexpected(std::move(rs.error()));
        // The pool could not give the file, so zeros of the range's length stand in for it.
        return write_zeros(output, buffer_, bytes.Length);
    }
    return CopyBlockRange(output, **rs, fail_fast, op, bytes, buffer_);
}

}  // namespace pelto::wsync
