#pragma once
// The byte streams that pools hand out and that the signature, diff and patch
// code read and write through. A read of 0 bytes into a non-empty buffer means
// end of stream; every other failure is an error value.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pelto/core/bytes.hpp"
#include "pelto/core/error.hpp"

namespace pelto::stow {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads at most buf.size() bytes; answers 0 only at the end of the stream.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    virtual Result<> close() = 0;
};

inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

class ReadSeeker : public Reader {
public:
    // whence is kSeekSet, kSeekCur or kSeekEnd; answers the new position.
    virtual Result<std::int64_t> seek(std::int64_t offset, int whence) = 0;
    // Reads at an absolute position without moving the stream's own position.
    virtual Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::int64_t offset) = 0;
    virtual Result<std::int64_t> size() = 0;
};

class WriteCloser {
public:
    virtual ~WriteCloser() = default;
    // Writes all of data or fails; answers data.size() on success.
    virtual Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
    virtual Result<> close() = 0;
};

// Fills buf completely; a stream that ends first gives an unexpected_eof error.
Result<> read_full(Reader& r, std::span<std::uint8_t> buf);

// "op path: reason" for a failed system call, errno taken as given.
Error sys_error(std::string_view op, std::string_view path, int err);

// A file opened for reading. Small reads are served from a 64 KiB buffer that is
// allocated once; reads at least that large go straight to the kernel.
class FileReader final : public ReadSeeker {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    static Result<std::unique_ptr<FileReader>> open(const std::string& path);
    // Takes ownership of fd; path only names the file in error texts.
    FileReader(int fd, std::string path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    Result<std::int64_t> seek(std::int64_t offset, int whence) override;
    Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::int64_t offset) override;
    Result<std::int64_t> size() override;
    Result<> close() override;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
    std::int64_t pos_ = 0;  // logical position seen by the reader
    ByteBuffer buf_;
    std::size_t buf_start_ = 0, buf_end_ = 0;  // unread bytes of buf_
};

// A file opened for writing. Small writes are gathered into a 64 KiB buffer;
// close flushes it and reports the first failure.
class FileWriter final : public WriteCloser {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    FileWriter(int fd, std::string path);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    Result<std::size_t> write(std::span<const std::uint8_t> data) override;
    Result<> close() override;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes out what is buffered.
    Result<> flush();

private:
    Result<> write_all(std::span<const std::uint8_t> data);

    int fd_;
    std::string path_;
    std::vector<std::uint8_t> buf_;
};

// A read-seek stream over bytes held in memory; its close does nothing.
class BufferReader final : public ReadSeeker {
public:
    explicit BufferReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    Result<std::int64_t> seek(std::int64_t offset, int whence) override;
    Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::int64_t offset) override;
    Result<std::int64_t> size() override { return static_cast<std::int64_t>(bytes_.size()); }
    Result<> close() override { return {}; }

private:
    std::vector<std::uint8_t> bytes_;
    std::int64_t pos_ = 0;
};

}  // namespace pelto::stow
