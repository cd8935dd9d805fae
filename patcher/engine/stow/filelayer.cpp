/*
 * Provides the system's FileLayer. Each operation takes a root and a relative path and passes them
 * to the beneath helpers, which resolve rel under root. open_read instead opens the joined path
 * through FileReader. Modes are masked to their permission bits before use, and the answers are
 * turned into the layer's Result and EntryKind forms. One instance is shared through
 * system_file_layer.
 */
#include "stow/filelayer.hpp"

#include <fcntl.h>

#include "stow/beneath.hpp"

namespace pelto::stow {

namespace {

class SystemFileLayer final : public FileLayer {
public:
    Result<std::unique_ptr<ReadSeeker>> open_read(const std::string& root, const std::string& rel) override {
        auto r = FileReader::open(beneath::join(root, rel));
        if (!r) return std::unexpected(r.error());
        return std::unique_ptr<ReadSeeker>(std::move(*r));
    }

    Result<EntryKind> lstat(const std::string& root, const std::string& rel) override {
        auto st = beneath::lstat(root, rel);
        if (!st) return std::unexpected(st.error());
        if (!*st) return EntryKind::none;
        // Maps the mode of the entry itself, with no final link followed, to a kind. Sockets,
        // pipes and devices fall into other.
        const auto m = (*st)->st_mode;
        if (S_ISDIR(m)) return EntryKind::dir;
        if (S_ISLNK(m)) return EntryKind::symlink;
        if (S_ISREG(m)) return EntryKind::file;
        return EntryKind::other;
    }

    Result<> mkdir_all(const std::string& root, const std::string& rel, std::uint32_t mode) override {
        // The root is made first, with the same mode, so the folders below it can be created even
        // when the tree does not exist yet. The & 0777 drops type, setuid, setgid and sticky bits.
        if (auto r = beneath::make_root(root, static_cast<mode_t>(mode & 0777)); !r) return r;
        auto fd = beneath::mkdir_all(root, rel, static_cast<mode_t>(mode & 0777));
        if (!fd) return std::unexpected(fd.error());
        return {};
    }

    Result<> remove(const std::string& root, const std::string& rel) override {
        return beneath::remove(root, rel);
    }

    Result<> remove_all(const std::string& root, const std::string& rel) override {
        return beneath::remove_all(root, rel);
    }

    Result<std::unique_ptr<WriteCloser>> create(const std::string& root, const std::string& rel,
                                                std::uint32_t mode) override {
        auto fd = beneath::open_file(root, rel, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode & 0777));
        if (!fd) return std::unexpected(fd.error());
        // release hands the descriptor to the FileWriter, which then owns it. The joined path only
        // names the writer.
        return std::unique_ptr<WriteCloser>(std::make_unique<FileWriter>(fd->release(), beneath::join(root, rel)));
    }

    Result<> rename(const std::string& root, const std::string& from, const std::string& to) override {
        return beneath::rename(root, from, to);
    }

    Result<std::string> disk_name(const std::string& root, const std::string& rel) override {
        // A file or a link standing where a folder on the way should be is damage
        // that healing repairs afterwards, not a reason to stop before it.
        auto st = beneath::lstat_reachable(root, rel);
        if (!st) return std::unexpected(st.error());
        // Nothing is reachable there, so the empty name tells callers to skip the entry.
        if (!*st) return std::string();
        // On this layer the stored name is rel's last element: "a/b/C.txt" answers "C.txt", and
        // "top" answers "top".
        auto slash = rel.rfind('/');
        return slash == std::string::npos ? rel : rel.substr(slash + 1);
    }
};

}  // namespace

FileLayer& system_file_layer() {
    // A function-local static, built once on the first call and shared by every caller.
    static SystemFileLayer layer;
    return layer;
}

}  // namespace pelto::stow
