/*
 * FileSink gathers small writes in a 1 MiB buffer that is allocated on the first write; flush
 * hands the buffer to write_fd, and close flushes and then releases the descriptor. Once fd_ is
 * -1, every write, flush and close fails with "file already closed".
 */
#include "pelto/wire/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelto::wire {

namespace {

std::string sys_error(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

Result<std::shared_ptr<FileSink>> FileSink::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sys_error("open", path, errno));
    return std::shared_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
    // Only reached without close() when an operation failed part-way; what is
    // buffered still goes out, so the file holds the prefix that was written.
    if (fd_ >= 0) {
        (void)flush();
        ::close(fd_);
    }
}

Result<> FileSink::write_fd(std::span<const std::uint8_t> src) {
    while (!src.empty()) {
        ssize_t n = ::write(fd_, src.data(), src.size());
        if (n < 0) {
            // An interrupted write is retried, and a short write loops on the rest.
            if (errno == EINTR) continue;
            return fail(sys_error("write", path_, errno));
        }
        src = src.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> FileSink::write(std::span<const std::uint8_t> src) {
    if (fd_ < 0) return fail("write " + path_ + ": file already closed");
    // With used_ at 900 KiB, a 200 KiB write flushes first and is then buffered; after a flush, a
    // write of 1 MiB or more bypasses the buffer.
    if (used_ + src.size() > kBufferSize) {
        if (auto r = flush(); !r) return r;
        if (src.size() >= kBufferSize) return write_fd(src);
    }
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    std::memcpy(buffer_.get() + used_, src.data(), src.size());
    used_ += src.size();
    return {};
}

Result<> FileSink::flush() {
    if (fd_ < 0) return fail("write " + path_ + ": file already closed");
    // used_ is zeroed before the write, so a failed flush does not resend those bytes. Before the
    // first write, buffer_ is null and the span is empty.
    std::size_t n = std::exchange(used_, 0);
    return write_fd({buffer_.get(), n});
}

Result<> FileSink::close() {
    if (fd_ < 0) return fail("close " + path_ + ": file already closed");
    auto flushed = flush();
    int fd = std::exchange(fd_, -1);
    // A flush error outranks a close error. fd_ is already -1 here, so the descriptor is not
    // closed twice.
    if (::close(fd) != 0 && flushed) return fail(sys_error("close", path_, errno));
    return flushed;
}

}  // namespace pelto::wire
