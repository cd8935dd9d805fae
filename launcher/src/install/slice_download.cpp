/*
 * Downloads a sliced .pwr file into one preallocated file: prepare_pwr_file sizes it, and
 * download_slices runs one download_slice_task per slice under a parallelism limit. Each task
 * opens its own descriptor and, on a resume, skips a slice whose bytes already hash to slice.hash.
 * Otherwise it fetches the slice with fetch_slice, which hashes each body piece and writes it at
 * the slice's offset. The tasks share the SliceRun counters and the cancel and abort flags.
 * verify_reassembled_pwr then hashes the whole file against pwr_hash.
 */
#include "install/slice_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <limits>
#include <vector>

#include "install/disk_read.hpp"
#include "install/http.hpp"
#include "install/task_set.hpp"
#include "support/crypto.hpp"
#include "support/error_text.hpp"
#include "support/runtime.hpp"
#include "support/unique_fd.hpp"

namespace corvantis {

std::expected<void, InstallError> prepare_pwr_file(const std::filesystem::path& path, std::uint64_t size,
                                                   bool resume) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(install_error_from_io(ec));
    // On a resume, leaving out O_TRUNC keeps the interrupted run's bytes for verify_slice_on_disk.
    // A fresh run truncates to empty first, and ftruncate then zero-fills up to size.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0666);
    if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
    // A size above the largest off_t skips ftruncate entirely and reports EFBIG instead of a
    // wrapped length.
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
    // An absent digest counts as not intact, so the slice is fetched again rather than failing the
    // run.
    return *digest && slice.hash == "sha256:" + **digest;
}

std::expected<void, InstallError> verify_reassembled_pwr(const std::filesystem::path& path,
                                                         std::string_view pwr_hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
    // One 1 MiB buffer is reused for every read, and EINTR repeats the same read.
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

namespace {

template <class T>
using Result = std::expected<T, InstallError>;

bool retried(const InstallError& error) {
    // Only these four kinds are retried; any other kind, such as Io or Cancelled, ends the task at
    // once.
    return error.is<InstallError::Network>() || error.is<InstallError::Backend>() ||
           error.is<InstallError::ManifestVerifyFailed>() || error.is<InstallError::ChunkHashMismatch>();
}

std::string slice_name(const Slice& slice) { return "slice " + std::to_string(slice.index); }

// One GET of the slice, its 200 body hashed and written at the slice's offset as it
// streams. Blocks.
Result<void> fetch_slice(const SliceRun& run, const Slice& slice, int fd) {
    const SliceJob& job = *run.job;
    auto url = slice_url(job.base_url, job.sku, job.from_version, job.to_version, slice.index);
    if (!url) return std::unexpected(std::move(url.error()));

    std::uint16_t status = 0;
    std::string error_body;
    std::optional<InstallError> failure;
    crypto::Sha256 sha;
    std::uint64_t received = 0;
    http::Request request = install_get(url->str(), bearer_for(*url, job.base_url, job.token));
    request.cancel_flag(run.abort.get());
    auto head = run.client->stream(
        request,
        [&](const http::ResponseHead& h) {
            status = h.status;
            // Returning false on 401 stops the stream before its body, while status keeps 401 for
            // check_http_status.
            return status != 401;  // its body is never looked at
        },
        [&](std::string_view piece) {
            if (status != 200) {
                // A non-200 body is kept only up to kErrorBodyCap bytes for the error text and is
                // never written to the file.
                error_body.append(piece.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, error_body.size())));
                return true;
            }
            const std::uint64_t before = received;
            // Saturating at UINT64_MAX keeps an overflowing sum from wrapping below slice.size and
            // slipping past the size check.
            received = piece.size() > UINT64_MAX - received ? UINT64_MAX : received + piece.size();
            if (received > slice.size) {
                failure = InstallError::ManifestVerifyFailed{slice_name(slice) + " body exceeds declared size " +
                                                             std::to_string(slice.size)};
                return false;
            }
            sha.update(crypto::as_bytes(piece));
            // Writing at offset + before lays the pieces end to end: with offset 4096, pieces of
            // 100 and 50 bytes land at 4096 and 4196.
            if (auto written = write_all_at(fd, piece, slice.offset + before); !written) {
                failure = std::move(written.error());
                return false;
            }
            return true;
        });
    if (failure) return std::unexpected(std::move(*failure));
    // Status 0 means no head arrived, so that case falls through to the transport error below.
    if (status != 0 && status != 200) {
        // An error answer whose body broke off still reports its status.
        return std::unexpected(check_http_status(status, head ? std::string_view(error_body) : std::string_view()));
    }
    if (!head) {
        if (head.error().kind == http::ErrorKind::cancelled) return std::unexpected(InstallError::Cancelled{});
        return std::unexpected(install_error_from_http(head.error()));
    }
    // A short body that still ended cleanly is caught here, before the hash is compared.
    if (received != slice.size) {
        return std::unexpected(InstallError::ManifestVerifyFailed{slice_name(slice) + " got " + std::to_string(received) +
                                                                  " bytes, expected " + std::to_string(slice.size)});
    }
    if (slice.hash != "sha256:" + sha.finish_hex()) {
        return std::unexpected(InstallError::ChunkHashMismatch{slice_name(slice)});
    }
    return {};
}

}  // namespace

asio::awaitable<Result<void>> download_slice_task(Slice slice, SliceRun run) {
    // The descriptor is shared, so the verify and fetch jobs, which run on blocking threads, each
    // keep it alive while they use it.
    auto open_job = [path = run.pwr_path]() -> Result<std::shared_ptr<UniqueFd>> {
        const int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
        return std::make_shared<UniqueFd>(fd);
    };
    auto file = co_await spawn_blocking(std::move(open_job));
    if (!file) co_return std::unexpected(std::move(file.error()));

    bool intact = false;
    if (run.job->resume) {
        auto check = [fd = *file, slice] { return verify_slice_on_disk(fd->get(), slice); };
        auto matches = co_await spawn_blocking(std::move(check));
        if (!matches) co_return std::unexpected(std::move(matches.error()));
        intact = *matches;
    }
    // attempt counts failed fetches: with max_retries 2, a slice is fetched at most three times
    // before the last error is returned.
    for (std::uint32_t attempt = 0; !intact; ++attempt) {
        // A stopped phase ends the task like a cancel; its answer is not looked at.
        if (run.cancel->load() || run.abort->load()) co_return std::unexpected(InstallError::Cancelled{});
        auto fetch = [run, fd = *file, slice] { return fetch_slice(run, slice, fd->get()); };
        auto fetched = co_await spawn_blocking(std::move(fetch));
        if (fetched) break;
        if (attempt >= run.job->max_retries || !retried(fetched.error())) co_return fetched;
    }
    // Intact slices that were skipped are counted too, so the counters cover resumed bytes as well
    // as downloaded ones.
    run.counters->fetched.fetch_add(1);
    run.counters->bytes_done.fetch_add(slice.size);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> download_slices(std::vector<Slice> slices, SliceRun run) {
    auto list = std::make_shared<const std::vector<Slice>>(std::move(slices));
    // The lambda captures list and run by reference, which holds because run_task_set is awaited
    // inside this frame. Each task still gets its own copies of slice and run.
    co_return co_await run_task_set(list->size(), run.job->parallelism, *run.abort, "slice task panic: ",
                                    [&](std::size_t i) { return download_slice_task((*list)[i], run); });
}

}  // namespace corvantis
