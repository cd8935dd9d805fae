#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "pelto/wsync/wsync.hpp"

namespace pelto::wsync {

namespace {

// Fetched once: an implicit fetch on every initialisation would cost more than
// hashing a small block.
const EVP_MD* md5() {
    static const EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
        if (m == nullptr) std::abort();  // libcrypto without MD5 cannot sign anything
        return m;
    }();
    return md;
}

// Signing reads this many blocks at a time, so large files are read in large
// requests while hashing still goes block by block.
constexpr std::size_t kSignReadBlocks = 16;

}  // namespace

std::uint32_t WeakHash(std::span<const std::uint8_t> block) {
    // Both sums wrap; only their low 16 bits count, and 2^16 divides 2^32.
    std::uint32_t a = 0, b = 0;
    const std::uint8_t* p = block.data();
    std::size_t n = block.size(), i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a chunk adds 16 times the running sum to b, plus
    // its own bytes weighted 16 down to 1. The running sums stay in vectors
    // until the end so the loop carries no scalar dependency.
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i sum = zero;       // a, in two 64-bit lanes
        __m128i sum_prior = zero; // a before each chunk, summed
        __m128i weighted = zero;  // four 32-bit lanes
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            sum_prior = _mm_add_epi64(sum_prior, sum);
            sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
        }
        alignas(16) std::uint64_t s[2], sp[2];
        alignas(16) std::uint32_t w[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
        _mm_store_si128(reinterpret_cast<__m128i*>(sp), sum_prior);
        _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted);
        a = static_cast<std::uint32_t>(s[0] + s[1]);
        b = 16u * static_cast<std::uint32_t>(sp[0] + sp[1]) + w[0] + w[1] + w[2] + w[3];
    }
#endif
    for (; i + 4 <= n; i += 4) {
        b += 4 * a + 4u * p[i] + 3u * p[i + 1] + 2u * p[i + 2] + p[i + 3];
        a += std::uint32_t{p[i]} + p[i + 1] + p[i + 2] + p[i + 3];
    }
    for (; i < n; ++i) {
        a += p[i];
        b += a;
    }
    return ((b & 0xFFFFu) << 16) | (a & 0xFFFFu);
}

Context::Context() : uniqueHasher_(EVP_MD_CTX_new()) {
    if (uniqueHasher_ == nullptr) std::abort();
}

Context::~Context() { EVP_MD_CTX_free(uniqueHasher_); }

Digest Context::uniqueHash(std::span<const std::uint8_t> bytes) {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(uniqueHasher_, md5(), nullptr) != 1 ||
        EVP_DigestUpdate(uniqueHasher_, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(uniqueHasher_, out.data(), &len) != 1 || len != out.size())
        std::abort();  // MD5 over memory cannot fail short of a broken library
    return out;
}

std::pair<std::uint32_t, Digest> Context::HashBlock(std::span<const std::uint8_t> block) {
    return {WeakHash(block), uniqueHash(block)};
}

std::optional<Digest> SharedDigests::find(Context& hctx, std::int64_t block, std::span<const std::uint8_t> bytes,
                                          bool wait) {
    auto& slot = slots_[static_cast<std::size_t>(block) % kSlots];
    std::unique_lock lock(mu_);
    while (slot.block == block) {
        if (slot.ready) return slot.digest;
        if (!wait) return std::nullopt;
        cv_.wait(lock);
    }
    // The slot is taken for this block unless it holds a later one, or an
    // earlier one still being hashed; then the block is hashed here alone.
    const bool claim = slot.block < block && (slot.ready || slot.block < 0);
    if (claim) {
        slot.block = block;
        slot.ready = false;
    }
    lock.unlock();
    const Digest digest = hctx.uniqueHash(bytes);
    if (claim) {
        // Nobody takes a slot whose block is being hashed.
        lock.lock();
        slot.digest = digest;
        slot.ready = true;
        lock.unlock();
        cv_.notify_all();
    }
    return digest;
}

Digest SharedDigests::get(Context& hctx, std::int64_t block, std::span<const std::uint8_t> bytes) {
    return *find(hctx, block, bytes, true);
}

std::optional<Digest> SharedDigests::try_get(Context& hctx, std::int64_t block, std::span<const std::uint8_t> bytes) {
    return find(hctx, block, bytes, false);
}

Result<> Context::CreateSignature(const pelto::Context& ctx, std::int64_t file_index, stow::Reader& reader,
                                  const SignatureWriter& writer, const KnownDigests* known,
                                  std::int64_t first_block, SharedDigests* shared) {
    const std::size_t capacity = kSignReadBlocks * kBlockSize;
    if (signBuffer_.size() < capacity) signBuffer_.resize(capacity);
    std::uint8_t* buf = signBuffer_.data();

    BlockHash hash;
    hash.FileIndex = file_index;
    std::int64_t block_index = first_block;
    int since_check = 0;
    bool ended = false;
    while (!ended) {
        std::size_t held = 0;
        while (held < capacity) {
            auto n = reader.read({buf + held, capacity - held});
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) {
                ended = true;
                break;
            }
            held += *n;
        }
        const auto block_at = [&](std::size_t off) {
            return std::span<const std::uint8_t>(buf + off, std::min<std::size_t>(kBlockSize, held - off));
        };
        // With a diff reading the same bytes block by block, every other block
        // is hashed first, skipping those the diff is hashing now; the rest are
        // then taken from it or hashed here.
        std::array<std::optional<Digest>, kSignReadBlocks> shared_strong;
        if (shared != nullptr) {
            for (std::size_t off = kBlockSize, k = 1; off < held; off += 2 * kBlockSize, k += 2)
                shared_strong[k] = shared->try_get(*this, block_index + static_cast<std::int64_t>(k), block_at(off));
            for (std::size_t off = 0, k = 0; off < held; off += kBlockSize, ++k) {
                if (!shared_strong[k])
                    shared_strong[k] = shared->get(*this, block_index + static_cast<std::int64_t>(k), block_at(off));
            }
        }
        for (std::size_t off = 0; off < held; off += kBlockSize) {
            const auto block = block_at(off);
            const std::size_t len = block.size();
            // Cancellation is looked at before a block once more than 128 have
            // gone out since the last look, so short files never look at all.
            if (since_check > 128) {
                since_check = 0;
                if (auto r = ctx.check(); !r) return r;
            }
            const auto at = static_cast<std::size_t>(block_index);
            const bool have = known != nullptr && at < known->size() && (*known)[at];
            const auto& given = shared_strong[off / kBlockSize];
            auto [weak, strong] = given ? std::pair{WeakHash(block), *given}
                                  : have ? std::pair{WeakHash(block), *(*known)[at]}
                                         : HashBlock(block);
            hash.BlockIndex = block_index++;
            hash.WeakHash = weak;
            hash.ShortSize = len < static_cast<std::size_t>(kBlockSize) ? static_cast<std::int32_t>(len) : 0;
            hash.StrongHash = strong;
            if (auto r = writer(hash); !r) return r;
            ++since_check;
        }
    }

    if (block_index == 0 && first_block == 0) {
        hash.BlockIndex = 0;
        hash.WeakHash = 0;
        hash.ShortSize = 0;
        hash.StrongHash = uniqueHash({});
        return writer(hash);
    }
    return {};
}

}  // namespace pelto::wsync
