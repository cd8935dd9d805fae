/*
 * Sends the report files of one directory to the ingest URL, one POST each with a client header
 * and an optional bearer token. Each accepted file moves into the "sent" subfolder, and every
 * outcome is counted. The background path runs start_crash_upload_step, then
 * upload_with_stored_token, which reads the token on the blocking pool, then upload_crash_reports,
 * which runs upload_crash_reports_from as a blocking job. stop_crash_upload sets upload_stopped;
 * each pass checks it before each report and hands it to each request as its cancel flag.
 */
#include "crash/upload.hpp"

#include <algorithm>
#include <fstream>

#include "config/dirs.hpp"
#include "crash/hook.hpp"
#include "log/log.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace corvantis::crash {
namespace {

// Summary and "disabled" lines use this target; per-request failures use kUploadTarget.
constexpr std::string_view kCoreTarget = "corvantis_launcher_lib";

// Only ever set to true, so once stopped, any later pass ends before its first report.
std::atomic<bool> upload_stopped{false};

// At most one byte past the limit, so a huge file is never read whole.
std::optional<std::string> read_report(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The buffer holds one byte more than the limit. A file that fills it comes back with
    // kMaxReportBytes + 1 bytes, which the caller counts as oversize.
    std::string data(kMaxReportBytes + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A short read sets eofbit and failbit, which are expected here; only badbit counts as a read
    // error.
    if (in.bad()) return std::nullopt;
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

void move_to_sent(const std::filesystem::path& report, const std::filesystem::path& dir) {
    std::error_code ec;
    const auto sent = dir / "sent";
    std::filesystem::create_directories(sent, ec);
    if (ec) return;
    // A failed create or rename is ignored; the report then stays in dir and is sent again on a
    // later pass.
    std::filesystem::rename(report, sent / report.filename(), ec);
}

}  // namespace

std::expected<Url, std::string> crash_ingest_url(const Url& base) { return base.join("crash"); }

std::vector<std::filesystem::path> pending_crash_reports(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    // An error while advancing ends the listing; the files found so far are still sorted and
    // returned.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!utf8::valid(name) || !name.starts_with("crash-") || !name.ends_with(".json") ||
            name.ends_with(".sent.json"))
            continue;
        std::error_code sec;
        // The status call follows symbolic links; an error skips the entry.
        if (!std::filesystem::is_regular_file(it->path(), sec)) continue;
        out.push_back(it->path());
    }
    // Byte order of the names: for our names, the order of their report times.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    return out;
}

UploadSummary upload_crash_reports_from(const std::filesystem::path& dir, const std::string& ingest_url,
                                        std::string_view client_id, const std::optional<std::string>& token,
                                        const std::atomic<bool>* cancel) {
    UploadSummary summary;
    const auto reports = pending_crash_reports(dir);
    if (!reports.empty()) {
        // The client is built only when there is something to send, and once for all reports.
        http::ClientOptions options = http::ClientOptions::crash_upload();
        // A silent ingest must not hold this task, and the exit behind it, for ever.
        options.connect_timeout = std::chrono::seconds(30);
        options.read_timeout = std::chrono::seconds(60);
        auto client = http::Client::build(options);
        for (const auto& report : reports) {
            if (cancel != nullptr && cancel->load()) break;
            auto body = read_report(report);
            if (!body) {
                ++summary.failed;
                continue;
            }
            // The size check comes before the client check, so an oversize file counts as skipped
            // even when the client failed to build. Such a file is never moved, so every pass
            // skips it again.
            if (body->size() > kMaxReportBytes) {
                ++summary.skipped_oversize;
                continue;
            }
            if (!client) {
                log::debug(kUploadTarget, "crash upload request failed",
                           {{"error", log::ErrorText{client.error().message_with_cause()}}});
                ++summary.failed;
                continue;
            }
            http::Request request = http::Request::post(ingest_url);
            request.header("x-corvantis-client", std::string(client_id))
                .bytes(std::move(*body), "application/json")
                .cancel_flag(cancel);
            if (token) request.bearer(*token);
            // Set only when a response head arrives; a request that is cancelled or fails before
            // that leaves it empty.
            std::optional<std::uint16_t> status;
            auto sent = client->stream(
                request,
                [&](const http::ResponseHead& head) {
                    status = head.status;
                    return false;  // the answer's body is not needed
                },
                [](std::string_view) { return false; });
            if (!status) {
                const std::string error = sent ? std::string("no response") : sent.error().message_with_cause();
                log::debug(kUploadTarget, "crash upload request failed", {{"error", log::ErrorText{error}}});
                ++summary.failed;
                continue;
            }
            // Files answered outside 200 to 299 stay in place for the next pass.
            if (*status < 200 || *status > 299) {
                log::debug(kUploadTarget, "crash upload returned non-2xx", {{"status", *status}});
                ++summary.failed;
                continue;
            }
            move_to_sent(report, dir);
            ++summary.uploaded;
        }
    }
    // A pass with nothing to do, or one cancelled before its first report, writes no summary line.
    if (summary.uploaded != 0 || summary.failed != 0 || summary.skipped_oversize != 0) {
        log::info(kCoreTarget, "crash upload drain complete",
                  {{"uploaded", summary.uploaded},
                   {"failed", summary.failed},
                   {"skipped_oversize", summary.skipped_oversize}});
    }
    return summary;
}

asio::awaitable<void> upload_crash_reports(std::string ingest_url, std::string client_id,
                                           std::optional<std::string> token) {
    // The lambda owns its strings because it runs on the blocking pool. Catching everything keeps
    // an exception from escaping the job, and the exception is reported instead.
    auto job = [url = std::move(ingest_url), id = std::move(client_id), token = std::move(token)] {
        try {
            upload_crash_reports_from(dirs::crash_dir(), url, id, token, &upload_stopped);
        } catch (...) {
            report_escaped_exception("crash upload");
        }
    };
    co_await spawn_blocking(std::move(job));
}

void stop_crash_upload() { upload_stopped.store(true); }

namespace {

// A store that fails or holds nothing: sent without a token.
asio::awaitable<void> upload_with_stored_token(std::string ingest_url, std::shared_ptr<const SessionStore> store) {
    auto read = [store]() -> std::optional<std::string> {
        if (auto stored = store->get(); stored && *stored) return std::move(**stored);
        return std::nullopt;
    };
    std::optional<std::string> token = co_await spawn_blocking(std::move(read));
    co_await upload_crash_reports(std::move(ingest_url), std::string(kCrashClientId), std::move(token));
}

}  // namespace

void start_crash_upload_step(asio::any_io_executor executor,
                             const std::expected<LauncherSettings, InstallError>& settings, const Url& base,
                             std::shared_ptr<const SessionStore> store) {
    if (!crash_reporting_from_settings(settings)) {
        log::info(kCoreTarget, "crash reporting disabled by user; skipping upload drain");
        return;
    }
    auto url = crash_ingest_url(base);
    if (!url) panic("cannot derive crash ingest url from " + base.str() + ": " + url.error());
    // The store pointer moves into the coroutine, keeping the store alive until the token read
    // ends.
    asio::co_spawn(executor, upload_with_stored_token(url->str(), std::move(store)), asio::detached);
}

}  // namespace corvantis::crash
