/*
 * Copies incoming bytes into Buffer and, each time it fills, hands the full block to Validate and
 * then to Inner. Close flushes a partial tail block at most once and then closes Inner. A block
 * that fails its check never reaches Inner, and the error goes back to the caller of write or
 * close.
 */
#include "pelto/pwr/drip/drip.hpp"

#include <algorithm>
#include <cstring>

namespace pelto::pwr::drip {

Result<> Writer::flush_block(std::size_t n) {
    const std::span<const std::uint8_t> block(Buffer.data(), n);
    if (Validate) {
        if (auto r = Validate(block); !r) return r;
    }
    if (auto r = Inner->write(block); !r) return std::unexpected(r.error());
    return {};
}

Result<std::size_t> Writer::write(std::span<const std::uint8_t> data) {
    const std::size_t total = data.size();
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), Buffer.size() - offset_);
        std::memcpy(Buffer.data() + offset_, data.data(), n);
        offset_ += n;
        data = data.subspan(n);
        // The offset is cleared before the flush, so a block whose check or write fails is
        // dropped, not sent again by the next write.
        if (offset_ == Buffer.size()) {
            offset_ = 0;
            if (auto r = flush_block(Buffer.size()); !r) return std::unexpected(r.error());
        }
    }
    return total;
}

Result<> Writer::close() {
    if (closed_) return {};
    closed_ = true;
    Result<> first;
    if (offset_ > 0) {
        const std::size_t n = offset_;
        offset_ = 0;
        first = flush_block(n);
    }
    // Inner is closed even after a failed flush; the flush error wins over the close error.
    if (auto r = Inner->close(); !r && first) first = r;
    return first;
}

}  // namespace pelto::pwr::drip
