#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "pelto/wsync/wsync.hpp"

namespace pelto::wsync {

// --- BlockLibrary -------------------------------------------------------------

BlockLibrary::BlockLibrary(std::span<const BlockHash> hashes) : filter_((std::size_t{1} << kFilterBits) / 64) {
    sorted_.reserve(hashes.size());
    for (const auto& h : hashes) sorted_.push_back(&h);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const BlockHash* x, const BlockHash* y) { return x->WeakHash < y->WeakHash; });
    ranges_.reserve(sorted_.size());
    for (std::size_t i = 0; i < sorted_.size();) {
        std::size_t j = i;
        const auto weak = sorted_[i]->WeakHash;
        while (j < sorted_.size() && sorted_[j]->WeakHash == weak) ++j;
        ranges_.emplace(weak, std::pair{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
        std::uint32_t h = (weak * 0x9E3779B1u) >> (32 - kFilterBits);
        filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
        i = j;
    }
}

std::span<const BlockHash* const> BlockLibrary::lookup(std::uint32_t weak) const {
    auto it = ranges_.find(weak);
    if (it == ranges_.end()) return {};
    return std::span<const BlockHash* const>(sorted_).subspan(it->second.first, it->second.second - it->second.first);
}

// --- findUniqueHash -----------------------------------------------------------

const BlockHash* findUniqueHash(Context& hctx, std::span<const BlockHash* const> candidates,
                                std::span<const std::uint8_t> window, std::int32_t short_size,
                                std::int64_t preferred_file_index, std::optional<Digest>* strong_out) {
    if (window.empty()) return nullptr;
    std::optional<Digest> own;
    std::optional<Digest>& strong = strong_out != nullptr ? *strong_out : own;
    auto matches = [&](const BlockHash* c) {
        if (c->ShortSize != short_size) return false;
        if (!strong) strong = hctx.uniqueHash(window);
        return c->strong_equals(*strong);
    };
    if (preferred_file_index != -1) {
        for (const auto* c : candidates)
            if (c->FileIndex == preferred_file_index && matches(c)) return c;
    }
    for (const auto* c : candidates)
        if (matches(c)) return c;
    return nullptr;
}

// --- ComputeDiff --------------------------------------------------------------

namespace {

// Sits between the diff and the operation writer: merges block ranges that
// continue each other, and drops empty data operations except as a file's
// first operation.
class OpStream {
public:
    explicit OpStream(const OperationWriter& writer) : writer_(writer) {}

    Result<> push(const Operation& op) {
        if (op.Type == OpType::BlockRange) {
            if (pending_ && pending_->FileIndex == op.FileIndex &&
                pending_->BlockIndex + pending_->BlockSpan == op.BlockIndex) {
                pending_->BlockSpan += op.BlockSpan;
                return {};
            }
            if (auto r = flush(); !r) return r;
            pending_ = op;
            return {};
        }
        if (auto r = flush(); !r) return r;
        return send(op);
    }

    Result<> flush() {
        if (!pending_) return {};
        Operation op = *pending_;
        pending_.reset();
        return send(op);
    }

private:
    Result<> send(const Operation& op) {
        if (op.Type == OpType::Data && op.Data.empty() && !first_) return {};
        first_ = false;
        return writer_(op);
    }

    const OperationWriter& writer_;
    std::optional<Operation> pending_;
    bool first_ = true;
};

// A key of a window from its length and its first and last bytes, only to
// find an earlier window that may hold the same bytes (which are then
// compared whole): cheap next to hashing the whole window at every offset.
std::uint64_t window_key(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    constexpr std::size_t kEdge = 64;
    std::uint64_t h = n;
    const auto mix = [&](const std::uint8_t* q, std::size_t len) {
        for (std::size_t i = 0; i + 8 <= len; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, q + i, 8);
            h = (h ^ v) * kMul;
            h ^= h >> 29;
        }
    };
    if (n < 2 * kEdge) {
        mix(p, n);
        for (std::size_t i = n - n % 8; i < n; ++i) h = (h ^ p[i]) * kMul;
        return h;
    }
    mix(p, kEdge);
    mix(p + n - kEdge, kEdge);
    return h;
}

}  // namespace

Result<> Context::ComputeDiff(stow::Reader& source, const BlockLibrary& library, const OperationWriter& writer,
                              std::int64_t preferred_file_index, KnownDigests* known, SharedDigests* shared) {
    // The compaction points (and so the cuts of data operations) follow from
    // this exact size.
    constexpr std::int64_t room = static_cast<std::int64_t>(kDiffBufferSize);
    if (buffer_.size() < kDiffBufferSize) buffer_.resize(kDiffBufferSize);
    std::uint8_t* buf = buffer_.data();

    OpStream ops(writer);
    auto send_data = [&](std::int64_t from, std::int64_t to) {
        Operation op;
        op.Type = OpType::Data;
        op.Data = {buf + from, static_cast<std::size_t>(to - from)};
        return ops.push(op);
    };

    std::int64_t validTo = 0, tail = 0, dataTail = 0;
    std::int64_t shifted = 0;  // bytes of the stream moved out of the front of buf
    // Windows whose weak hash met candidates but whose strong hash met none,
    // still in buf. Data that repeats (a pattern whose period divides the
    // block) gives the same weak hash at many offsets; a window with the same
    // bytes as one of these meets none either, found without hashing it again.
    struct Rejected {
        std::int64_t at = 0, len = 0;
        std::int32_t shortSize = 0;
    };
    std::unordered_map<std::uint64_t, Rejected> rejected;
    bool rolling = false, lastRun = false;
    std::int32_t shortSize = 0;
    std::uint32_t a = 0, b = 0, beta = 0;
    std::uint8_t alphaPop = 0;

    auto run = [&]() -> Result<> {
        for (;;) {
            if (validTo - tail < kBlockSize) {
                if (lastRun) return {};
                if (validTo + kBlockSize > room) {
                    if (dataTail < tail) {
                        if (auto r = send_data(dataTail, tail); !r) return r;
                    }
                    std::memmove(buf, buf + tail, static_cast<std::size_t>(validTo - tail));
                    shifted += tail;
                    rejected.clear();
                    validTo -= tail;
                    tail = 0;
                    dataTail = 0;
                }
                std::int64_t got = 0;
                while (got < kBlockSize) {
                    auto n = source.read({buf + validTo + got, static_cast<std::size_t>(kBlockSize - got)});
                    if (!n) return std::unexpected(std::move(n.error()));
                    if (*n == 0) {
                        lastRun = true;
                        shortSize = static_cast<std::int32_t>(got);
                        break;
                    }
                    got += static_cast<std::int64_t>(*n);
                }
                validTo += got;
            }

            const std::int64_t head = std::min(tail + kBlockSize, validTo);
            const std::int64_t L = head - tail;
            bool skip = false;
            std::uint32_t weak;
            if (rolling && L == kBlockSize) {
                const std::uint32_t p = alphaPop, q = buf[head - 1];
                a = a + q - p;
                b = b + a - static_cast<std::uint32_t>(L) * p;
                weak = ((b & 0xFFFFu) << 16) | (a & 0xFFFFu);
                skip = weak == beta;
            } else {
                // A fresh window, or the last one of a file that shrank at the end.
                weak = WeakHash({buf + tail, static_cast<std::size_t>(L)});
                a = weak & 0xFFFFu;
                b = weak >> 16;
                rolling = true;
            }

            const BlockHash* found = nullptr;
            if (!skip && library.maybe_has(weak)) {
                auto candidates = library.lookup(weak);
                if (!candidates.empty()) {
                    const auto len = static_cast<std::size_t>(L);
                    const std::uint64_t key = window_key(buf + tail, len);
                    const auto seen = rejected.find(key);
                    const bool known_miss = seen != rejected.end() && seen->second.len == L &&
                                            seen->second.shortSize == shortSize &&
                                            std::memcmp(buf + seen->second.at, buf + tail, len) == 0;
                    std::optional<Digest> strong;
                    // A window on a block boundary is that block whole (a window
                    // is short only at the end of the stream).
                    const std::int64_t at = shifted + tail;
                    if (!known_miss) {
                        // Its hash, when one is needed (a candidate of its size),
                        // may come from the signature's task.
                        if (shared != nullptr && len > 0 && at % kBlockSize == 0 &&
                            std::any_of(candidates.begin(), candidates.end(),
                                        [&](const BlockHash* c) { return c->ShortSize == shortSize; }))
                            strong = shared->get(*this, at / kBlockSize, {buf + tail, len});
                        found = findUniqueHash(*this, candidates, {buf + tail, len}, shortSize, preferred_file_index,
                                               &strong);
                        if (found == nullptr) rejected[key] = Rejected{tail, L, shortSize};
                    }
                    if (known != nullptr && strong && at % kBlockSize == 0) {
                        const auto index = static_cast<std::size_t>(at / kBlockSize);
                        if (known->size() <= index) known->resize(index + 1);
                        (*known)[index] = *strong;
                    }
                }
            }

            if (dataTail < tail && (found != nullptr || tail - dataTail >= kMaxDataOp)) {
                if (auto r = send_data(dataTail, tail); !r) return r;
                dataTail = tail;
            }

            if (found != nullptr) {
                Operation op;
                op.Type = OpType::BlockRange;
                op.FileIndex = found->FileIndex;
                op.BlockIndex = found->BlockIndex;
                op.BlockSpan = 1;
                if (auto r = ops.push(op); !r) return r;
                tail += kBlockSize;
                dataTail = tail;
                rolling = false;
                beta = weak;
                continue;
            }
            if (!lastRun) {
                alphaPop = buf[tail];
                beta = weak;
                ++tail;
                continue;
            }
            return send_data(dataTail, validTo);
        }
    };

    auto result = run();
    auto flushed = ops.flush();
    if (result && !flushed) return flushed;
    return result;
}

}  // namespace pelto::wsync
