#pragma once
// Byte sinks the message writer frames onto.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pelto/core/error.hpp"

namespace pelto::wire {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of src or fails.
    virtual Result<> write(std::span<const std::uint8_t> src) = 0;
    // Sinks that hold nothing to release keep the default, which does nothing.
    virtual Result<> close() { return {}; }
};

// An output file, created or truncated in place (permission bits 0666 before
// the umask), written through a large buffer. `close` flushes and closes;
// a second close fails with "file already closed", which callers that close
// defensively can recognise through `closed()`.
class FileSink final : public ByteSink {
public:
    static constexpr std::size_t kBufferSize = 1 << 20;

    static Result<std::shared_ptr<FileSink>> create(const std::string& path);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Result<> write(std::span<const std::uint8_t> src) override;
    Result<> close() override;
    Result<> flush();
    [[nodiscard]] bool closed() const { return fd_ < 0; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Result<> write_fd(std::span<const std::uint8_t> src);

    int fd_;
    std::string path_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

// Collects everything written; for tests and small in-memory documents.
class MemorySink final : public ByteSink {
public:
    Result<> write(std::span<const std::uint8_t> src) override {
        bytes_.append(reinterpret_cast<const char*>(src.data()), src.size());
        return {};
    }
    Result<> close() override {
        closed_ = true;
        return {};
    }
    [[nodiscard]] const std::string& bytes() const { return bytes_; }
    [[nodiscard]] bool closed() const { return closed_; }

private:
    std::string bytes_;
    bool closed_ = false;
};

}  // namespace pelto::wire
