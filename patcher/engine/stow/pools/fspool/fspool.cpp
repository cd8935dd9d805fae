/*
 * Serves a container's files from a directory. Each index is turned into its container path,
 * checked with checked_rel_path, and passed with basePath to the FileLayer, which does all disk
 * work. One pool-owned reader is cached for the last index asked for and closed before another is
 * opened; UniqueReader, when set, takes its place for every index. Writers are made fresh per call
 * and belong to the caller. FixExistingCase renames entries whose stored name differs in case from
 * the container's, shortest paths first.
 */
#include "stow/pools/fspool/fspool.hpp"

#include <algorithm>
#include <vector>

#include "stow/beneath.hpp"
#include "stow/paths.hpp"

namespace pelto::fspool {

FsPool::FsPool(std::shared_ptr<const container::Container> c, std::string base, stow::FileLayer* l)
    : container(std::move(c)), basePath(std::move(base)), layer(l ? l : &stow::system_file_layer()) {}

FsPool::~FsPool() = default;

std::unique_ptr<FsPool> New(std::shared_ptr<const container::Container> c, std::string basePath) {
    return std::make_unique<FsPool>(std::move(c), std::move(basePath));
}

Result<std::string> FsPool::GetRelativePath(std::int64_t i) const {
    if (i < 0 || i >= container->files_size())
        return fail("file index " + std::to_string(i) + " out of range (" + std::to_string(container->files_size()) +
                    " files)");
    return container->files(static_cast<int>(i)).path();
}

Result<std::string> FsPool::rel_path(std::int64_t i) const {
    auto p = GetRelativePath(i);
    if (!p) return p;
    return stow::checked_rel_path(*p);
}

Result<std::string> FsPool::GetPath(std::int64_t i) const {
    auto rel = rel_path(i);
    if (!rel) return rel;
    // The checked path is joined to basePath and cleaned, so base "out/" with "a/b" gives
    // "out/a/b".
    return stow::clean_path(stow::beneath::join(basePath, *rel));
}

std::int64_t FsPool::GetSize(std::int64_t i) {
    // An out-of-range index reports size 0 rather than an error.
    if (i < 0 || i >= container->files_size()) return 0;
    return container->files(static_cast<int>(i)).size();
}

Result<stow::ReadSeeker*> FsPool::GetReadSeeker(std::int64_t i) {
    if (UniqueReader) return UniqueReader.get();
    // A repeated index returns the cached stream without rewinding it, at whatever position the
    // last caller left.
    if (reader && i == fileIndex) return reader.get();
    auto rel = rel_path(i);
    if (!rel) return std::unexpected(rel.error());
    // The old stream is closed before the next opens, so the pointer handed out earlier stops
    // being valid. If close fails, the cached stream and index stay as they were.
    if (reader) {
        if (auto r = reader->close(); !r) return std::unexpected(r.error());
        reader.reset();
        fileIndex = -1;
    }
    auto opened = layer->open_read(basePath, *rel);
    if (!opened) return std::unexpected(opened.error());
    reader = std::move(*opened);
    fileIndex = i;
    return reader.get();
}

Result<std::unique_ptr<stow::ReadSeeker>> FsPool::OpenReadSeeker(std::int64_t i) {
    // With UniqueReader set, no separate stream is given, following the Pool contract of answering
    // none.
    if (UniqueReader) return std::unique_ptr<stow::ReadSeeker>{};
    auto rel = rel_path(i);
    if (!rel) return std::unexpected(rel.error());
    return layer->open_read(basePath, *rel);
}

Result<stow::Reader*> FsPool::GetReader(std::int64_t i) {
    auto rs = GetReadSeeker(i);
    if (!rs) return std::unexpected(rs.error());
    // Rewinds, since GetReadSeeker may hand back a cached stream that was already read from.
    if (auto r = (*rs)->seek(0, stow::kSeekSet); !r) return std::unexpected(r.error());
    return *rs;
}

Result<std::unique_ptr<stow::WriteCloser>> FsPool::GetWriter(std::int64_t i) {
    auto rel = rel_path(i);
    if (!rel) return std::unexpected(rel.error());
    auto slash = rel->rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    // Parent folders are made first; parent is empty for a top-level file.
    if (auto r = layer->mkdir_all(basePath, parent, 0755); !r) return std::unexpected(r.error());
    auto kind = layer->lstat(basePath, *rel);
    if (kind) {
        // A folder or link in the file's place is removed, so create makes a plain file there and
        // does not write through a link.
        if (*kind == stow::EntryKind::dir) {
            if (auto r = layer->remove_all(basePath, *rel); !r) return std::unexpected(r.error());
        } else if (*kind == stow::EntryKind::symlink) {
            if (auto r = layer->remove(basePath, *rel); !r) return std::unexpected(r.error());
        }
    }
    // Keeps the container's permission bits and adds owner read-write and read for all, so 0700
    // becomes 0744 and 0600 becomes 0644.
    const auto mode = (container->files(static_cast<int>(i)).mode() & 0777) | 0644;
    return layer->create(basePath, *rel, mode);
}

Result<> FsPool::Close() {
    if (reader) {
        if (auto r = reader->close(); !r) return r;
        reader.reset();
        fileIndex = -1;
    }
    return {};
}

Result<> FsPool::FixExistingCase(const stow::CaseFixParams& params) {
    std::vector<std::string> paths;
    container::ForEachEntry(*container, [&](const container::Entry& e) {
        paths.push_back(e.path());
        return container::ForEachOutcome::Continue;
    });
    // A stable sort by length puts each folder before anything below it, since a parent's path is
    // always shorter than its child's.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    auto debug = [&](const std::string& text) {
        if (params.Consumer) params.Consumer->debug(text);
    };

    for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::string path = paths[k];
        auto rel = stow::checked_rel_path(path);
        if (!rel) return std::unexpected(rel.error());
        auto slash = rel->rfind('/');
        const std::string wanted = slash == std::string::npos ? *rel : rel->substr(slash + 1);
        auto on_disk = layer->disk_name(basePath, *rel);
        if (!on_disk) return std::unexpected(on_disk.error());
        // Skipped when nothing is reachable there or the stored name already matches.
        if (on_disk->empty() || *on_disk == wanted) continue;

        // The stored name replaces the last element, giving the entry's current path under its
        // parent.
        const std::string old_path = slash == std::string::npos ? *on_disk : rel->substr(0, slash) + "/" + *on_disk;
        debug("Fixing: (" + old_path + ") => (" + path + ")");
        if (auto r = layer->rename(basePath, old_path, *rel); !r) return r;
        stow::CaseFix fix{old_path, path};
        if (params.Stats) params.Stats->Fixes.push_back(fix);
        // Later paths are passed through the same fix and replaced wherever fix.Apply reports a
        // change, before they are looked up.
        for (std::size_t j = k + 1; j < paths.size(); ++j) {
            auto [fixed, changed] = fix.Apply(paths[j]);
            if (changed) {
                debug("Hence, (" + paths[j] + ") => (" + fixed + ")");
                paths[j] = std::move(fixed);
            }
        }
    }
    return {};
}

}  // namespace pelto::fspool
