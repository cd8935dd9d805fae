#include "install/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "install/disk_read.hpp"
#include "state/install_state.hpp"
#include "support/crypto.hpp"
#include "support/env.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"

namespace corvantis {

DownloadPlan build_download_plan(const Manifest& manifest) {
    DownloadPlan plan;
    plan.files.reserve(manifest.files.size());
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& file = manifest.files[i];
        plan.files.push_back({file.path, file.size});
        std::uint64_t offset = 0;
        for (const ChunkEntry& chunk : file.chunks) {
            plan.jobs.push_back({chunk.hash, chunk.size, i, offset});
            offset += chunk.size;
            plan.total_bytes = chunk.size > UINT64_MAX - plan.total_bytes ? UINT64_MAX : plan.total_bytes + chunk.size;
        }
    }
    plan.total_chunks = plan.jobs.size();
    return plan;
}

std::expected<std::vector<std::filesystem::path>, InstallError> prepare_output_files(
    const std::filesystem::path& staging_dir, const std::vector<OutputFile>& files, bool resume) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(files.size());
    for (const OutputFile& file : files) {
        auto parts = fs::check_relative_path(file.path);
        if (parts && parts->empty()) parts = std::unexpected("no file name");
        if (!parts) {
            return std::unexpected(InstallError::BadPlan{"manifest file path " + debug_quote(file.path) +
                                                         " is not a relative path under the install dir (" +
                                                         parts.error() + ")"});
        }
        std::filesystem::path full = staging_dir;
        for (const auto& part : *parts) full /= part;
        paths.push_back(std::move(full));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& full = paths[i];
        std::error_code ec;
        std::filesystem::create_directories(full.parent_path(), ec);
        if (ec) {
            return std::unexpected(
                InstallError::Io{"create parent " + display_path(full.parent_path()) + ": " + os_error_text(ec)});
        }
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0666);
        if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
        if (files[i].size != 0 && ::ftruncate(fd, static_cast<off_t>(files[i].size)) != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(InstallError::Io{os_error_text(err)});
        }
        ::close(fd);
    }
    return paths;
}

std::expected<bool, InstallError> verify_chunk_on_disk(int fd, const ChunkJob& job) {
    auto digest = sha256_hex_at(fd, job.offset, job.size);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return *digest && **digest == job.hash;
}

std::expected<void, InstallError> check_pws_pin(const std::optional<std::string>& pin, std::string_view pws_bytes) {
    if (!pin) return {};
    std::string actual = crypto::sha256_hex(pws_bytes);
    if (actual != *pin) return std::unexpected(InstallError::SigHashMismatch{*pin, std::move(actual)});
    return {};
}

std::uint64_t download_parallelism() {
    constexpr std::uint64_t kDefault = 8;
    const auto value = env::get("CORVANTIS_DOWNLOAD_PARALLELISM");
    if (!value) return kDefault;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return kDefault;
    return n;
}

}  // namespace corvantis
