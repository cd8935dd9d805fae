#pragma once
// Fans one reader out to several: every reader handed out sees the same bytes,
// so one pass over a file feeds several consumers running side by side. Do
// reads the upstream into a ring of slots that every reader takes in turn; a
// slot is filled again once all readers are past it, so the readers run apart
// by up to the ring's size instead of in lock step.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "stow/stream.hpp"

namespace pelto::multiread {

// The ring: large pieces mean fewer hand-overs between the tasks, several of
// them let each task go on while another is still on an earlier piece.
inline constexpr std::size_t kFanBufferSize = 1024 * 1024;
inline constexpr std::size_t kSlots = 8;

class MultiReader {
public:
    // buffer: the ring's memory; empty for one of its own.
    explicit MultiReader(stow::Reader& upstream, std::span<std::uint8_t> buffer = {})
        : upstream_(upstream), buffer_(buffer) {}

    // A new reader of the upstream's bytes; after Do has started, one that
    // always fails.
    std::unique_ptr<stow::Reader> Reader();
    // Copies the upstream through the ring to every reader, then ends their
    // streams (with the copy's error when it failed). Returns the copy's error;
    // a reader closed before the end fails it as a closed pipe.
    Result<> Do(const Context& ctx);
    // Ends the copy and every reader, so that tasks blocked on them return.
    void Abort();

private:
    class RingReader;
    struct Slot {
        std::uint8_t* data = nullptr;
        std::size_t len = 0;
        std::size_t pending = 0;  // readers not yet past it
    };
    struct ReaderState {
        std::uint64_t seq = 0;  // the piece it reads
        std::size_t off = 0;    // within that piece
        bool closed = false;
    };

    Result<std::size_t> read(std::size_t reader, std::span<std::uint8_t> buf);
    void close_reader(std::size_t reader);

    stow::Reader& upstream_;
    std::span<std::uint8_t> buffer_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool doing_ = false;
    bool ended_ = false, aborted_ = false;
    std::optional<Error> endError_;
    std::vector<Slot> slots_;
    std::uint64_t filled_ = 0;  // pieces put in the ring so far
    std::vector<ReaderState> readers_;
};

}  // namespace pelto::multiread
