/*
 * Exercises the crash-report upload drain against a loopback TLS server. Each test points
 * CORVANTIS_CRASH_DIR at a fresh temporary directory and seeds it with report files. It then calls
 * upload_crash_reports_from or start_crash_upload_step and checks the returned UploadSummary, the
 * recorded requests, which files moved into sent/ and the captured log lines. The fixture trusts
 * the test CA and starts log capture once per suite, clears captured events before each test, and
 * unsets the variable afterwards. HeldStore is a credential store whose get blocks until released,
 * so the set-up step can be shown not to wait on it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <filesystem>
#include <thread>

#include "crash/hook.hpp"
#include "crash/upload.hpp"
#include "storage/memory_store.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace std::chrono_literals;
using namespace corvantis;
using namespace corvantis::crash;
namespace stdfs = std::filesystem;
using corvantis::testing::HttpServer;
using corvantis::testing::TempDir;

namespace {

class CrashUpload : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any SetUp: the loopback servers present certificates
    // from the test CA, and every log assertion needs capture already switched on.
    static void SetUpTestSuite() {
        corvantis::testing::trust_test_ca();
        corvantis::testing::capture_logs();
    }
    void SetUp() override {
        // Clears events left by earlier tests so each test's logged() counts start at zero, then
        // points the crash directory at this fixture's TempDir, overwriting any value already set.
        corvantis::testing::clear_logged_events();
        ::setenv("CORVANTIS_CRASH_DIR", dir.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("CORVANTIS_CRASH_DIR"); }

    // A real report, as a crash leaves it.
    stdfs::path report() {
        // The writer returns only the id, so the file is found by scanning for a name ending in
        // "-<id>.json"; an empty path comes back when nothing matches, which callers assert
        // against.
        const std::string id = write_frontend_crash_file("fatal", std::nullopt);
        for (const auto& e : stdfs::directory_iterator(dir.path())) {
            if (e.path().filename().string().ends_with("-" + id + ".json")) return e.path();
        }
        return {};
    }

    // Owns the crash directory; a new one exists for each test and goes away with the fixture.
    TempDir dir;
};

// Filler of exactly n bytes, used to put a report right at kMaxReportBytes or one byte past it.
std::string body_of_size(std::size_t n) { return std::string(n, 'x'); }

}  // namespace

TEST_F(CrashUpload, SendsPendingReportsInOrderAndMovesThemToSent) {
    HttpServer server(HttpServer::Tls::on);
    server.post("/api/crash", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    const stdfs::path real = report();
    ASSERT_FALSE(real.empty());
    // The "2000-..." timestamp sorts before the real report's name; file 00000001 is exactly at
    // the size limit and must upload, and 00000002 is one byte over and must be skipped.
    const auto exact = dir.write("crash-2000-01-01T00-00-00-00000001.json", body_of_size(kMaxReportBytes));
    const auto oversize = dir.write("crash-2000-01-01T00-00-00-00000002.json", body_of_size(kMaxReportBytes + 1));
    // A ".sent.json" name, a file outside the crash- naming, and a directory with a report-like
    // name must all be left alone, neither sent nor counted.
    dir.write("crash-2000-01-01T00-00-00-00000003.sent.json", "{}");
    dir.write("notes.json", "{}");
    stdfs::create_directories(dir / "crash-2000-01-01T00-00-00-00000004.json");
    // Read before the drain, because a sent report is moved and its original path no longer exists
    // afterwards.
    const std::string real_bytes = *fs::read_file(real);

    const UploadSummary summary =
        upload_crash_reports_from(dir.path(), server.url("/api/crash"), kCrashClientId, std::string("tok-1"));
    // Two uploads, the at-limit filler and the real report; the oversize file is counted on its
    // own and not as a failure.
    EXPECT_EQ(summary.uploaded, 2u);
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(summary.skipped_oversize, 1u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, body_of_size(kMaxReportBytes));  // 2000 sorts before the real one
    EXPECT_EQ(requests[1].body, real_bytes);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
        // kCrashClientId travels as the x-corvantis-client header value on every request.
        EXPECT_EQ(r.header("x-corvantis-client"), "fvh-esegp-dnvzgm");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // No User-Agent header is sent at all.
        EXPECT_EQ(r.header("User-Agent"), std::nullopt);
    }
    EXPECT_TRUE(stdfs::exists(dir / "sent" / real.filename()));
    EXPECT_TRUE(stdfs::exists(dir / "sent" / exact.filename()));
    EXPECT_FALSE(stdfs::exists(real));
    // The oversize report is left in place, neither moved nor deleted, and the ".sent.json" file
    // is untouched.
    EXPECT_TRUE(stdfs::exists(oversize));
    EXPECT_TRUE(stdfs::exists(dir / "crash-2000-01-01T00-00-00-00000003.sent.json"));

    // One summary line per drain, at info level under the library target, with the three counts
    // and the message as structured fields.
    const auto lines = corvantis::testing::logged("crash upload drain complete");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::info);
    EXPECT_EQ(lines[0].target, "corvantis_launcher_lib");
    EXPECT_EQ(json::write_compact(lines[0].fields),
              R"({"failed":0,"message":"crash upload drain complete","skipped_oversize":1,"uploaded":2})");

    // The oversize report is counted again at every start; "sent" alone gives no line.
    corvantis::testing::clear_logged_events();
    // Both other reports are already in sent/, so this tokenless drain finds only the oversize
    // file and counts it again.
    EXPECT_EQ(upload_crash_reports_from(dir.path(), server.url("/api/crash"), kCrashClientId, std::nullopt)
                  .skipped_oversize,
              1u);
    // With the oversize file gone, only ignored entries and sent/ remain; a drain with nothing to
    // do logs nothing and makes no request, so the count stays at 2.
    stdfs::remove(oversize);
    corvantis::testing::clear_logged_events();
    upload_crash_reports_from(dir.path(), server.url("/api/crash"), kCrashClientId, std::nullopt);
    EXPECT_TRUE(corvantis::testing::logged_events().empty());
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CrashUpload, RefusedReportStaysAndNoTokenSendsNoAuthorization) {
    HttpServer server(HttpServer::Tls::on);
    // Every request is answered with 500, so the report must stay where it is for a later start.
    server.post("/api/crash", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    const stdfs::path real = report();
    const UploadSummary summary =
        upload_crash_reports_from(dir.path(), server.url("/api/crash"), kCrashClientId, std::nullopt);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_TRUE(stdfs::exists(real));
    ASSERT_EQ(server.request_count(), 1u);
    // A nullopt token means the Authorization header is left out entirely, not sent empty.
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
    const auto lines = corvantis::testing::logged("crash upload returned non-2xx");
    ASSERT_EQ(lines.size(), 1u);
    // Non-2xx answers are logged at debug level under the upload module's own target, carrying the
    // status as a field.
    EXPECT_EQ(lines[0].level, log::Level::debug);
    EXPECT_EQ(lines[0].target, "corvantis_launcher_lib::crash::upload");
    EXPECT_EQ(lines[0].fields["status"], 500);
}

TEST_F(CrashUpload, ASilentServerIsLeftWhenTheUploadIsStopped) {
    HttpServer server(HttpServer::Tls::on);
    std::atomic<bool> release{false};
    server.post("/api/crash", [&](const httplib::Request&, httplib::Response& res) {
        // Holds each request up to 200 × 50 ms = 10 s unless released, so only the cancel flag can
        // end the drain within the 3 s bound checked below.
        for (int i = 0; i < 200 && !release.load(); ++i) std::this_thread::sleep_for(50ms);
        res.status = 200;
    });
    report();
    std::atomic<bool> cancel{false};
    // Sets the cancel flag after 500 ms, while the only request is still being held by the server.
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const UploadSummary summary =
        upload_crash_reports_from(dir.path(), server.url("/api/crash"), kCrashClientId, std::nullopt, &cancel);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    stopper.join();
    // Frees the handler so the server can shut down without waiting out the rest of its 10 s loop.
    release = true;
    // A cancelled upload is counted as failed, and nothing is counted as uploaded.
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.uploaded, 0u);
}

// A credential store that keeps its caller waiting, as a locked keyring does
// while it asks to be unlocked.
class HeldStore final : public SessionStore {
public:
    // Blocks every caller until release() sets open_, then answers from the in-memory store; set,
    // remove and remove_if never wait.
    std::expected<std::optional<std::string>, std::string> get() const override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return open_; });
        return inner_.get();
    }
    std::expected<void, std::string> set(std::string_view token) const override { return inner_.set(token); }
    std::expected<void, std::string> remove() const override { return inner_.remove(); }
    std::expected<bool, std::string> remove_if(std::string_view token) const override {
        return inner_.remove_if(token);
    }
    // open_ changes under the mutex before the notify, so a waiter cannot miss it between checking
    // its predicate and starting to wait.
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }

private:
    MemorySessionStore inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    // Guarded by mutex_; once set to true it never goes back.
    bool open_ = false;
};

TEST_F(CrashUpload, SetUpStepFollowsTheSwitchAndNeverWaitsOnTheStore) {
    HttpServer server(HttpServer::Tls::on);
    server.post("/api/crash", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    report();
    const auto base = *Url::parse(server.url("/api/"));
    auto store = std::make_shared<HeldStore>();
    // The token can be stored up front because set goes straight to the inner store; only get
    // waits.
    ASSERT_TRUE(store->set("tok-2"));
    Runtime runtime;

    LauncherSettings off;
    off.crash_reporting = false;
    // With reporting switched off, the step only logs that it skips the drain.
    start_crash_upload_step(runtime.executor(), off, base, store);
    EXPECT_EQ(corvantis::testing::logged("crash reporting disabled by user; skipping upload drain").size(), 1u);

    // Unreadable settings count as on. The step returns while the store still
    // waits; the report leaves with the token once the store answers.
    auto step = std::async(std::launch::async, [&] {
        // Runs on its own thread so a blocking step cannot hang the test body; the future shows
        // whether it returned.
        start_crash_upload_step(runtime.executor(), std::unexpected(InstallError::StateFile{"bad"}), base, store);
    });
    // The store is released only after the 3 s check, so a step that waited on get would still be
    // blocked here and returned would be false; releasing before step.wait keeps the test from
    // hanging either way.
    const bool returned = step.wait_for(3s) == std::future_status::ready;
    store->release();
    step.wait();
    EXPECT_TRUE(returned) << "the set-up step waited on the credential store";
    // The upload runs later on the runtime's executor, after the store answers, so the test waits
    // up to 5 s for the request to arrive.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    const auto r = server.requests()[0];
    // The ingest path is joined onto the base "/api/", giving "/api/crash".
    EXPECT_EQ(r.path, "/api/crash");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-2");
}

TEST(CrashIngestUrl, JoinsOntoTheGivenBase) {
    // Joining follows relative-URL rules: a base ending in "/" keeps its last segment, one without
    // it has "api" replaced, and the base's query is not carried over.
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example/api/", "https://cdn.example/api/crash"},
        {"https://cdn.example/api", "https://cdn.example/crash"},
        {"https://cdn.example/api/?q=1", "https://cdn.example/api/crash"},
    };
    for (const auto& [base, expected] : cases) EXPECT_EQ(crash_ingest_url(*Url::parse(base))->str(), expected);
}
