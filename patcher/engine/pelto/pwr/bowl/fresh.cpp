#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pelto/core/humanize.hpp"
#include "pelto/ctxcopy/ctxcopy.hpp"
#include "pelto/pwr/bowl/bowl.hpp"
#include "pelto/wire/context.hpp"
#include "stow/beneath.hpp"
#include "stow/paths.hpp"
#include "stow/stream.hpp"

namespace pelto::bowl {

namespace {

constexpr std::size_t kCopyBufferSize = 1 << 20;

// Opens an output file for writing without truncating it: a file already made
// (by an earlier run, before its checkpoint) keeps what it holds. The folders
// on the way are made only when the open fails.
Result<stow::beneath::UniqueFd> open_output(const stow::beneath::Root& root, const std::string& rel,
                                           const container::File& f) {
    const int flags = O_WRONLY | O_CREAT;
    const auto mode = static_cast<mode_t>((f.mode() & 0777) | 0644);
    auto fd = stow::beneath::open_file(root, rel, flags, mode);
    if (fd) return fd;
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) return fd;
    auto dir = stow::beneath::mkdir_all(root, rel.substr(0, slash), 0755);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return stow::beneath::open_file(root, rel, flags, mode);
}

// Creates an output file with its final mode. prepare() made only the folders,
// so the file is nearly always new: one open, no truncation (ext4 flushes a
// file cut to zero on close). What already stands there (an output folder
// that was not empty) is opened and sized as a prepared file was.
Result<stow::beneath::UniqueFd> create_output(const stow::beneath::Root& root, const std::string& rel,
                                             const container::File& f) {
    const auto mode = static_cast<mode_t>(f.mode() & 0777);
    auto made = stow::beneath::create_new(root, rel, O_WRONLY, mode);
    if (!made) {
        // A folder on the way that the container does not list.
        auto slash = rel.rfind('/');
        if (slash == std::string::npos) return std::unexpected(std::move(made.error()));
        auto dir = stow::beneath::mkdir_all(root, rel.substr(0, slash), 0755);
        if (!dir) return std::unexpected(std::move(dir.error()));
        made = stow::beneath::create_new(root, rel, O_WRONLY, mode);
        if (!made) return std::unexpected(std::move(made.error()));
    }
    const auto shown = [&] { return stow::beneath::join(root.path(), rel); };
    stow::beneath::UniqueFd fd;
    if (*made) {
        fd = std::move(**made);
    } else {
        auto opened = open_output(root, rel, f);
        if (!opened) return opened;
        fd = std::move(*opened);
        if (::ftruncate(fd.get(), f.size()) != 0) return std::unexpected(stow::sys_error("truncate", shown(), errno));
    }
    // The umask may have taken bits of the mode.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(stow::sys_error("chmod", shown(), errno));
    return fd;
}

// Refuses n more bytes at offset when they would take the file past its size.
Result<> check_room(const container::File& f, std::int64_t offset, std::int64_t n) {
    const std::int64_t size = f.size();
    if (n > 0 && (offset > size || n > size - offset)) {
        const std::int64_t reached = offset > INT64_MAX - n ? INT64_MAX : offset + n;
        return std::unexpected(ErrWrongSize(f.path(), size, reached));
    }
    return {};
}

// Writes data at offset, moving it on; shown() names the file in errors.
template <class Shown>
Result<> write_at(int fd, std::int64_t& offset, std::span<const std::uint8_t> data, const container::File& f,
                  const Shown& shown) {
    if (auto room = check_room(f, offset, static_cast<std::int64_t>(data.size())); !room) return room;
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(stow::sys_error("write", shown(), errno));
        }
        offset += n;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// A stretch of an entry's file written from another thread: the entry's
// descriptor, an offset of its own.
class placedWriter final : public wsync::OutputWriter {
public:
    placedWriter(int fd, std::int64_t offset, std::string shown, const container::File& file)
        : fd_(fd), offset_(offset), shown_(std::move(shown)), file_(file) {}

    Result<> Write(std::span<const std::uint8_t> data) override {
        return write_at(fd_, offset_, data, file_, [this] { return shown_; });
    }
    [[nodiscard]] Result<> CheckRoom(std::int64_t n) const override { return check_room(file_, offset_, n); }
    [[nodiscard]] std::int64_t Tell() const override { return offset_; }
    [[nodiscard]] int Fd() const override { return fd_; }
    void Advance(std::int64_t n) override { offset_ += n; }

private:
    int fd_;
    std::int64_t offset_;
    std::string shown_;
    const container::File& file_;
};

class freshEntryWriter final : public EntryWriter {
public:
    freshEntryWriter(const stow::beneath::Root& root, std::string rel, const container::File& file)
        : root_(root), rel_(std::move(rel)), file_(file) {}
    ~freshEntryWriter() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<std::int64_t> Resume(const WriterCheckpoint* checkpoint) override {
        // A checkpoint's file was made before it was saved.
        auto fd = checkpoint != nullptr ? open_output(root_, rel_, file_) : create_output(root_, rel_, file_);
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd->release();
        offset_ = 0;
        if (checkpoint != nullptr && checkpoint->Offset != 0) {
            offset_ = checkpoint->Offset;
            wire::DebugLog("freshEntryWriter resuming at " + std::to_string(offset_));
        }
        return offset_;
    }

    Result<> Write(std::span<const std::uint8_t> data) override {
        if (fd_ < 0) return fail("tried to write to source before Resume() was called");
        return write_at(fd_, offset_, data, file_, [this] { return path(); });
    }

    [[nodiscard]] Result<> CheckRoom(std::int64_t n) const override { return check_room(file_, offset_, n); }

    std::unique_ptr<wsync::OutputWriter> At(std::int64_t offset) const override;

    [[nodiscard]] std::int64_t Tell() const override { return offset_; }
    [[nodiscard]] int Fd() const override { return fd_; }
    void Advance(std::int64_t n) override { offset_ += n; }

    Result<WriterCheckpoint> Save() override {
        wire::DebugLog("freshEntryWriter saving at " + std::to_string(offset_));
        if (fd_ >= 0 && ::fdatasync(fd_) != 0) return std::unexpected(stow::sys_error("sync", path(), errno));
        return WriterCheckpoint{offset_, {}};
    }

    Result<> Finalize() override { return {}; }

    Result<> Close() override {
        if (fd_ < 0) return {};
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(stow::sys_error("close", path(), errno));
        return {};
    }

private:
    [[nodiscard]] std::string path() const { return stow::beneath::join(root_.path(), rel_); }

    const stow::beneath::Root& root_;
    std::string rel_;
    const container::File& file_;
    int fd_ = -1;
    std::int64_t offset_ = 0;
};

std::unique_ptr<wsync::OutputWriter> freshEntryWriter::At(std::int64_t offset) const {
    if (fd_ < 0) return nullptr;
    return std::make_unique<placedWriter>(fd_, offset, path(), file_);
}

class freshBowl final : public Bowl {
public:
    explicit freshBowl(const FreshBowlParams& p)
        : TargetContainer(p.TargetContainer),
          SourceContainer(p.SourceContainer),
          TargetPool(p.TargetPool),
          OutputFolder(p.OutputFolder) {}

    Result<std::unique_ptr<EntryWriter>> GetWriter(std::int64_t i) override {
        if (i < 0 || i >= SourceContainer->files_size())
            return fail("freshbowl: source file " + std::to_string(i) + " out of range");
        const auto& f = SourceContainer->files(static_cast<int>(i));
        auto rel = stow::checked_rel_path(f.path());
        if (!rel) return std::unexpected(std::move(rel.error()));
        return std::make_unique<freshEntryWriter>(*Output, *rel, f);
    }

    Result<> Transpose(const Transposition& t) override {
        if (t.SourceIndex < 0 || t.SourceIndex >= SourceContainer->files_size())
            return fail("freshbowl: source file " + std::to_string(t.SourceIndex) + " out of range");
        const auto& f = SourceContainer->files(static_cast<int>(t.SourceIndex));
        auto reader = TargetPool->GetReadSeeker(t.TargetIndex);
        if (!reader) return std::unexpected(std::move(reader.error()));
        auto out = open_new(f);
        if (!out) return std::unexpected(std::move(out.error()));

        auto copied = copy(**reader, **out, f.size());
        // A file that stood there already was sized to its final length; a
        // short copy leaves it at what was copied, as a new file is.
        if (copied && *copied < f.size() && ::ftruncate((*out)->fd(), *copied) != 0)
            copied = std::unexpected(stow::sys_error("truncate", (*out)->path(), errno));
        auto closed = (*out)->close();
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (!closed) return closed;
        // An old file whose length on disk is not what its container says would
        // leave a new file of the wrong length.
        if (*copied != f.size()) return std::unexpected(ErrWrongSize(f.path(), f.size(), *copied));
        return {};
    }

    Result<> Resume(const BowlCheckpoint*) override { return {}; }
    Result<BowlCheckpoint> Save() override { return BowlCheckpoint{}; }
    Result<> Commit() override { return {}; }
    Result<> Close() override { return {}; }

    Result<> prepare() {
        if (auto r = container::PrepareFolders(*SourceContainer, OutputFolder); !r) return r;
        auto root = stow::beneath::Root::open(OutputFolder);
        if (!root) return std::unexpected(std::move(root.error()));
        Output.emplace(std::move(*root));
        return {};
    }

private:
    Result<std::unique_ptr<stow::FileWriter>> open_new(const container::File& f) {
        auto rel = stow::checked_rel_path(f.path());
        if (!rel) return std::unexpected(std::move(rel.error()));
        auto fd = create_output(*Output, *rel, f);
        if (!fd) return std::unexpected(std::move(fd.error()));
        return std::make_unique<stow::FileWriter>(fd->release(), stow::beneath::join(OutputFolder, *rel));
    }

    // Copies at most want + 1 bytes: enough to tell a file that is too long.
    // The old file is read from its start, wherever the pool left it.
    Result<std::int64_t> copy(stow::ReadSeeker& in, stow::WriteCloser& out, std::int64_t want) {
        const std::int64_t limit = want < INT64_MAX ? want + 1 : want;
        auto* in_file = dynamic_cast<stow::FileReader*>(&in);
        auto* out_file = dynamic_cast<stow::FileWriter*>(&out);
        if (in_file != nullptr && out_file != nullptr) {
            auto fast = ctxcopy::CopyFileRange(in_file->fd(), 0, out_file->fd(), 0, limit);
            if (!fast) return std::unexpected(std::move(fast.error()));
            if (*fast) return **fast;
        }
        if (auto r = in.seek(0, stow::kSeekSet); !r) return std::unexpected(std::move(r.error()));
        if (buf.empty()) buf.resize(kCopyBufferSize);
        std::int64_t total = 0;
        while (total < limit) {
            auto chunk = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - total);
            auto n = in.read({buf.data(), static_cast<std::size_t>(chunk)});
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) break;
            auto w = out.write({buf.data(), *n});
            if (!w) return std::unexpected(std::move(w.error()));
            total += static_cast<std::int64_t>(*n);
        }
        return total;
    }

    std::shared_ptr<const container::Container> TargetContainer;
    std::shared_ptr<const container::Container> SourceContainer;
    stow::Pool* TargetPool;
    std::string OutputFolder;
    // The output folder, opened once prepare() has made it.
    std::optional<stow::beneath::Root> Output;
    std::vector<std::uint8_t> buf;
};

}  // namespace

Error ErrWrongSize(const std::string& path, std::int64_t expected, std::int64_t written) {
    return Error{"corrupted patch: expected '" + path + "' to be " + format_bytes(expected) + " (" +
                 std::to_string(expected) + " bytes) after patching, but it's " + format_bytes(written) + " (" +
                 std::to_string(written) + " bytes)"};
}

Result<std::unique_ptr<Bowl>> NewFreshBowl(const FreshBowlParams& p) {
    if (!p.TargetContainer) return fail("freshbowl: TargetContainer must not be nil");
    if (p.TargetPool == nullptr) return fail("freshbowl: TargetPool must not be nil");
    if (!p.SourceContainer) return fail("freshbowl: SourceContainer must not be nil");
    if (p.OutputFolder.empty()) return fail("freshbowl: must specify OutputFolder");
    auto b = std::make_unique<freshBowl>(p);
    if (auto r = b->prepare(); !r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<Bowl>(std::move(b));
}

}  // namespace pelto::bowl
