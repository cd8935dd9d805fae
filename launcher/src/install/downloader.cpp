/*
 * Downloads a manifest's content chunks into files in a staging directory. build_download_plan
 * flattens the manifest into output files and chunk jobs, each job carrying its file index and
 * byte offset. download_chunks first creates and sizes every file, then groups the jobs by file
 * and runs one coroutine per file through run_task_set within the parallelism limit. Each file
 * task places its chunks one after another on blocking threads. place_chunk either finds a chunk
 * already good on disk when resuming, or gets it from fetch_chunk, which streams, zstd-decodes and
 * checks hash and size before the chunk is written at its offset. Plan, paths, client, counters
 * and the cancel and abort flags live in one Shared object that every task holds.
 */
#include "install/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <zstd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <typeinfo>

#include "install/disk_read.hpp"
#include "install/http.hpp"
#include "install/task_set.hpp"
#include "state/install_state.hpp"
#include "support/crypto.hpp"
#include "support/env.hpp"
#include "support/error_text.hpp"
#include "support/fs.hpp"
#include "support/runtime.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace corvantis {

// Chunks of a file sit back to back, so sizes 4, 4 and 2 give offsets 0, 4 and 8; file_index is
// the file's position in manifest.files, which is also its position in plan.files.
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
            // A saturating add: the total sticks at UINT64_MAX instead of wrapping round.
            plan.total_bytes = chunk.size > UINT64_MAX - plan.total_bytes ? UINT64_MAX : plan.total_bytes + chunk.size;
        }
    }
    plan.total_chunks = plan.jobs.size();
    return plan;
}

// Works in two passes: every path is validated before anything is touched, so a bad path fails
// before any directory or file is created.
std::expected<std::vector<std::filesystem::path>, InstallError> prepare_output_files(
    const std::filesystem::path& staging_dir, const std::vector<OutputFile>& files, bool resume) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(files.size());
    for (const OutputFile& file : files) {
        auto parts = fs::check_relative_path(file.path);
        // A path that passes the check but yields no components, such as an empty one, is refused
        // as having no file name.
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
        // Without resume, existing files are truncated; with resume their contents are kept so
        // verify_chunk_on_disk can recognise chunks already written.
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0666);
        if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
        // Sets each file to its declared length up front so positioned writes land in a file of
        // final size; the call is skipped when the declared size is 0.
        if (files[i].size != 0 && ::ftruncate(fd, static_cast<off_t>(files[i].size)) != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(InstallError::Io{os_error_text(err)});
        }
        ::close(fd);
    }
    return paths;
}

// True only when the whole range could be read and its digest equals the job's hash; a file that
// is too short gives false, and only read errors are returned as errors.
std::expected<bool, InstallError> verify_chunk_on_disk(int fd, const ChunkJob& job) {
    auto digest = sha256_hex_at(fd, job.offset, job.size);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return *digest && **digest == job.hash;
}

// With no pin, any bytes are accepted; otherwise a mismatch reports both the expected digest and
// the actual one.
std::expected<void, InstallError> check_pws_pin(const std::optional<std::string>& pin, std::string_view pws_bytes) {
    if (!pin) return {};
    std::string actual = crypto::sha256_hex(pws_bytes);
    if (actual != *pin) return std::unexpected(InstallError::SigHashMismatch{*pin, std::move(actual)});
    return {};
}

namespace {

template <class T>
using Result = std::expected<T, InstallError>;

// Frame headers and block overheads beyond what the compressed bound counts.
constexpr std::uint64_t kBodySlack = 4096;

// The 12-character hash prefix with an "(size)" tag, which tells a size overrun apart from a
// content mismatch, since that one uses the bare prefix.
InstallError size_mismatch(std::string_view hash) {
    return InstallError::ChunkHashMismatch{std::string(hash.substr(0, 12)) + "(size)"};
}

// Owns one decoder stream and frees it on destruction; copying is deleted so the stream is freed
// exactly once, and a null stream is checked by fetch_chunk.
struct ZstdStream {
    ZSTD_DStream* stream = ZSTD_createDStream();
    ~ZstdStream() { ZSTD_freeDStream(stream); }
    ZstdStream() = default;
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;
};

// One chunk of a file's group: found good on disk (resume), or fetched and written.
Result<void> place_chunk(const http::Client& client, const ChunkDownloadSettings& settings, int fd,
                         const ChunkJob& chunk, DownloadCounters& counters, const std::atomic<bool>& abort) {
    // Used both for chunks found good on disk and for fetched ones, so resumed chunks advance the
    // progress counters as well.
    const auto count = [&] {
        counters.fetched.fetch_add(1);
        counters.bytes_done.fetch_add(chunk.size);
    };
    // A read error stops here; a mismatching or short range falls through and the chunk is fetched
    // again.
    if (settings.resume) {
        auto good = verify_chunk_on_disk(fd, chunk);
        if (!good) return std::unexpected(std::move(good.error()));
        if (*good) {
            count();
            return {};
        }
    }
    auto url = chunk_url(settings.content_base, chunk.hash);
    if (!url) return std::unexpected(std::move(url.error()));
    // The abort flag goes to the transfer, so when another task fails, a fetch still in flight is
    // cut short.
    auto bytes = fetch_chunk(client, url->str(), bearer_for(*url, settings.content_base, settings.token), chunk, &abort);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto written = write_all_at(fd, *bytes, chunk.offset); !written) return written;
    count();
    return {};
}

// One object per download_chunks call; each file task and each blocking job captures the
// shared_ptr, so it lives as long as any of them.
struct Shared {
    std::shared_ptr<const DownloadPlan> plan;
    std::vector<std::filesystem::path> outputs;
    ChunkDownloadSettings settings;
    http::Client client;
    std::shared_ptr<DownloadCounters> counters;
    std::shared_ptr<std::atomic<bool>> cancel;
    // Raised at the phase's first failure: running transfers end, no task starts
    // another chunk.
    std::atomic<bool> abort{false};

    Shared(std::shared_ptr<const DownloadPlan> p, std::vector<std::filesystem::path> o, ChunkDownloadSettings s,
           http::Client c, std::shared_ptr<DownloadCounters> n, std::shared_ptr<std::atomic<bool>> x)
        : plan(std::move(p)), outputs(std::move(o)), settings(std::move(s)), client(std::move(c)),
          counters(std::move(n)), cancel(std::move(x)) {}
};

// Opens its file once and places that file's chunks strictly in order, so at most one chunk of a
// file is in progress at a time.
asio::awaitable<Result<void>> download_chunk_task(std::shared_ptr<Shared> shared, std::vector<std::size_t> group,
                                                  std::size_t file_index) {
    auto open_job = [shared, file_index]() -> Result<std::shared_ptr<UniqueFd>> {
        const int fd = ::open(shared->outputs[file_index].c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::unexpected(InstallError::Io{os_error_text(errno)});
        return std::make_shared<UniqueFd>(fd);
    };
    // The descriptor is held through a shared_ptr that each blocking job below captures.
    auto file = co_await spawn_blocking(std::move(open_job));
    if (!file) co_return std::unexpected(std::move(file.error()));
    for (const std::size_t index : group) {
        // Checked before every chunk: a user cancel and an abort raised by another task's failure
        // both end this task as Cancelled.
        if (shared->cancel->load()) co_return std::unexpected(InstallError::Cancelled{});
        if (shared->abort.load()) co_return std::unexpected(InstallError::Cancelled{});
        auto job = [shared, fd = *file, index] {
            return place_chunk(shared->client, shared->settings, fd->get(), shared->plan->jobs[index], *shared->counters,
                               shared->abort);
        };
        auto placed = co_await spawn_blocking(std::move(job));
        // The first failing chunk ends the task, and the file's remaining chunks are not tried.
        if (!placed) co_return placed;
    }
    co_return Result<void>{};
}

}  // namespace

// `error` must hold an exception; std exceptions give their what() text, and anything else gives a
// fixed text.
std::string task_panic_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

Result<std::string> fetch_chunk(const http::Client& client, const std::string& url,
                                const std::optional<std::string>& token, const ChunkJob& chunk,
                                const std::atomic<bool>* abort) {
    // One byte more than the expected size, so an overlong output can be noticed: for size 1000
    // the cap is 1001, and once the buffer is full at 1001 the next round fails with a size
    // mismatch.
    const std::uint64_t out_cap = chunk.size == UINT64_MAX ? UINT64_MAX : chunk.size + 1;
    // The compressed body may reach the compress bound of the expected size plus kBodySlack; the
    // size is clamped to fit size_t, and an error bound leaves the input uncapped.
    const std::uint64_t bound = ZSTD_compressBound(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size, SIZE_MAX / 2)));
    const std::uint64_t in_cap = ZSTD_isError(bound) ? UINT64_MAX : bound + kBodySlack;

    std::uint16_t status = 0;
    std::string error_body;
    std::string decoded;
    std::uint64_t body_bytes = 0;
    std::size_t last = 1;  // the decoder's hint; 0 once a frame is complete
    std::optional<InstallError> failure;
    ZstdStream zstd;
    // Failing to create the decoder is treated as out of memory and thrown rather than returned.
    if (zstd.stream == nullptr) throw std::bad_alloc();

    // Decodes what the input holds; with no input, drains what the decoder kept.
    // `decoded` grows geometrically up to the cap; `produced` bytes of it are real.
    std::size_t produced = 0;
    // Returns false to stop the stream, with `failure` set; returns true once all input is
    // consumed and the buffer still has room.
    const auto decode = [&](std::string_view piece) -> bool {
        ZSTD_inBuffer in{piece.data(), piece.size(), 0};
        while (true) {
            if (produced == decoded.size()) {
                if (produced >= out_cap) {
                    failure = size_mismatch(chunk.hash);
                    return false;
                }
                // Growth doubles from at least 64 KiB and is capped at out_cap. With the 16 MiB
                // start set at the head, a 40 MiB chunk grows 16 MiB → 32 MiB → 40 MiB + 1.
                const std::uint64_t grown = std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(produced), 64 * 1024);
                decoded.resize(static_cast<std::size_t>(std::min(out_cap, grown)));
            }
            ZSTD_outBuffer out{decoded.data(), decoded.size(), produced};
            const std::size_t ret = ZSTD_decompressStream(zstd.stream, &out, &in);
            produced = out.pos;
            // A decoder error is recorded and stops the stream, so the next piece is never read.
            if (ZSTD_isError(ret)) {
                failure = InstallError::ZstdError{ZSTD_getErrorName(ret)};
                return false;
            }
            last = ret;
            // A full buffer may leave output inside the decoder: go round again.
            if (in.pos == in.size && produced < decoded.size()) return true;
        }
    };

    http::Request request = install_get(url, token);
    if (abort != nullptr) request.cancel_flag(abort);
    auto head = client.stream(
        request,
        [&](const http::ResponseHead& h) {
            status = h.status;
            if (status == 401 || status == 403) return false;  // the body is never read
            // The declared size at once, within reason; more only as it decodes.
            if (status == 200) decoded.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out_cap, 16u << 20)));
            return true;
        },
        [&](std::string_view piece) {
            // A non-200 body is kept only up to kErrorBodyCap bytes for the Backend error; the
            // rest is dropped but still read.
            if (status != 200) {
                error_body.append(piece.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, error_body.size())));
                return true;
            }
            body_bytes += piece.size();
            // Counts compressed bytes and stops before decoding anything past the input cap.
            if (body_bytes > in_cap) {
                failure = size_mismatch(chunk.hash);
                return false;
            }
            return decode(piece);
        });
    // Checked first, because a callback's false return can also make the stream report an error;
    // the callback's reason wins.
    if (failure) return std::unexpected(std::move(*failure));
    if (status == 401 || status == 403) return std::unexpected(InstallError::Unauthorized{});
    // Status 0 means no response head arrived. A non-200 status keeps its body only when the
    // stream itself completed.
    if (status != 0 && status != 200) {
        return std::unexpected(InstallError::Backend{status, head ? utf8::sanitize(error_body) : std::string()});
    }
    // Transport errors; a transfer stopped by the abort flag comes back as Cancelled.
    if (!head) {
        if (head.error().kind == http::ErrorKind::cancelled) return std::unexpected(InstallError::Cancelled{});
        return std::unexpected(install_error_from_http(head.error()));
    }
    // An empty body skips the drain; otherwise an empty input lets the decoder flush what it kept,
    // and a frame still open after that is incomplete.
    if (body_bytes != 0 && last != 0) {
        // The decoder may still hold output; what it cannot finish is a cut frame.
        if (!decode({})) return std::unexpected(std::move(*failure));
        if (last != 0) return std::unexpected(InstallError::ZstdError{"incomplete zstd frame"});
    }
    // Drops the unused tail of the geometric buffer.
    decoded.resize(produced);
    // The hash is checked on the decoded bytes before the size, so a size error is reported only
    // for output whose hash matched.
    if (crypto::sha256_hex(decoded) != chunk.hash) {
        return std::unexpected(InstallError::ChunkHashMismatch{chunk.hash.substr(0, 12)});
    }
    if (decoded.size() != chunk.size) return std::unexpected(size_mismatch(chunk.hash));
    return decoded;
}

asio::awaitable<Result<void>> download_chunks(std::filesystem::path staging_dir,
                                              std::shared_ptr<const DownloadPlan> plan,
                                              ChunkDownloadSettings settings,
                                              std::shared_ptr<DownloadCounters> counters,
                                              std::shared_ptr<std::atomic<bool>> cancel) {
    // File preparation touches the disk, so it runs on a blocking thread.
    auto prepare = [staging_dir, plan, resume = settings.resume] {
        return prepare_output_files(staging_dir, plan->files, resume);
    };
    auto outputs = co_await spawn_blocking(std::move(prepare));
    if (!outputs) co_return std::unexpected(std::move(outputs.error()));
    auto client = http::Client::build(settings.client);
    if (!client) co_return std::unexpected(install_error_from_http(client.error()));

    // Groups by file, in plan order inside each group.
    std::vector<std::vector<std::size_t>> by_file(plan->files.size());
    // Every file_index is a position in plan->files, as build_download_plan sets it; files with no
    // chunks get no task.
    for (std::size_t i = 0; i < plan->jobs.size(); ++i) by_file[plan->jobs[i].file_index].push_back(i);
    std::vector<std::size_t> files;
    for (std::size_t f = 0; f < by_file.size(); ++f) {
        if (!by_file[f].empty()) files.push_back(f);
    }
    // Read before `settings` is moved into Shared.
    const std::uint64_t parallelism = settings.parallelism;
    auto shared = std::make_shared<Shared>(plan, std::move(*outputs), std::move(settings), std::move(*client),
                                           std::move(counters), std::move(cancel));
    // One task per file that has chunks. run_task_set gets the count, the parallelism limit and
    // the shared abort flag, and the factory builds task i for files[i], moving that file's group
    // out of by_file.
    co_return co_await run_task_set(files.size(), parallelism, shared->abort, "task panic: ", [&](std::size_t i) {
        const std::size_t f = files[i];
        return download_chunk_task(shared, std::move(by_file[f]), f);
    });
}

// Accepts only an optional '+' followed by digits: "+16" gives 16, while "-4", "", "0", "8x" or a
// value too large for 64 bits give the default of 8.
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
