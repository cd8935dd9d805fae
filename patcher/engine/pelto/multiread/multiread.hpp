#pragma once
// Fans one reader out to several: every reader handed out sees the same bytes,
// so one pass over a file feeds several consumers running side by side. Each
// reader is the reading end of an unbuffered in-memory pipe; Do copies the
// upstream into all pipes, each write waiting until its reader took the bytes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"
#include "stow/stream.hpp"

namespace pelto::multiread {

// Large pieces mean fewer hand-overs between the tasks.
inline constexpr std::size_t kFanBufferSize = 256 * 1024;

// An unbuffered pipe: a write returns once readers have taken all of it.
class Pipe {
public:
    Result<std::size_t> read(std::span<std::uint8_t> buf);
    Result<std::size_t> write(std::span<const std::uint8_t> data);
    // Ends the stream for the reader: a plain end, or the given error.
    void close_write(std::optional<Error> err = std::nullopt);
    // The reader is gone: pending and later writes fail.
    void close_read();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const std::uint8_t* data_ = nullptr;
    std::size_t left_ = 0;
    bool writeClosed_ = false, readClosed_ = false;
    std::optional<Error> writeErr_;
};

class MultiReader {
public:
    // buffer: where Do copies through; empty for one of its own.
    explicit MultiReader(stow::Reader& upstream, std::span<std::uint8_t> buffer = {})
        : upstream(upstream), buffer(buffer) {}

    // A new reader of the upstream's bytes; after Do has started, one that
    // always fails.
    std::unique_ptr<stow::Reader> Reader();
    // Copies the upstream into every reader's pipe, then closes them (with the
    // copy's error when it failed). Returns the copy's error.
    Result<> Do(const Context& ctx);
    // Closes every pipe at both ends, so that tasks blocked on them return.
    void Abort();

private:
    stow::Reader& upstream;
    std::span<std::uint8_t> buffer;
    std::vector<std::shared_ptr<Pipe>> writers;
    bool doing = false;
    std::mutex doingLock;
};

}  // namespace pelto::multiread
