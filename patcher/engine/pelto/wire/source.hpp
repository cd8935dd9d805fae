#pragma once
// Byte sources the message reader takes its bytes from. A source can be rewound
// to its start or to a checkpoint it handed out earlier, so a long read (a patch
// of many GiB) can be resumed without starting over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pelto/core/error.hpp"

namespace pelto::wire {

// A position a source can resume from. `offset` is where the source stood when
// it took the checkpoint; `data` is whatever else a source needs to get back
// there (a decompressor's state, say). Both are plain data a caller may keep.
struct ByteSourceCheckpoint {
    std::int64_t offset = 0;
    std::string data;

    friend bool operator==(const ByteSourceCheckpoint&, const ByteSourceCheckpoint&) = default;
};

using SaveConsumer = std::function<void(ByteSourceCheckpoint)>;

class ReaderAt;

// Where bytes of a source lie in a plain local file: read them there with
// positioned reads or copy them inside the kernel, from any thread, while
// the source lives.
struct FileBytes {
    ReaderAt* reader = nullptr;
    int fd = -1;
    std::int64_t offset = 0;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Reads up to dest.size() bytes and returns how many arrived; 0 (for a
    // non-empty dest) means the stream has ended. Short reads are normal.
    virtual Result<std::size_t> read(std::span<std::uint8_t> dest) = 0;
    // One byte, or nothing at the end of the stream.
    virtual Result<std::optional<std::uint8_t>> read_byte() = 0;
    // Goes back to the start (no checkpoint) or to a checkpoint this source
    // handed out; returns the position it now stands at. Drops a pending wish.
    virtual Result<std::int64_t> resume(const ByteSourceCheckpoint* checkpoint) = 0;
    // Asks for a checkpoint; the source hands it to the save consumer at a
    // point of its choosing (ours: just before the next read).
    virtual void want_save() = 0;
    virtual void set_save_consumer(SaveConsumer consumer) = 0;
    // Where the next n bytes lie in a local file, passing over them unread;
    // nothing (and nothing passed) when they are not all there in one.
    virtual std::optional<FileBytes> pass_over(std::size_t) { return std::nullopt; }
};

class SeekableByteSource : public ByteSource {
public:
    // Position of the next byte, from the start of this source.
    [[nodiscard]] virtual std::int64_t tell() const = 0;
    [[nodiscard]] virtual std::int64_t size() const = 0;
    // A new source over [start, end) of this one; its own positions start at 0.
    virtual Result<std::shared_ptr<SeekableByteSource>> section(std::int64_t start, std::int64_t end) = 0;
};

// Random access to a fixed-size blob: a local file, a byte buffer, or (for
// another opener) a remote file read by ranges.
class ReaderAt {
public:
    virtual ~ReaderAt() = default;
    // Reads up to dest.size() bytes at offset; 0 only at or past the end.
    virtual Result<std::size_t> read_at(std::span<std::uint8_t> dest, std::int64_t offset) = 0;
    [[nodiscard]] virtual std::int64_t size() const = 0;
};

// A local file opened read-only. /dev/null opens as an empty file.
class FileReaderAt final : public ReaderAt {
public:
    static Result<std::shared_ptr<FileReaderAt>> open(const std::string& path);
    ~FileReaderAt() override;
    FileReaderAt(const FileReaderAt&) = delete;
    FileReaderAt& operator=(const FileReaderAt&) = delete;

    Result<std::size_t> read_at(std::span<std::uint8_t> dest, std::int64_t offset) override;
    [[nodiscard]] std::int64_t size() const override { return size_; }
    [[nodiscard]] int fd() const { return fd_; }
    // Closing twice is an error ("file already closed"); the destructor closes
    // a file still open.
    Result<> close();

private:
    FileReaderAt(int fd, std::string path, std::int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
    int fd_;
    std::string path_;
    std::int64_t size_;
};

// Bytes in memory. `max_read` caps each read, so tests can see how readers
// cope with short reads.
class BytesReaderAt final : public ReaderAt {
public:
    explicit BytesReaderAt(std::string bytes, std::size_t max_read = SIZE_MAX)
        : bytes_(std::move(bytes)), max_read_(max_read) {}
    Result<std::size_t> read_at(std::span<std::uint8_t> dest, std::int64_t offset) override;
    [[nodiscard]] std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }

private:
    std::string bytes_;
    std::size_t max_read_;
};

// The seekable source over a ReaderAt: reads ahead in large blocks and passes
// reads at least as large as its buffer straight through. Checkpoints are
// exact positions, so resuming never needs to skip bytes.
class BufferedSource final : public SeekableByteSource {
public:
    static constexpr std::size_t kBufferSize = 1 << 20;

    explicit BufferedSource(std::shared_ptr<ReaderAt> reader);

    Result<std::size_t> read(std::span<std::uint8_t> dest) override;
    Result<std::optional<std::uint8_t>> read_byte() override;
    Result<std::int64_t> resume(const ByteSourceCheckpoint* checkpoint) override;
    void want_save() override { wants_save_ = true; }
    void set_save_consumer(SaveConsumer consumer) override { consumer_ = std::move(consumer); }
    std::optional<FileBytes> pass_over(std::size_t n) override;

    [[nodiscard]] std::int64_t tell() const override { return pos_; }
    [[nodiscard]] std::int64_t size() const override { return length_; }
    Result<std::shared_ptr<SeekableByteSource>> section(std::int64_t start, std::int64_t end) override;

private:
    BufferedSource(std::shared_ptr<ReaderAt> reader, std::int64_t base, std::int64_t length);
    void deliver_checkpoint();
    Result<> fill();

    std::shared_ptr<ReaderAt> reader_;
    std::int64_t base_;    // where this source starts in the reader
    std::int64_t length_;  // how many bytes it spans
    std::int64_t pos_ = 0; // next byte handed out, relative to base_
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t buf_begin_ = 0;  // unread bytes are buffer_[buf_begin_, buf_end_)
    std::size_t buf_end_ = 0;
    bool wants_save_ = false;
    SaveConsumer consumer_;
};

// A buffered source over a local file opened read-only.
Result<std::shared_ptr<BufferedSource>> open_file_source(const std::string& path);
// A source over bytes in memory.
std::shared_ptr<BufferedSource> memory_source(std::string bytes, std::size_t max_read = SIZE_MAX);

}  // namespace pelto::wire
