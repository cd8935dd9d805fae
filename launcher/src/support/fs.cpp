/*
 * Provides POSIX file helpers: whole-file reads and writes through raw descriptors, atomic
 * replacement by a temporary file and rename, suffixing of paths, and checking of relative paths
 * from outside input. write_all and the private write_whole carry the writes, retrying interrupted
 * system calls and answering errno values. The public functions wrap those values as error codes
 * or ReplaceError text. replace_atomically syncs the temporary before renaming it and then syncs
 * the parent folder.
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/error_text.hpp"

namespace corvantis::fs {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    text += suffix;
    return std::filesystem::path(std::move(text));
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A short write reports fewer bytes; the prefix is removed and the loop writes the rest.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

int write_whole(const std::filesystem::path& path, std::string_view bytes, bool sync, unsigned mode = 0666) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    int err = write_all(fd, bytes);
    // The first error wins. A close failure is reported only when writing and syncing succeeded,
    // but the descriptor is closed either way.
    if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace

std::expected<void, ReplaceError> replace_atomically(const std::filesystem::path& target, std::string_view bytes) {
    const auto temp = with_suffix(target, ".tmp");
    // The temporary is synced before the rename, so its data is on disk by the time its name
    // replaces the target.
    if (const int err = write_whole(temp, bytes, true); err != 0) {
        return std::unexpected(ReplaceError{ReplaceError::Step::write, temp, os_error_text(err)});
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return std::unexpected(ReplaceError{ReplaceError::Step::rename, temp, os_error_text(errno)});
    }
    // Make the rename itself durable; the replacement has already happened, so a
    // folder that cannot be synced is not a failure of it.
    const auto parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::system_category()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                unsigned mode) {
    if (const int err = write_whole(path, bytes, false, mode); err != 0) {
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> check_relative_path(std::string_view text) {
    const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    if (text.empty()) return std::unexpected("empty path");
    if (is_sep(text[0])) return std::unexpected("path has a root");  // also "\\?\" and "\\server\share"
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        return std::unexpected("path has a drive prefix");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Using <= takes one last, empty component after a trailing separator. For "a/./b/", the parts
    // are "a", "." (dropped), "b" and "" (dropped), which answers a and b.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_sep(text[end])) ++end;
        const std::string_view part = text.substr(start, end - start);
        // ".." is refused wherever it stands, even where it would stay inside, as in "a/../b".
        if (part == "..") return std::unexpected("path has a \"..\" component");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace corvantis::fs
