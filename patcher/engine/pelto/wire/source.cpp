/*
 * Provides two ReaderAt kinds and BufferedSource. FileReaderAt reads with pread at absolute
 * offsets, and BytesReaderAt serves an in-memory string. BufferedSource turns any ReaderAt into a
 * sequential, seekable source over the window [base_, base_+length_), reading ahead in kBufferSize
 * blocks; pos_ is relative to the window, and buf_begin_..buf_end_ marks the unread part of
 * buffer_. A pending save request is answered at the next read or read_byte with the position at
 * that moment, and resume and section move or split the window.
 */
#include "pelto/wire/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelto::wire {

namespace {

std::string sys_error(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

// --- FileReaderAt -----------------------------------------------------------

Result<std::shared_ptr<FileReaderAt>> FileReaderAt::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        return fail(sys_error("stat", path, err));
    }
    // Devices such as /dev/null report no size and read as empty.
    std::int64_t size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
    return std::shared_ptr<FileReaderAt>(new FileReaderAt(fd, path, size));
}

FileReaderAt::~FileReaderAt() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReaderAt::read_at(std::span<std::uint8_t> dest, std::int64_t offset) {
    if (fd_ < 0) return fail("read " + path_ + ": file already closed");
    for (;;) {
        // pread leaves the file offset alone, so no position is shared between reads. A short
        // count, including 0 at end of file, is returned as is.
        ssize_t n = ::pread(fd_, dest.data(), dest.size(), offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(sys_error("read", path_, errno));
    }
}

Result<> FileReaderAt::close() {
    if (fd_ < 0) return fail("close " + path_ + ": file already closed");
    // fd_ is cleared before close, so the reader counts as closed even when close fails, and the
    // destructor never closes it again.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(sys_error("close", path_, errno));
    return {};
}

// --- BytesReaderAt ----------------------------------------------------------

Result<std::size_t> BytesReaderAt::read_at(std::span<std::uint8_t> dest, std::int64_t offset) {
    if (offset < 0) return fail("read at negative offset");
    if (offset >= size()) return std::size_t{0};
    // max_read_ caps each answer: with 10 bytes, offset 4, a 100-byte dest and max_read_ 3, only 3
    // bytes come back.
    std::size_t n = std::min({dest.size(), bytes_.size() - static_cast<std::size_t>(offset), max_read_});
    std::memcpy(dest.data(), bytes_.data() + offset, n);
    return n;
}

// --- BufferedSource ---------------------------------------------------------

BufferedSource::BufferedSource(std::shared_ptr<ReaderAt> reader)
    : reader_(std::move(reader)), base_(0), length_(reader_->size()) {}

// A window of length bytes starting at base in the reader; the window is not checked against the
// reader's size here.
BufferedSource::BufferedSource(std::shared_ptr<ReaderAt> reader, std::int64_t base, std::int64_t length)
    : reader_(std::move(reader)), base_(base), length_(length) {}

void BufferedSource::deliver_checkpoint() {
    wants_save_ = false;
    // The checkpoint holds pos_ from before the read that triggered it, so resuming there repeats
    // that read.
    if (consumer_) consumer_(ByteSourceCheckpoint{pos_, {}});
}

Result<> BufferedSource::fill() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    // Reads at most one block and never past the window's end: with length_ 100 and pos_ 90, only
    // 10 bytes are asked for. The buffer is emptied first, so a failed read leaves nothing
    // buffered.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBufferSize, length_ - pos_));
    buf_begin_ = buf_end_ = 0;
    if (want == 0) return {};
    auto n = reader_->read_at({buffer_.get(), want}, base_ + pos_);
    if (!n) return std::unexpected(std::move(n.error()));
    buf_end_ = *n;
    return {};
}

Result<std::size_t> BufferedSource::read(std::span<std::uint8_t> dest) {
    // A pending checkpoint goes out before any byte moves, even for an empty dest.
    if (wants_save_) deliver_checkpoint();
    if (dest.empty()) return std::size_t{0};
    if (buf_begin_ == buf_end_) {
        auto left = static_cast<std::size_t>(length_ - pos_);
        if (left == 0) return std::size_t{0};
        // This happens only with the buffer empty, so pos_ is exactly where the direct read must
        // start; it may return fewer bytes than asked.
        if (dest.size() >= kBufferSize) {
            // Large reads (the data sections of a patch) skip the copy.
            auto n = reader_->read_at(dest.first(std::min(dest.size(), left)), base_ + pos_);
            if (!n) return n;
            pos_ += static_cast<std::int64_t>(*n);
            return n;
        }
        // A smaller read refills the buffer and is served from it, so one call returns at most
        // what is buffered and callers loop.
        if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
    }
    std::size_t n = std::min(dest.size(), buf_end_ - buf_begin_);
    std::memcpy(dest.data(), buffer_.get() + buf_begin_, n);
    buf_begin_ += n;
    pos_ += static_cast<std::int64_t>(n);
    return n;
}

std::optional<FileBytes> BufferedSource::pass_over(std::size_t n) {
    // A checkpoint is handed out before a read: keep to reads while one is wanted.
    if (wants_save_) return std::nullopt;
    // Only a local file can be handed out as a descriptor and offset. Another reader, or an n
    // beyond the window's end, answers nothing and consumes nothing.
    auto* file = dynamic_cast<FileReaderAt*>(reader_.get());
    if (file == nullptr || static_cast<std::int64_t>(n) > length_ - pos_) return std::nullopt;
    // The location is taken before moving, so base_ + pos_ is the absolute file offset of the
    // first skipped byte.
    FileBytes at{file, file->fd(), base_ + pos_};
    // A skip within the buffered bytes keeps the rest: with 100 buffered, skipping 30 leaves 70. A
    // longer skip drops the buffer, and the next read starts afresh at the new pos_.
    if (n <= buf_end_ - buf_begin_) {
        buf_begin_ += n;
    } else {
        buf_begin_ = buf_end_ = 0;
    }
    pos_ += static_cast<std::int64_t>(n);
    return at;
}

Result<std::optional<std::uint8_t>> BufferedSource::read_byte() {
    if (wants_save_) deliver_checkpoint();
    if (buf_begin_ == buf_end_) {
        // End of window is an empty optional rather than an error, and so is a fill that got no
        // bytes.
        if (pos_ >= length_) return std::optional<std::uint8_t>{};
        if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
        if (buf_begin_ == buf_end_) return std::optional<std::uint8_t>{};
    }
    ++pos_;
    return std::optional<std::uint8_t>{buffer_[buf_begin_++]};
}

Result<std::int64_t> BufferedSource::resume(const ByteSourceCheckpoint* checkpoint) {
    std::int64_t target = checkpoint ? checkpoint->offset : 0;
    // No checkpoint means offset 0. Offset length_ is allowed and stands at the end.
    if (target < 0 || target > length_)
        return fail("checkpoint offset " + std::to_string(target) + " is outside the source (" +
                    std::to_string(length_) + " bytes)");
    // Resuming cancels a pending save request.
    wants_save_ = false;
    // Bytes read ahead stay good when the position does not move.
    if (target != pos_) buf_begin_ = buf_end_ = 0;
    pos_ = target;
    return pos_;
}

Result<std::shared_ptr<SeekableByteSource>> BufferedSource::section(std::int64_t start, std::int64_t end) {
    // Bounds are relative to this window; end may equal length_, which gives an empty section.
    if (start < 0 || end < start || end > length_)
        return fail("section [" + std::to_string(start) + ", " + std::to_string(end) + ") is outside the source (" +
                    std::to_string(length_) + " bytes)");
    // The child shares the reader and starts at base_ + start, so the offsets of nested sections
    // add up.
    std::shared_ptr<BufferedSource> child(new BufferedSource(reader_, base_ + start, end - start));
    // A section that starts where this source stands (the body after a
    // patch's header) takes over the bytes read ahead instead of reading them
    // again into a buffer of its own; this source reads afresh if read again.
    if (start == pos_ && buf_begin_ < buf_end_) {
        // The child takes at most its own length of read-ahead: with 500 bytes buffered and a
        // 200-byte section, its buf_end_ lies 200 past buf_begin_.
        const auto ahead = std::min<std::int64_t>(static_cast<std::int64_t>(buf_end_ - buf_begin_), end - start);
        // The buffer moves to the child. This source's buffer_ becomes null, and fill allocates a
        // new one when it is next needed.
        child->buffer_ = std::move(buffer_);
        child->buf_begin_ = buf_begin_;
        child->buf_end_ = buf_begin_ + static_cast<std::size_t>(ahead);
        buf_begin_ = buf_end_ = 0;
    }
    return child;
}

// The source covers the whole file from offset 0.
Result<std::shared_ptr<BufferedSource>> open_file_source(const std::string& path) {
    auto file = FileReaderAt::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_shared<BufferedSource>(std::move(*file));
}

std::shared_ptr<BufferedSource> memory_source(std::string bytes, std::size_t max_read) {
    // Every underlying read returns at most max_read bytes, so readers of this source see short
    // reads.
    return std::make_shared<BufferedSource>(std::make_shared<BytesReaderAt>(std::move(bytes), max_read));
}

}  // namespace pelto::wire
