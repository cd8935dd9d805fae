#pragma once
// Work split into runs of files that several threads take side by side, while
// what each run gives out (patch bytes, hashes, wounds) still goes out in run
// order, so the result is the same as from one thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "pelto/core/error.hpp"

namespace pelto::taskgroup {

// Where each run starts, ending with count: runs of about run_bytes, each file
// counting file_cost bytes more than its size, so that many small files make
// one run and a large file a run of its own.
std::vector<std::int64_t> SplitRuns(std::int64_t count, const std::function<std::int64_t(std::int64_t)>& size_of,
                                    std::int64_t run_bytes, std::int64_t file_cost = 4096);

// One piece of work: a run of whole files, or a stretch of one large file.
struct Work {
    std::int64_t first = 0, end = 0;  // files [first, end)
    // Which stretch of file `first` this is, of how many; -1 for a run of
    // whole files.
    std::int64_t stretch = -1, stretches = 0;
    // A stretch's bytes: length from `from`, or -1 for the file's last
    // stretch, which reads on to wherever the file ends.
    std::int64_t from = 0, length = -1;

    // The files wholly handed out once this piece is.
    [[nodiscard]] std::int64_t files_done() const { return stretch >= 0 && length >= 0 ? first : end; }
};

// Runs of files as SplitRuns cuts them, except that a file of at least twice
// stretch_bytes is cut into size / stretch_bytes stretches of its own (the
// last one taking the rest), so that several threads can read one large
// file. stretch_bytes 0 cuts no file; otherwise it must be a multiple of
// whatever block the readers hash.
std::vector<Work> SplitWork(std::int64_t count, const std::function<std::int64_t(std::int64_t)>& size_of,
                            std::int64_t run_bytes, std::int64_t stretch_bytes, std::int64_t file_cost = 4096);

class InOrder {
public:
    // count runs; at most `ahead` runs are taken past the one whose turn it is.
    InOrder(std::int64_t count, std::int64_t ahead) : count_(count), ahead_(ahead), stopAfter_(count) {
        given_.resize(static_cast<std::size_t>(count));
    }

    // The next run to work on, or -1 once every run is taken or the work
    // stopped (a run failed, or `stop` answers true).
    std::int64_t take(const std::function<bool()>& stop = {});
    // Waits until run i's turn has come (every run before it given out);
    // false when the work stopped before it.
    bool wait(std::int64_t i);
    // Whether run i's turn has come, without waiting.
    bool is_turn(std::int64_t i);
    // Run i is done: `give` runs once its turn has come, under this object's
    // lock and in run order (perhaps on another run's thread). Its failure
    // fails run i.
    void finish(std::int64_t i, std::function<Result<>()> give);
    // Run i failed: runs before it still finish and give out (one of them may
    // fail first, as it would one after the other); runs after it stop. The
    // error of the first failed run is the answer.
    void fail(std::int64_t i, Error e);
    [[nodiscard]] std::optional<Error> error();

private:
    void fail_locked(std::int64_t i, Error e);

    std::mutex mu_;
    std::condition_variable cv_;
    const std::int64_t count_, ahead_;
    std::int64_t head_ = 0, next_ = 0;
    std::int64_t stopAfter_;
    std::vector<std::optional<std::function<Result<>()>>> given_;
    std::optional<Error> error_;
    std::int64_t errorIndex_ = -1;
};

}  // namespace pelto::taskgroup
