#pragma once
// Block hashing and syncing: files are cut into fixed 64 KiB blocks, each known
// by a cheap rolling weak hash and an MD5 strong hash. Signing hashes every
// block of a file; diffing rolls the weak hash over a new file byte by byte to
// find blocks of the old tree; applying copies those blocks back out.
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pelto/core/bytes.hpp"
#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "stow/container/container.hpp"
#include "stow/pool.hpp"
#include "stow/stream.hpp"

namespace pelto::wsync {

inline constexpr std::int64_t kBlockSize = 65536;
// The diff keeps at most this much unmatched data pending before sending it.
inline constexpr std::int64_t kMaxDataOp = 4 * 1024 * 1024;
// Two windows plus a full pending data section.
inline constexpr std::size_t kDiffBufferSize = 2 * kBlockSize + kMaxDataOp;

using Digest = std::array<std::uint8_t, 16>;

struct BlockHash {
    std::int64_t FileIndex = 0;
    std::int64_t BlockIndex = 0;
    std::uint32_t WeakHash = 0;
    // Length of a block shorter than kBlockSize; 0 for full blocks and for the
    // hash of an empty file.
    std::int32_t ShortSize = 0;
    Digest StrongHash{};
    // Bytes of StrongHash a signature file really held; anything but 16 never
    // matches a computed digest.
    std::uint8_t StrongLen = 16;

    [[nodiscard]] bool strong_equals(const Digest& d) const { return StrongLen == d.size() && StrongHash == d; }
};

using SignatureWriter = std::function<Result<>(const BlockHash&)>;

struct SignatureInfo {
    // Absent when the signature file ended before its container.
    std::shared_ptr<const container::Container> Container;
    std::vector<BlockHash> Hashes;
};

struct HashInfo {
    std::shared_ptr<const container::Container> Container;
    // File index to that file's run of Hashes (views into the SignatureInfo,
    // which must outlive this). Files of size 0 have no group.
    std::unordered_map<std::int64_t, std::span<const BlockHash>> Groups;
};

// ceil(size / kBlockSize); 0 for size <= 0.
[[nodiscard]] constexpr std::int64_t ComputeNumBlocks(std::int64_t size) {
    return size <= 0 ? 0 : (size - 1) / kBlockSize + 1;
}
// The length of block `block_index` of a file: kBlockSize, or size mod kBlockSize
// for a last block that is short (0 just past the end of a file whose size is a
// multiple of kBlockSize).
[[nodiscard]] constexpr std::int64_t ComputeBlockSize(std::int64_t file_size, std::int64_t block_index) {
    if (block_index < file_size / kBlockSize) return kBlockSize;
    return file_size % kBlockSize;
}

// b (the position-weighted sum) in the high 16 bits, a (the plain sum) in the low.
[[nodiscard]] std::uint32_t WeakHash(std::span<const std::uint8_t> block);

enum class OpType : int { BlockRange = 0, Data = 1 };

struct Operation {
    OpType Type = OpType::BlockRange;
    std::int64_t FileIndex = 0;
    std::int64_t BlockIndex = 0;
    std::int64_t BlockSpan = 0;
    // A view: valid only during the writer call that receives the operation.
    std::span<const std::uint8_t> Data;
};
using OperationWriter = std::function<Result<>(const Operation&)>;

// What applied operations write into.
class OutputWriter {
public:
    virtual ~OutputWriter() = default;
    virtual Result<> Write(std::span<const std::uint8_t> data) = 0;
    [[nodiscard]] virtual std::int64_t Tell() const = 0;
    // A plain output file's descriptor, written at Tell(), so old blocks can be
    // copied inside the kernel; -1 when there is none. After writing through it
    // the caller reports the bytes with Advance.
    [[nodiscard]] virtual int Fd() const { return -1; }
    virtual void Advance(std::int64_t) {}
    // Refuses n more bytes at Tell() when they would take the file past the size it
    // is declared to have, so a small hostile patch cannot fill the disk. Write asks
    // this itself; whoever writes through Fd() must ask before.
    [[nodiscard]] virtual Result<> CheckRoom(std::int64_t) const { return {}; }
};

class BlockLibrary;
class Context;

// The strong hashes of one stream's blocks, shared by two tasks that read the
// stream side by side (the diff and the new signature of a large file), so
// that a block is hashed once, by whichever task comes to it first. A task
// waits only for a block the other one is hashing at that moment; blocks far
// apart are hashed by each task alone. Both tasks must read the same bytes.
class SharedDigests {
public:
    // Block `block`'s digest: taken from the other task, or hashed here from
    // `bytes` (the block whole: 64 KiB, or the stream's short end).
    Digest get(Context& hctx, std::int64_t block, std::span<const std::uint8_t> bytes);
    // The same, except that a block the other task is hashing now is left to
    // it: nothing is answered then, and get will take it later.
    std::optional<Digest> try_get(Context& hctx, std::int64_t block, std::span<const std::uint8_t> bytes);

private:
    std::optional<Digest> find(Context& hctx, std::int64_t block, std::span<const std::uint8_t> bytes, bool wait);

    struct Slot {
        std::int64_t block = -1;
        bool ready = false;
        Digest digest{};
    };
    // Far more blocks than the two tasks can be apart while they read one
    // fan-out ring.
    static constexpr std::size_t kSlots = 64;
    std::mutex mu_;
    std::condition_variable cv_;
    std::array<Slot, kSlots> slots_;
};

// Strong hashes by block index (offset / kBlockSize) of one file, where known.
using KnownDigests = std::vector<std::optional<Digest>>;

// Refuses a block range whose index is negative, whose span is below 1, or
// whose byte positions would not fit 64 bits.
Result<> CheckBlockRange(const Operation& op);

// Where a block range's bytes lie in an old file of old_size bytes (its last
// block may be short).
struct BlockBytes {
    std::int64_t Start = 0;
    std::int64_t Length = 0;
};
[[nodiscard]] BlockBytes BlockRangeBytes(const Operation& op, std::int64_t old_size);

// Copies a checked block range's bytes from the old file to the output at its
// Tell(): inside the kernel when both are plain files, else through buffer
// (grown when needed). A thread may call it with its own output and buffer
// while others copy from the same old file. With fail_fast unset, unreadable
// bytes are written as zeros.
Result<> CopyBlockRange(OutputWriter& output, stow::ReadSeeker& old, bool fail_fast, const Operation& op,
                        BlockBytes bytes, ByteBuffer& buffer);

// The hashing and syncing context. One task at a time.
class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    [[nodiscard]] std::int64_t blockSize() const { return kBlockSize; }

    // MD5 of bytes, through the context's reusable hasher.
    Digest uniqueHash(std::span<const std::uint8_t> bytes);
    // Weak and strong hash of one block.
    std::pair<std::uint32_t, Digest> HashBlock(std::span<const std::uint8_t> block);

    // Hashes one file's stream block by block into the writer.
    // known, when given, holds strong hashes already worked out for some of
    // the stream's blocks (by ComputeDiff over the same bytes). A stream that
    // starts at block first_block (a stretch of a file) gives no hash of an
    // empty file when it is empty.
    Result<> CreateSignature(const pelto::Context& ctx, std::int64_t file_index, stow::Reader& reader,
                             const SignatureWriter& writer, const KnownDigests* known = nullptr,
                             std::int64_t first_block = 0, SharedDigests* shared = nullptr);

    // --- diff ---------------------------------------------------------------
    // The operations that rebuild one new file from the library's old blocks.
    // preferred_file_index is the old file with the new file's path, or -1.
    // known, when given, gets the strong hash of every window that was hashed
    // and lies exactly on one of the new file's blocks.
    // shared, when given, gives and takes the strong hashes of windows that
    // lie exactly on one of the new file's blocks.
    Result<> ComputeDiff(stow::Reader& source, const BlockLibrary& library, const OperationWriter& writer,
                         std::int64_t preferred_file_index, KnownDigests* known = nullptr,
                         SharedDigests* shared = nullptr);

    // --- apply --------------------------------------------------------------
    // Applies one operation. With fail_fast unset, unreadable old blocks are
    // written as zeros instead of failing.
    Result<> ApplySingleFull(OutputWriter& output, stow::Pool& target_pool, bool fail_fast, const Operation& op);
    Result<> ApplySingle(OutputWriter& output, stow::Pool& target_pool, const Operation& op) {
        return ApplySingleFull(output, target_pool, true, op);
    }

private:
    ByteBuffer buffer_;      // diff window and apply copies
    ByteBuffer signBuffer_;  // signing reads
    EVP_MD_CTX* uniqueHasher_;
};

class BlockLibrary {
public:
    explicit BlockLibrary(std::span<const BlockHash> hashes);

    // Cheap membership test; may answer true for a hash that has no candidate.
    [[nodiscard]] bool maybe_has(std::uint32_t weak) const {
        std::uint32_t h = (weak * 0x9E3779B1u) >> (32 - kFilterBits);
        return (filter_[h >> 6] >> (h & 63)) & 1;
    }
    [[nodiscard]] std::span<const BlockHash* const> lookup(std::uint32_t weak) const;
    [[nodiscard]] std::size_t size() const { return sorted_.size(); }

private:
    static constexpr unsigned kFilterBits = 23;
    std::vector<std::uint64_t> filter_;
    std::vector<const BlockHash*> sorted_;  // by weak hash, stable
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> ranges_;  // weak -> [begin, end)
};

// The first candidate whose short size and MD5 match the window, from the
// preferred file first, then from any file. An empty window matches nothing.
const BlockHash* findUniqueHash(Context& hctx, std::span<const BlockHash* const> candidates,
                                std::span<const std::uint8_t> window, std::int32_t short_size,
                                std::int64_t preferred_file_index,
                                std::optional<Digest>* strong = nullptr);

}  // namespace pelto::wsync
