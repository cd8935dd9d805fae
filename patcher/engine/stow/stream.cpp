/*
 * Implements the stream types declared in stream.hpp over POSIX file descriptors and in-memory
 * vectors. FileReader keeps a logical position pos_ and a window of unread bytes buf_[buf_start_,
 * buf_end_), and read, seek and read_at must all agree on it: while the window is filled, the
 * kernel offset runs ahead of pos_ by the unread part of the window. FileWriter gathers small
 * writes in buf_ and sends them out through write_all. BufferReader builds read on its own
 * read_at. Errors carry an operation, a path and a strerror text built by sys_error.
 */
#include "stow/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelto::stow {

Error sys_error(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return Error{std::move(text)};
}

Result<> read_full(Reader& r, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    // Loops because one read may return fewer bytes than asked. An empty buf succeeds at once
    // without reading.
    while (got < buf.size()) {
        auto n = r.read(buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            // A stream that ends before any byte is read is a clean eof. One that ends partway,
            // e.g. after 3 of 8 bytes, is unexpected_eof, so callers can tell a finished stream
            // from a truncated record.
            if (got == 0) return fail("EOF", Error::Kind::eof);
            return fail("unexpected EOF", Error::Kind::unexpected_eof);
        }
        got += *n;
    }
    return {};
}

// --- FileReader ---------------------------------------------------------------

Result<std::unique_ptr<FileReader>> FileReader::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_error("open", path, errno));
    return std::make_unique<FileReader>(fd, path);
}

FileReader::FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

FileReader::~FileReader() {
    // A reader already closed through close() has fd_ set to -1, so the descriptor is not closed
    // twice.
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReader::read(std::span<std::uint8_t> buf) {
    if (fd_ < 0) return fail("read " + path_ + ": file already closed");
    // Answers 0 for an empty request before touching the buffer. By Reader's contract, this 0 does
    // not mean end of stream.
    if (buf.empty()) return 0;
    if (buf_start_ < buf_end_) {
        // Serves from the buffered window first, even when it holds fewer bytes than asked. The
        // caller gets a short read rather than buffered bytes mixed with fresh ones.
        std::size_t n = std::min(buf.size(), buf_end_ - buf_start_);
        std::memcpy(buf.data(), buf_.data() + buf_start_, n);
        buf_start_ += n;
        pos_ += static_cast<std::int64_t>(n);
        return n;
    }
    // Buffer drained: the kernel's offset equals pos_.
    if (buf.size() >= kBufferSize) {
        // A request of 64 KiB or more bypasses the buffer and reads straight into the caller's
        // span. The window is already empty here, so it is reset to nothing. The loop retries only
        // on EINTR.
        for (;;) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(sys_error("read", path_, errno));
            buf_start_ = buf_end_ = 0;
            pos_ += n;
            return static_cast<std::size_t>(n);
        }
    }
    // The buffer is allocated on the first small read and reused afterwards.
    if (buf_.empty()) buf_.resize(kBufferSize);
    ssize_t n;
    do {
        n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(sys_error("read", path_, errno));
    buf_start_ = 0;
    buf_end_ = static_cast<std::size_t>(n);
    // End of file leaves the window empty and reports 0.
    if (n == 0) return 0;
    // The refilled window now holds n bytes, so this recursive call takes the copy branch and
    // returns at once.
    return read(buf);
}

Result<std::int64_t> FileReader::seek(std::int64_t offset, int whence) {
    if (fd_ < 0) return fail("seek " + path_ + ": file already closed");
    std::int64_t target;
    switch (whence) {
        case kSeekSet: target = offset; break;
        case kSeekCur: target = pos_ + offset; break;
        case kSeekEnd: {
            auto s = size();
            if (!s) return std::unexpected(s.error());
            target = *s + offset;
            break;
        }
        default: return fail("seek " + path_ + ": invalid whence");
    }
    if (target < 0) return fail("seek " + path_ + ": invalid argument");
    // Stay inside the buffered window when possible: rewinding a little or
    // skipping ahead within it costs no system call.
    const std::int64_t window_start = pos_ - static_cast<std::int64_t>(buf_start_);
    const std::int64_t window_end = window_start + static_cast<std::int64_t>(buf_end_);
    // Example: pos_ 1000 with buf_start_ 200 and buf_end_ 4096 gives a window from 800 to 4896, so
    // seeking to 900 only sets buf_start_ to 100. buf_end_ 0 means there is no window, as after a
    // direct large read or at end of file.
    if (buf_end_ > 0 && target >= window_start && target <= window_end) {
        buf_start_ = static_cast<std::size_t>(target - window_start);
        pos_ = target;
        return pos_;
    }
    // Outside the window, the kernel offset is moved and the window dropped, so the next read
    // refills from target.
    if (::lseek(fd_, target, SEEK_SET) < 0) return std::unexpected(sys_error("seek", path_, errno));
    buf_start_ = buf_end_ = 0;
    pos_ = target;
    return pos_;
}

Result<std::size_t> FileReader::read_at(std::span<std::uint8_t> buf, std::int64_t offset) {
    if (fd_ < 0) return fail("read " + path_ + ": file already closed");
    if (offset < 0) return fail("readat " + path_ + ": negative offset");
    std::size_t got = 0;
    while (got < buf.size()) {
        // pread takes its own offset, so the kernel position and the buffered window that read and
        // seek rely on stay untouched. It loops until buf is full or the file ends, so a short
        // count means end of file.
        ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, offset + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sys_error("read", path_, errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<std::int64_t> FileReader::size() {
    struct stat st {};
    // The size comes from fstat on each call, so a kSeekEnd seek sees the file's current length.
    if (::fstat(fd_, &st) != 0) return std::unexpected(sys_error("stat", path_, errno));
    return static_cast<std::int64_t>(st.st_size);
}

Result<> FileReader::close() {
    if (fd_ < 0) return fail("close " + path_ + ": file already closed");
    int fd = fd_;
    // fd_ is cleared before closing, so even when close fails the destructor does not close the
    // descriptor again.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(sys_error("close", path_, errno));
    return {};
}

// --- FileWriter ---------------------------------------------------------------

FileWriter::FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

FileWriter::~FileWriter() {
    // The destructor flushes buffered bytes but cannot report a failure. Callers that need the
    // error must call close.
    if (fd_ >= 0) {
        (void)flush();
        ::close(fd_);
    }
}

Result<> FileWriter::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sys_error("write", path_, errno));
        // write may take only part of data, so the rest is sent again until every byte is out.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> FileWriter::flush() {
    if (buf_.empty()) return {};
    auto r = write_all(buf_);
    // The buffer is emptied even when the write failed, so a failed flush is not retried with the
    // same bytes.
    buf_.clear();
    return r;
}

Result<std::size_t> FileWriter::write(std::span<const std::uint8_t> data) {
    if (fd_ < 0) return fail("write " + path_ + ": file already closed");
    // Example: with 60 KiB buffered, an 8 KiB write would exceed 64 KiB. The 60 KiB is flushed
    // first and the 8 KiB then starts a fresh buffer, which keeps the bytes in order on disk.
    if (buf_.size() + data.size() > kBufferSize) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    // Data of 64 KiB or more skips the buffer. Whenever the buffer held anything, the step above
    // has already flushed it, because buffer plus data then exceeds 64 KiB.
    if (data.size() >= kBufferSize) {
        if (auto r = write_all(data); !r) return std::unexpected(r.error());
        return data.size();
    }
    if (buf_.capacity() == 0) buf_.reserve(kBufferSize);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return data.size();
}

Result<> FileWriter::close() {
    if (fd_ < 0) return fail("close " + path_ + ": file already closed");
    auto flushed = flush();
    int fd = fd_;
    fd_ = -1;
    // A flush failure takes precedence over a close failure, so close reports whichever went wrong
    // first.
    if (::close(fd) != 0 && flushed) return std::unexpected(sys_error("close", path_, errno));
    return flushed;
}

// --- BufferReader -------------------------------------------------------------

Result<std::size_t> BufferReader::read(std::span<std::uint8_t> buf) {
    auto n = read_at(buf, pos_);
    // The position advances only by what was copied. Seeking past the end is allowed, and later
    // reads then answer 0.
    if (n) pos_ += static_cast<std::int64_t>(*n);
    return n;
}

Result<std::int64_t> BufferReader::seek(std::int64_t offset, int whence) {
    std::int64_t target;
    switch (whence) {
        case kSeekSet: target = offset; break;
        case kSeekCur: target = pos_ + offset; break;
        case kSeekEnd: target = static_cast<std::int64_t>(bytes_.size()) + offset; break;
        default: return fail("seek: invalid whence");
    }
    if (target < 0) return fail("seek: negative position");
    pos_ = target;
    return pos_;
}

Result<std::size_t> BufferReader::read_at(std::span<std::uint8_t> buf, std::int64_t offset) {
    if (offset < 0) return fail("readat: negative offset");
    const auto len = static_cast<std::int64_t>(bytes_.size());
    // At or past the end the answer is 0 bytes, which Reader treats as end of stream.
    if (offset >= len) return 0;
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(len - offset, static_cast<std::int64_t>(buf.size())));
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
}

}  // namespace pelto::stow
