/*
 * Serves a container's files as streams of the listed size with no content, and writers that
 * accept and drop everything. NullPool builds a fresh NullReader for each request and keeps only
 * the last one alive.
 */
#include "stow/pools/nullpool/nullpool.hpp"

#include <algorithm>

namespace pelto::nullpool {

Result<std::size_t> NullReader::read(std::span<std::uint8_t> buf) {
    auto n = read_at(buf, offset_);
    // read_at never fails here, so its count advances the position.
    offset_ += static_cast<std::int64_t>(*n);
    return n;
}

Result<std::size_t> NullReader::read_at(std::span<std::uint8_t> buf, std::int64_t offset) {
    if (offset < 0 || offset >= size_) return std::size_t{0};
    // Counts what is left: size 10, offset 8 and a 5-byte buffer give 2.
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - offset));
}

Result<std::int64_t> NullReader::seek(std::int64_t offset, int whence) {
    switch (whence) {
        case stow::kSeekSet: offset_ = offset; break;
        case stow::kSeekCur: offset_ += offset; break;
        case stow::kSeekEnd: offset_ = size_ + offset; break;
        // An unknown whence leaves the position unchanged. No bounds are applied, and reads
        // outside the size count 0.
        default: break;
    }
    return offset_;
}

Result<stow::ReadSeeker*> NullPool::GetReadSeeker(std::int64_t i) {
    const std::int64_t size = i >= 0 && i < container->files_size() ? container->files(static_cast<int>(i)).size() : 0;
    // Each call starts a new reader at 0 and drops the previous one.
    current = std::make_unique<NullReader>(size);
    return current.get();
}

Result<stow::Reader*> NullPool::GetReader(std::int64_t i) {
    auto r = GetReadSeeker(i);
    if (!r) return std::unexpected(r.error());
    return *r;
}

Result<std::unique_ptr<stow::WriteCloser>> NullPool::GetWriter(std::int64_t) {
    return std::unique_ptr<stow::WriteCloser>(std::make_unique<NopWriteCloser>());
}

std::unique_ptr<NullPool> New(std::shared_ptr<const container::Container> c) {
    return std::make_unique<NullPool>(std::move(c));
}

}  // namespace pelto::nullpool
