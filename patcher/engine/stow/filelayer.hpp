#pragma once
// The case-exact file layer: every file operation of FsPool passes through it.
// On a case-insensitive volume it makes names compare exactly (opening, a
// status query or a single removal of a wrongly cased name fails as not found;
// creating there fails with a case conflict; a recursive removal there removes
// nothing; a rename that only changes case does change it; disk_name answers
// the stored name). Linux volumes compare names exactly already, so the
// system layer is the plain file system, with writes kept below the root.
// Paths are (root, rel) with rel a checked container path.
#include <cstdint>
#include <memory>
#include <string>

#include "pelto/core/error.hpp"
#include "stow/stream.hpp"

namespace pelto::stow {

enum class EntryKind { none, file, dir, symlink, other };

class FileLayer {
public:
    virtual ~FileLayer() = default;
    virtual Result<std::unique_ptr<ReadSeeker>> open_read(const std::string& root, const std::string& rel) = 0;
    // Status without following a final symbolic link; none when nothing is there.
    virtual Result<EntryKind> lstat(const std::string& root, const std::string& rel) = 0;
    virtual Result<> mkdir_all(const std::string& root, const std::string& rel, std::uint32_t mode) = 0;
    virtual Result<> remove(const std::string& root, const std::string& rel) = 0;
    virtual Result<> remove_all(const std::string& root, const std::string& rel) = 0;
    // Opened write-only, created when missing, truncated.
    virtual Result<std::unique_ptr<WriteCloser>> create(const std::string& root, const std::string& rel,
                                                        std::uint32_t mode) = 0;
    virtual Result<> rename(const std::string& root, const std::string& from, const std::string& to) = 0;
    // The name the volume stores for the entry at rel; empty when nothing is there,
    // which includes a folder on the way that is missing, not a folder, or a link.
    virtual Result<std::string> disk_name(const std::string& root, const std::string& rel) = 0;
};

// The system's layer.
FileLayer& system_file_layer();

}  // namespace pelto::stow
