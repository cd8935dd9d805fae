/*
 * Implements the chunk cache behind lrufile::File: the old file is cut into chunkSize-byte chunks,
 * each held in one of numEntries slots of a single buffer, and LruMap records which chunk sits in
 * which slot and in what order they were used. Read maps the view position to a chunk, getChunk
 * loads a missing chunk into a slot freed through LruMap's eviction callback, and Read copies out
 * only the bytes that slot really received. Until Reset sets the reader, size is 0 and Read
 * answers 0.
 */
#include "pelto/bsdiff/lrufile/lrufile.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace pelto::bsdiff::lrufile {

std::int64_t* LruMap::Get(std::int64_t key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // splice moves the node to the front without invalidating the iterator kept in index_, so the
    // index stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
}

void LruMap::Put(std::int64_t key, std::int64_t value) {
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->second = value;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    // The guard keeps pop_back off an empty list; the callback runs after the victim has left both
    // containers.
    if (index_.size() >= capacity_ && !order_.empty()) {
        const Node victim = order_.back();
        order_.pop_back();
        index_.erase(victim.first);
        if (on_evict_) on_evict_(owner_, victim.first, victim.second);
    }
    order_.emplace_front(key, value);
    index_.emplace(key, order_.begin());
}

// No eviction callback fires here, so the owner must clear its own slot table itself, as Reset
// does.
void LruMap::Purge() {
    order_.clear();
    index_.clear();
}

namespace {

class lruFile final : public File {
public:
    lruFile(std::int64_t chunk_size, std::int64_t num_entries)
        : chunkSize(chunk_size),
          numEntries(num_entries),
          // Left uninitialised: a slot's bytes are only read after it was filled.
          storage(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(chunk_size * num_entries))),
          allocations(static_cast<std::size_t>(num_entries), -1),
          valid(static_cast<std::size_t>(num_entries), 0),
          lru(static_cast<std::size_t>(num_entries), &lruFile::evicted, this) {}

    // Example with chunkSize 32768: offset 40000 is chunk 1, chunk_start 32768, so copying starts
    // 7232 bytes into the slot; a buffer crossing the chunk's end loops on into chunk 2.
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
        std::size_t copied = 0;
        while (copied < buf.size() && offset < size) {
            const std::int64_t chunk = offset / chunkSize;
            auto slot = getChunk(chunk);
            if (!slot) return std::unexpected(slot.error());
            const std::int64_t chunk_start = chunk * chunkSize;
            // The old file may have shrunk since Reset: never hand out more than was read.
            const std::int64_t end = std::min(size, chunk_start + valid[static_cast<std::size_t>(*slot)]);
            // A chunk that received fewer bytes than size promised ends the read short; offset
            // does not move, so the next call answers 0 at the same place.
            if (offset >= end) break;
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(end - offset, static_cast<std::int64_t>(buf.size() - copied)));
            std::memcpy(buf.data() + copied, slot_bytes(*slot) + (offset - chunk_start), n);
            copied += n;
            offset += static_cast<std::int64_t>(n);
        }
        return copied;
    }

    Result<> Reset(stow::ReadSeeker* reader) override {
        rs = reader;
        auto end = rs->seek(0, stow::kSeekEnd);
        if (!end) return std::unexpected(end.error());
        size = *end;
        offset = 0;
        // Needed beside Purge, which frees no slots through the callback.
        std::fill_n(allocations.begin(), numEntries, -1);
        std::fill(valid.begin(), valid.end(), 0);
        lru.Purge();
        stats = {};
        return {};
    }

    // A failed seek leaves the position at 0, not where it was.
    Result<std::int64_t> Seek(std::int64_t off, int whence) override {
        std::int64_t base = 0;
        switch (whence) {
            case 0: base = 0; break;
            case 1: base = offset; break;
            case 2: base = size; break;
            default: return fail("invalid whence: " + std::to_string(whence));
        }
        std::int64_t result = 0;
        // Overflow is caught before the range check, so a huge off cannot wrap round to a position
        // that looks valid.
        if (__builtin_add_overflow(base, off, &result)) {
            offset = 0;
            return fail("invalid seek by " + std::to_string(off) + " from " + std::to_string(base) +
                        ": out of range");
        }
        if (result < 0 || result > size) {
            offset = 0;
            return fail("invalid seek to " + std::to_string(result) + ", must be in [0," + std::to_string(size) +
                        "]");
        }
        offset = result;
        return result;
    }

    [[nodiscard]] lrufile::Stats Stats() const override { return stats; }

private:
    // A map entry may carry -1 (see getChunk), which owns no slot, so only values of 0 or more
    // free one.
    static void evicted(void* owner, std::int64_t /*chunk*/, std::int64_t slot) {
        auto* self = static_cast<lruFile*>(owner);
        if (slot >= 0) self->allocations[static_cast<std::size_t>(slot)] = -1;
    }

    std::uint8_t* slot_bytes(std::int64_t slot) { return storage.get() + slot * chunkSize; }

    Result<std::int64_t> getChunk(std::int64_t chunk) {
        // An entry holding -1 has no slot assigned and is treated as a miss.
        if (auto* slot = lru.Get(chunk); slot && *slot >= 0) {
            ++stats.Hits;
            return *slot;
        }
        ++stats.Misses;
        // Registering the chunk first makes a full map evict its least recently used entry, whose
        // callback frees that slot for the search below; the second Put only updates the value.
        lru.Put(chunk, -1);
        auto free_slot = std::find(allocations.begin(), allocations.end(), -1);
        if (free_slot == allocations.end()) return fail("internal error: could not find room in lrufile cache");
        const auto slot = static_cast<std::int64_t>(free_slot - allocations.begin());
        allocations[static_cast<std::size_t>(slot)] = chunk;
        lru.Put(chunk, slot);

        const std::int64_t start = chunk * chunkSize;
        // The last chunk can be short: with size 70000, chunk 2 starts at 65536 and wants 4464
        // bytes.
        const std::int64_t want = std::min(chunkSize, size - start);
        std::uint8_t* dest = slot_bytes(slot);
        std::int64_t got = 0;
        // valid stays 0 while filling, so a fill that fails serves no bytes.
        valid[static_cast<std::size_t>(slot)] = 0;
        while (got < want) {
            auto n = rs->read_at(std::span<std::uint8_t>(dest + got, static_cast<std::size_t>(want - got)),
                                 start + got);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;  // the old file ended early; only what arrived is served
            got += static_cast<std::int64_t>(*n);
        }
        valid[static_cast<std::size_t>(slot)] = got;
        return slot;
    }

    std::int64_t chunkSize;
    std::int64_t numEntries;
    stow::ReadSeeker* rs = nullptr;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    std::unique_ptr<std::uint8_t[]> storage;
    std::vector<std::int64_t> allocations;  // per slot: the chunk it holds, or -1
    std::vector<std::int64_t> valid;        // per slot: bytes read into it
    LruMap lru;
    lrufile::Stats stats;
};

}  // namespace

// Both sizes are checked before chunkSize * numEntries bytes of storage are allocated.
Result<std::unique_ptr<File>> New(std::int64_t chunkSize, std::int64_t numEntries) {
    if (numEntries < 1) return fail("must provide a positive size");
    if (chunkSize < 1) return fail("must provide a positive chunk size");
    return std::unique_ptr<File>(new lruFile(chunkSize, numEntries));
}

}  // namespace pelto::bsdiff::lrufile
