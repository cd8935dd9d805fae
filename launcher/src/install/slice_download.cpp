#include "install/slice_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "install/disk_read.hpp"
#include "support/crypto.hpp"
#include "support/error_text.hpp"

namespace corvantis {

std::shared_ptr<SliceProgress> new_slice_progress(std::uint64_t slice_count, std::uint64_t pwr_total_size) {
    return std::make_shared<SliceProgress>(slice_count, pwr_total_size);
}

std::expected<void, InstallError> prepare_pwr_file(const std::filesystem::path& path, std::uint64_t size,
                                                   bool resume) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(install_error_from_io(ec));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0666);
    if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int err = size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EFBIG : errno;
        ::close(fd);
        return std::unexpected(InstallError::Io{os_error_text(err)});
    }
    ::close(fd);
    return {};
}

std::expected<bool, InstallError> verify_slice_on_disk(int fd, const Slice& slice) {
    auto digest = sha256_hex_at(fd, slice.offset, slice.size);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return *digest && slice.hash == "sha256:" + **digest;
}

std::expected<void, InstallError> verify_reassembled_pwr(const std::filesystem::path& path,
                                                         std::string_view pwr_hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
    std::vector<std::uint8_t> block(1 << 20);
    crypto::Sha256 sha;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(InstallError::Io{os_error_text(err)});
        }
        if (n == 0) break;
        sha.update(crypto::ByteView(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    const std::string actual = "sha256:" + sha.finish_hex();
    if (actual != pwr_hash) {
        return std::unexpected(InstallError::ManifestVerifyFailed{"reassembled .pwr hash " + actual +
                                                                  " does not match the slice manifest's pwr_hash " +
                                                                  std::string(pwr_hash)});
    }
    return {};
}

}  // namespace corvantis
