#pragma once
// Copies of old blocks into large new files, carried out by a few threads
// while the patch is read on. The thread that reads the patch checks every
// block range (its old file, its bytes, the room left in the new file) and
// hands over only what is left to do: copy these bytes of that old file to
// this offset of that new file. A failure is answered as the patch read in
// one go would answer it: the first in patch order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pelto/core/error.hpp"
#include "pelto/pwr/bowl/bowl.hpp"
#include "pelto/wire/source.hpp"
#include "pelto/wsync/wsync.hpp"
#include "stow/pool.hpp"

namespace pelto::patcher {

class BlockCopiers {
public:
    // New files at least this large hand their block ranges over; below it a
    // hand-over costs more than the copy.
    static constexpr std::int64_t kMinFileBytes = 1 << 20;

    // An output file with copies in flight: its writer stays open (and is
    // closed by finish or once its series has ended and its copies are done).
    struct File {
        std::unique_ptr<bowl::EntryWriter> writer;
        std::int64_t pending = 0;  // batches not yet done, under the lock
        bool busy = false;         // a thread copies into it, under the lock
        std::optional<std::int64_t> endedAt;  // the close's place in patch order
    };

    explicit BlockCopiers(unsigned workers);
    ~BlockCopiers();
    BlockCopiers(const BlockCopiers&) = delete;
    BlockCopiers& operator=(const BlockCopiers&) = delete;

    // Takes over an open writer; none when its file cannot be written from
    // another thread (the writer then stays with the caller).
    std::shared_ptr<File> open(std::unique_ptr<bowl::EntryWriter>& writer);
    // The old file's stream for copies, opened once for several block ranges;
    // none when the pool has none to give, or not a plain file's.
    Result<std::shared_ptr<stow::ReadSeeker>> old_file(stow::Pool& pool, std::int64_t index);
    // Queues the copy of a checked block range to `offset` of the file.
    void add(const std::shared_ptr<File>& file, std::shared_ptr<stow::ReadSeeker> old, const wsync::Operation& op,
             wsync::BlockBytes bytes, std::int64_t offset);
    // Queues the copy of checked data that lies in the patch file, unread.
    void add_data(const std::shared_ptr<File>& file, const wire::FileBytes& from, std::int64_t length,
                  std::int64_t offset);
    // The file's series has ended well: it is closed once its copies are done.
    void end(const std::shared_ptr<File>& file);
    // Whether a copy (or a close) failed: reading on is then in vain.
    [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Waits for every copy, closes every file, stops the threads. Answers the
    // first failure in patch order: a copy's or close's before `read`, the
    // reading thread's own result, which came after everything it handed over.
    Result<> finish(Result<> read);

private:
    struct Copy {
        std::shared_ptr<stow::ReadSeeker> old;
        wsync::Operation op;
        wsync::BlockBytes bytes;
        std::int64_t offset = 0;
        std::int64_t seq = 0;
        // Without old: data, `length` bytes of the patch file from here.
        wire::FileBytes from;
        std::int64_t length = 0;
    };
    struct Batch {
        std::shared_ptr<File> file;
        std::vector<Copy> copies;
        std::int64_t bytes = 0;
    };
    static constexpr std::int64_t kBatchBytes = 8 << 20;
    // And at most this many copies, however short: what waits stays small.
    static constexpr std::size_t kBatchCopies = 2048;
    static constexpr std::size_t kQueuedBatches = 64;
    static constexpr std::int64_t kUnordered = std::numeric_limits<std::int64_t>::max();

    void work();
    // Puts a copy of `length` bytes in the open batch, which goes to the
    // threads when full or when another file's copies follow.
    void queue(const std::shared_ptr<File>& file, Copy copy, std::int64_t length);
    void flush();
    void record(std::int64_t seq, Error e);
    // Closes the files at the front whose copies are done.
    void reap(bool all);

    const unsigned workers_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;      // work queued or stopping
    std::condition_variable roomCv_;  // a batch taken or done
    std::deque<Batch> queue_;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::optional<Error> error_;
    std::int64_t errorSeq_ = kUnordered;

    // The reading thread's own state.
    Batch open_;
    std::int64_t seq_ = 0;
    std::deque<std::shared_ptr<File>> files_;
    std::vector<std::pair<std::int64_t, std::shared_ptr<stow::ReadSeeker>>> olds_;  // most recent first
};

}  // namespace pelto::patcher
