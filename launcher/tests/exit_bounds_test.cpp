// What bounds the launcher's end: the deadline that ends a process whose exit
// overruns it, the lock a later start waits on while an earlier one ends, and what
// the end still sends before it cancels the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "config/settings.hpp"
#include "crash/client.hpp"
#include "exit_deadline.hpp"
#include "lib.hpp"
#include "platform/instance_lock.hpp"
#include "support/http.hpp"
#include "support/http_server.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_state.hpp"

using namespace std::chrono_literals;
using namespace corvantis;

TEST(ExitDeadline, EndsAnOverrunningProcessWithItsStatusAndNothingWhenDisarmedInTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitDeadline deadline(200ms, 7);
            std::this_thread::sleep_for(30s);
        },
        ::testing::ExitedWithCode(7), "");
    {
        ExitDeadline deadline(200ms, 7);
    }
    std::this_thread::sleep_for(400ms);
}

TEST(InstanceLock, IsHeldUntilTheProcessEndsAndALaterTakerWaitsItsLimit) {
    corvantis::testing::TempDir dir;
    const auto path = dir.path() / "run" / "instance.lock";
    ASSERT_TRUE(platform::hold_instance_lock(path, 0ms));
    // Another taker, even in this process, finds it held for as long as it waits.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::hold_instance_lock(path, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

namespace {

constexpr const char* kIngestPath = "/api/7/envelope/";

// A crash-report client on the ingest, with `n` page errors queued behind it.
std::optional<crash::CrashClientGuard> client_with_queued_reports(const corvantis::testing::HttpServer& ingest, int n) {
    corvantis::testing::trust_test_ca();
    auto guard = crash::start_crash_client_step(LauncherSettings{}, "stable",
                                                "https://key@127.0.0.1:" + std::to_string(ingest.port()) + "/7");
    if (!guard) return guard;
    for (int i = 0; i < n; ++i) {
        auto event = json::Value::object({{"message", "page error " + std::to_string(i)}});
        if (!guard->client().send_event(std::move(event))) return std::nullopt;
    }
    return guard;
}

}  // namespace

// The end of a run cancels transfers for the rest of the process; each test here
// ends a run of its own, so each starts where they are allowed again.
class RunEnd : public ::testing::Test {
protected:
    void SetUp() override { http::allow_transfers(); }
};

TEST_F(RunEnd, SendsTheQueuedCrashReportsBeforeItCancelsTransfers) {
    corvantis::testing::HttpServer ingest(corvantis::testing::HttpServer::Tls::on);
    ingest.post(kIngestPath, [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(300ms);
        res.status = 200;
    });
    auto guard = client_with_queued_reports(ingest, 3);
    ASSERT_TRUE(guard);
    auto state = corvantis::testing::test_app_state();
    Runtime runtime;
    end_run(runtime, *state, std::chrono::steady_clock::now());
    EXPECT_EQ(ingest.request_count(kIngestPath), 3u);
}

TEST_F(RunEnd, AnIngestThatNeverAnswersHoldsItOnlyForWhatIsLeftOfTheBudget) {
    std::atomic<bool> answer{false};
    corvantis::testing::HttpServer ingest(corvantis::testing::HttpServer::Tls::on);
    ingest.post(kIngestPath, [&answer](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 3000 && !answer.load(); ++i) std::this_thread::sleep_for(10ms);
        res.status = 200;
    });
    auto guard = client_with_queued_reports(ingest, 2);
    ASSERT_TRUE(guard);
    auto state = corvantis::testing::test_app_state();
    Runtime runtime;
    // The loop ended a while ago (a long telemetry flush, say): half a second is left.
    const auto start = std::chrono::steady_clock::now();
    end_run(runtime, *state, start - 3500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    answer.store(true);
}
