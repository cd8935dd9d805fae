/*
 * Reads container files out of a zip archive through libzip. The constructor maps each file
 * entry's normalized name to its libzip index, and both reader kinds look a container path up in
 * that map. GetReader streams an entry through EntryReader, while GetReadSeeker inflates the whole
 * entry into memory so it can seek. Each kind caches one stream for its last index in its own
 * slot, so a Reader and a ReadSeeker may be open at once. Close closes both.
 */
#include "stow/pools/zippool/zippool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stow/paths.hpp"

namespace pelto::zippool {

namespace {

Error zip_error_text(const std::string& what, int code) {
    zip_error_t ze;
    // libzip turns a code into text only through a zip_error_t, which is freed once the message is
    // copied.
    zip_error_init_with_code(&ze, code);
    Error e{what + ": " + zip_error_strerror(&ze)};
    zip_error_fini(&ze);
    return e;
}

Error zip_archive_error(zip_t* z, const std::string& what) {
    // Uses the error libzip last recorded on the archive.
    return Error{what + ": " + zip_error_strerror(zip_get_error(z))};
}

class EntryReader final : public stow::Reader {
public:
    EntryReader(zip_file_t* f, std::string name) : file_(f), name_(std::move(name)) {}
    ~EntryReader() override {
        // An entry that was not closed explicitly is closed here. close clears file_, so this runs
        // at most once.
        if (file_) zip_fclose(file_);
    }
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (!file_) return fail("read " + name_ + ": entry already closed");
        // An empty buffer returns 0 without calling libzip.
        if (buf.empty()) return 0;
        zip_int64_t n = zip_fread(file_, buf.data(), buf.size());
        if (n < 0) return fail("read " + name_ + ": " + zip_error_strerror(zip_file_get_error(file_)));
        return static_cast<std::size_t>(n);
    }
    Result<> close() override {
        // A second close reports an error rather than closing again.
        if (!file_) return fail("close " + name_ + ": entry already closed");
        int code = zip_fclose(file_);
        file_ = nullptr;
        if (code != 0) return std::unexpected(zip_error_text("close " + name_, code));
        return {};
    }

private:
    zip_file_t* file_;
    std::string name_;
};

bool is_dir_or_link(zip_t* z, zip_uint64_t idx, std::string_view raw_name) {
    // A trailing slash or backslash marks a folder entry.
    if (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\')) return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attr) != 0) return false;
    if (opsys == ZIP_OPSYS_UNIX) {
        // Unix attributes keep the mode in the upper 16 bits, so 0x41ED0000 gives 040755, a
        // folder.
        const auto mode = static_cast<mode_t>(attr >> 16);
        if (S_ISDIR(mode) || S_ISLNK(mode)) return true;
    }
    // Checked in every other case, including a Unix entry whose mode is a plain file.
    return (attr & 0x10) != 0;  // MS-DOS directory attribute
}

}  // namespace

Result<std::shared_ptr<ZipArchive>> ZipArchive::from_fd(int fd, const std::string& name) {
    int code = 0;
    zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!z) {
        ::close(fd);
        return std::unexpected(zip_error_text("zip " + name, code));
    }
    return std::make_shared<ZipArchive>(z);
}

Result<std::shared_ptr<ZipArchive>> ZipArchive::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(stow::sys_error("open", path, errno));
    return from_fd(fd, path);
}

ZipArchive::~ZipArchive() {
    // zip_discard frees the archive without writing anything back.
    if (zip_) zip_discard(zip_);
}

std::string normalize_entry_name(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    // "dir\sub\f" and "./dir//sub/f" both become "dir/sub/f".
    return stow::clean_path(s);
}

ZipPool::ZipPool(std::shared_ptr<const container::Container> c, std::shared_ptr<ZipArchive> a)
    : container(std::move(c)), archive(std::move(a)) {
    zip_t* z = archive->get();
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        // ZIP_FL_ENC_GUESS has libzip guess the name's encoding and answer in UTF-8. Entries
        // without a name are skipped.
        const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) continue;
        if (is_dir_or_link(z, static_cast<zip_uint64_t>(i), raw)) continue;
        fmap[normalize_entry_name(raw)] = i;  // a later entry replaces an earlier one
    }
}

ZipPool::~ZipPool() = default;

std::unique_ptr<ZipPool> New(std::shared_ptr<const container::Container> c, std::shared_ptr<ZipArchive> archive) {
    return std::make_unique<ZipPool>(std::move(c), std::move(archive));
}

Result<std::string> ZipPool::GetRelativePath(std::int64_t i) const {
    if (i < 0 || i >= container->files_size())
        return fail("file index " + std::to_string(i) + " out of range (" + std::to_string(container->files_size()) +
                    " files)");
    return container->files(static_cast<int>(i)).path();
}

std::int64_t ZipPool::GetSize(std::int64_t i) {
    if (i < 0 || i >= container->files_size()) return 0;
    return container->files(static_cast<int>(i)).size();
}

Result<stow::Reader*> ZipPool::GetReader(std::int64_t i) {
    // A repeated index returns the same stream, positioned where reading stopped; this stream
    // cannot rewind.
    if (reader && i == fileIndex) return reader.get();
    if (reader) {
        if (auto r = reader->close(); !r) return std::unexpected(r.error());
        reader.reset();
        fileIndex = -1;
    }
    auto path = GetRelativePath(i);
    if (!path) return std::unexpected(path.error());
    // The container path is looked up verbatim, not cleaned, so it must match the normalized entry
    // name exactly.
    auto it = fmap.find(*path);
    if (it == fmap.end()) {
        // Only VERBOSE_ZIP_POOL set to 1 prints the known names to standard output.
        if (const char* v = std::getenv("VERBOSE_ZIP_POOL"); v && std::string_view(v) == "1") {
            std::string text = "\nzip contents:";
            for (const auto& [name, _] : fmap) text += "\n- " + name;
            text += "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
        return fail("file not found in zip: " + *path);
    }
    zip_file_t* f = zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(it->second), 0);
    if (!f) return std::unexpected(zip_archive_error(archive->get(), "open " + *path));
    reader = std::make_unique<EntryReader>(f, *path);
    fileIndex = i;
    return reader.get();
}

Result<stow::ReadSeeker*> ZipPool::GetReadSeeker(std::int64_t i) {
    if (readSeeker && i == seekFileIndex) return readSeeker.get();
    if (readSeeker) {
        if (auto r = readSeeker->close(); !r) return std::unexpected(r.error());
        readSeeker.reset();
        seekFileIndex = -1;
    }
    auto path = GetRelativePath(i);
    if (!path) return std::unexpected(path.error());
    auto it = fmap.find(*path);
    // A missing entry reports ENOENT, unlike GetReader's plain message.
    if (it == fmap.end()) return std::unexpected(stow::sys_error("open", *path, ENOENT));
    zip_file_t* f = zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(it->second), 0);
    if (!f) return std::unexpected(zip_archive_error(archive->get(), "open " + *path));
    EntryReader entry(f, *path);
    std::vector<std::uint8_t> bytes;
    // The entry is inflated in 64 KiB chunks until read returns 0, then the bytes are wrapped in a
    // BufferReader.
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        auto n = entry.read(chunk);
        if (!n) {
            (void)entry.close();
            return std::unexpected(n.error());
        }
        if (*n == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (auto r = entry.close(); !r) return std::unexpected(r.error());
    readSeeker = std::make_unique<stow::BufferReader>(std::move(bytes));
    seekFileIndex = i;
    return readSeeker.get();
}

Result<> ZipPool::Close() {
    if (reader) {
        // A failing close returns at once, leaving the other slot open.
        if (auto r = reader->close(); !r) return r;
        reader.reset();
        fileIndex = -1;
    }
    if (readSeeker) {
        if (auto r = readSeeker->close(); !r) return r;
        readSeeker.reset();
        seekFileIndex = -1;
    }
    return {};
}

}  // namespace pelto::zippool
