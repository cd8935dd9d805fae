/*
 * Chooses a pool by what the base path is on disk. The path is opened once and checked with fstat.
 * The descriptor is then closed for a directory, handed to the zip archive for a .zip file, or
 * kept as the UniqueReader of an FsPool rooted at the file's folder.
 */
#include "stow/pools/pools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "stow/pools/fspool/fspool.hpp"
#include "stow/pools/zippool/zippool.hpp"
#include "stow/stream.hpp"

namespace pelto::pools {

Result<std::unique_ptr<stow::Pool>> New(std::shared_ptr<const container::Container> c, const std::string& basePath) {
    // Taken without opening the path, as a directory-style pool.
    if (basePath == "/dev/null") return std::unique_ptr<stow::Pool>(fspool::New(std::move(c), basePath));

    int fd = ::open(basePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(stow::sys_error("open", basePath, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(stow::sys_error("stat", basePath, err));
    }

    if (S_ISDIR(st.st_mode)) {
        if (::close(fd) != 0) return std::unexpected(stow::sys_error("close", basePath, errno));
        return std::unique_ptr<stow::Pool>(fspool::New(std::move(c), basePath));
    }

    std::string lower = basePath;
    // The suffix test ignores case, so "Data.ZIP" counts.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower.ends_with(".zip")) {
        auto archive = zippool::ZipArchive::from_fd(fd, basePath);
        if (!archive) return std::unexpected(archive.error());
        return std::unique_ptr<stow::Pool>(zippool::New(std::move(c), std::move(*archive)));
    }

    auto slash = basePath.rfind('/');
    // "f" gives ".", "/f" gives "/", and "a/b/f" gives "a/b".
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : basePath.substr(0, slash);
    auto pool = fspool::New(std::move(c), parent);
    pool->UniqueReader = std::make_unique<stow::FileReader>(fd, basePath);
    return std::unique_ptr<stow::Pool>(std::move(pool));
}

}  // namespace pelto::pools
