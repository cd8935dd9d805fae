#pragma once
// A read-only view of one old file that keeps its most recently used chunks in
// memory. Bsdiff controls seek back and forth in the old file; the view turns
// those seeks into cached fixed-size chunks, so reading nearby old data again
// costs no file access while at most chunkSize * numEntries bytes stay held.
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "pelto/core/error.hpp"
#include "stow/stream.hpp"

namespace pelto::bsdiff::lrufile {

struct Stats {
    std::int64_t Hits = 0;
    std::int64_t Misses = 0;
};

class File {
public:
    virtual ~File() = default;
    // Reads at the view's position; answers 0 (for a non-empty buffer) at the
    // end of the old file.
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
    // Points the view at another old file and forgets everything cached. The
    // reader stays the caller's and must outlive its use here.
    virtual Result<> Reset(stow::ReadSeeker* rs) = 0;
    // whence 0, 1, 2 as for files; the result must lie in [0, size].
    virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
    [[nodiscard]] virtual lrufile::Stats Stats() const = 0;
};

Result<std::unique_ptr<File>> New(std::int64_t chunkSize, std::int64_t numEntries);

// An LRU map from chunk index to slot with an eviction callback. Put on a full
// map evicts the least recently used key first.
class LruMap {
public:
    using OnEvict = void (*)(void* owner, std::int64_t key, std::int64_t value);

    LruMap(std::size_t capacity, OnEvict on_evict, void* owner)
        : capacity_(capacity), on_evict_(on_evict), owner_(owner) {}

    // Marks the key most recently used when present.
    std::int64_t* Get(std::int64_t key);
    void Put(std::int64_t key, std::int64_t value);
    void Purge();  // empties the map without eviction callbacks
    [[nodiscard]] std::size_t Len() const { return index_.size(); }

private:
    using Node = std::pair<std::int64_t, std::int64_t>;
    std::size_t capacity_;
    OnEvict on_evict_;
    void* owner_;
    std::list<Node> order_;  // front: most recently used
    std::unordered_map<std::int64_t, std::list<Node>::iterator> index_;
};

}  // namespace pelto::bsdiff::lrufile
