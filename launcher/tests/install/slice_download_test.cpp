// Slices of a patch over loopback HTTPS: what one slice task sends, writes, counts
// and answers for each kind of answer, and how the slice phase runs its tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "install/http.hpp"
#include "install/slice_download.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/release_fixture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace corvantis;
using corvantis::testing::HttpServer;
namespace stdfs = std::filesystem;

namespace {

// Four slices of 1000 bytes make a 4000-byte patch file.
constexpr std::uint64_t kSliceSize = 1000;
constexpr std::size_t kSlices = 4;

// The "sha256:" prefix followed by lowercase hex, as crypto::sha256_hex returns it.
std::string hash_of(std::string_view bytes) { return "sha256:" + crypto::sha256_hex(bytes); }

// The test CA is trusted for the whole suite so the loopback TLS server is accepted. Each run()
// builds a new job and fresh counters, so counts start at zero per call.
class SliceTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() { corvantis::testing::trust_test_ca(); }
    static void TearDownTestSuite() { corvantis::testing::distrust_test_ca(); }

    void SetUp() override {
        // Seeds 1 to 4 give each slice a distinct body.
        for (std::size_t i = 0; i < kSlices; ++i) bodies_.push_back(corvantis::testing::noise(kSliceSize, i + 1));
        reset_file();
    }

    // The patch file as a run prepares it, but full of a marker, so any byte written
    // outside a slice's range shows.
    void reset_file() { ASSERT_TRUE(fs::write_file(pwr_, std::string(kSlices * kSliceSize, 'Z'))); }

    static std::string path(std::uint32_t index) {
        return "/cdn/patches/moonharbor/1.0.0_1.1.0/" + std::to_string(index) + ".slice";
    }
    // Slice i covers bytes i*1000 to i*1000+999; slice 1, for example, covers 1000 to 1999.
    Slice slice(std::uint32_t index) const {
        return {index, index * kSliceSize, kSliceSize, hash_of(bodies_[index])};
    }
    SliceRun run(bool resume = false, std::uint64_t parallelism = 8) {
        auto job = std::make_shared<SliceJob>();
        // Slice URLs are built under this base; path() gives the exact paths the server expects.
        job->base_url = Url::parse(server_.url("/cdn/")).value();
        job->sku = "moonharbor";
        job->from_version = "1.0.0";
        job->to_version = "1.1.0";
        job->token = "tok-7";
        job->parallelism = parallelism;
        job->resume = resume;
        // Sized for all four slices and 4000 bytes, so a single slice task counts 1 and 1000.
        counters_ = std::make_shared<DownloadCounters>(kSlices, kSlices * kSliceSize);
        // cancel_ is shared with the fixture so a server handler can flip it mid-request; the last
        // flag starts false on every call.
        return {job, std::make_shared<const http::Client>(install_http_client().value()),
                std::make_shared<const stdfs::path>(pwr_), cancel_, counters_,
                std::make_shared<std::atomic<bool>>(false)};
    }
    std::string file() const { return fs::read_file(pwr_).value(); }
    // Cuts the slice's own 1000 bytes out, leaving the 3000 that must stay 'Z'.
    std::string file_outside(std::uint32_t index) const {
        std::string bytes = file();
        bytes.erase(index * kSliceSize, kSliceSize);
        return bytes;
    }

    std::vector<std::string> bodies_;
    corvantis::testing::TempDir tmp_;
    stdfs::path pwr_ = tmp_ / "1.0.0_1.1.0.pwr";
    HttpServer server_{HttpServer::Tls::on};
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DownloadCounters> counters_;
    Runtime runtime_{Runtime::Options{2, 8}};
};

TEST_F(SliceTask, AnswersRetriesAndWhatLandsInTheFile) {
    const std::string good = bodies_[1];
    std::string wrong = good;
    wrong[500] ^= 1;
    std::string upper = slice(1).hash;
    // Upper-cases the hex after the 7-character "sha256:" prefix; the mismatch shows the hash is
    // compared exactly as written.
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    using Answer = std::function<void(int attempt, httplib::Response&)>;
    const auto always = [](int status, std::string body) -> Answer {
        return [=](int, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/octet-stream");
        };
    };
    struct Case {
        const char* name;
        Answer answer;
        std::optional<InstallError> expected;  // none: success
        int requests;
        std::string hash = "";  // other than the slice's own
        bool cancel_during = false;
    };
    // Size and digest failures and a 500 are tried four times; 401 and 403 are tried once. Only a
    // 403 whose JSON error is "not_entitled" becomes EntitlementRequired, and any other 403 is
    // Unauthorized.
    const Case cases[] = {
        {"one byte over", always(200, good + "x"),
         InstallError{InstallError::ManifestVerifyFailed{"slice 1 body exceeds declared size 1000"}}, 4},
        {"short", always(200, good.substr(0, 999)),
         InstallError{InstallError::ManifestVerifyFailed{"slice 1 got 999 bytes, expected 1000"}}, 4},
        {"wrong digest", always(200, wrong), InstallError{InstallError::ChunkHashMismatch{"slice 1"}}, 4},
        {"upper-case hash", always(200, good), InstallError{InstallError::ChunkHashMismatch{"slice 1"}}, 4, upper},
        {"401", always(401, "no"), InstallError{InstallError::Unauthorized{}}, 1},
        {"403 not entitled", always(403, R"({"error":"not_entitled"})"),
         InstallError{InstallError::EntitlementRequired{}}, 1},
        {"403 other", always(403, R"({"error":"expired"})"), InstallError{InstallError::Unauthorized{}}, 1},
        {"403 not JSON", always(403, "<html>"), InstallError{InstallError::Unauthorized{}}, 1},
        {"500 for good", always(500, "down"), InstallError{InstallError::Backend{500, "down"}}, 4},
        {"500 three times, then 200",
         [&](int attempt, httplib::Response& res) {
             // Attempts 0, 1 and 2 fail and attempt 3 succeeds, so a fourth request still counts.
             res.status = attempt < 3 ? 500 : 200;
             res.set_content(attempt < 3 ? "down" : good, "application/octet-stream");
         },
         std::nullopt, 4},
        // A cancel lets the attempt in flight finish: a good one counts, a failed one
        // is not tried again.
        {"cancel, good answer", always(200, good), std::nullopt, 1, "", true},
        {"cancel, failed answer", always(500, "down"), InstallError{InstallError::Cancelled{}}, 1, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_file();
        cancel_->store(false);
        // A shared counter held by the handler numbers the attempts from 0 within each case.
        auto attempts = std::make_shared<std::atomic<int>>(0);
        // Server counts accumulate across cases, so each case measures from its own starting
        // point.
        const std::size_t before = server_.request_count(path(1));
        server_.get(path(1), [&, attempts](const httplib::Request&, httplib::Response& res) {
            // Setting cancel inside the handler puts it in the middle of an attempt, not before
            // one.
            if (c.cancel_during) cancel_->store(true);
            c.answer(attempts->fetch_add(1), res);
        });
        Slice s = slice(1);
        if (!c.hash.empty()) s.hash = c.hash;
        auto result = runtime_.block_on(download_slice_task(s, run()));

        EXPECT_EQ(static_cast<int>(server_.request_count(path(1)) - before), c.requests);
        // Even failed or oversized answers must leave the other slices' bytes untouched.
        EXPECT_EQ(file_outside(1), std::string(3 * kSliceSize, 'Z')) << "no byte outside the slice";
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.expected);
            // A failed task counts neither the slice nor its bytes.
            EXPECT_EQ(counters_->fetched.load(), 0u);
            EXPECT_EQ(counters_->bytes_done.load(), 0u);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(file().substr(kSliceSize, kSliceSize), good);
            EXPECT_EQ(counters_->fetched.load(), 1u);
            EXPECT_EQ(counters_->bytes_done.load(), kSliceSize);
        }
    }
    // Every request in every case carried the job's token as a bearer credential.
    for (const auto& r : server_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-7");
}

TEST_F(SliceTask, ResumeCheckAndFileFailures) {
    server_.reply(path(2), 200, bodies_[2]);

    // Already in place: counted without a request.
    std::string bytes = file();
    bytes.replace(2 * kSliceSize, kSliceSize, bodies_[2]);
    ASSERT_TRUE(fs::write_file(pwr_, bytes));
    // With resume on and the range already hashing right, the slice is counted and no request is
    // sent.
    ASSERT_TRUE(runtime_.block_on(download_slice_task(slice(2), run(true))));
    EXPECT_EQ(server_.request_count(path(2)), 0u);
    EXPECT_EQ(counters_->fetched.load(), 1u);
    EXPECT_EQ(counters_->bytes_done.load(), kSliceSize);

    // A range never written does not match and is fetched.
    reset_file();
    // The 'Z' fill does not match the hash, so the slice is fetched and written.
    ASSERT_TRUE(runtime_.block_on(download_slice_task(slice(2), run(true))));
    EXPECT_EQ(server_.request_count(path(2)), 1u);
    EXPECT_EQ(file().substr(2 * kSliceSize, kSliceSize), bodies_[2]);

    // A cancel before the first attempt sends nothing.
    cancel_->store(true);
    // A cancel already set fails at once; the request count stays at 1.
    EXPECT_EQ(runtime_.block_on(download_slice_task(slice(2), run())).error(), InstallError{InstallError::Cancelled{}});
    cancel_->store(false);
    EXPECT_EQ(server_.request_count(path(2)), 1u);

    // The patch file gone: `io` at once, no request.
    stdfs::remove(pwr_);
    // The missing file fails before any request, so the file is opened before fetching.
    auto gone = runtime_.block_on(download_slice_task(slice(2), run()));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<InstallError::Io>()) << gone.error();
    EXPECT_EQ(server_.request_count(path(2)), 1u);
}

TEST_F(SliceTask, PhaseRunsInOrderAndStopsAtTheFirstFailure) {
    std::vector<Slice> slices;
    for (std::uint32_t i = 0; i < kSlices; ++i) {
        server_.reply(path(i), 200, bodies_[i]);
        slices.push_back(slice(i));
    }
    // One at a time: in list order, the file whole.
    ASSERT_TRUE(runtime_.block_on(download_slices(slices, run(false, 0))));
    std::vector<std::string> order;
    for (const auto& r : server_.requests()) order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{path(0), path(1), path(2), path(3)}));
    EXPECT_EQ(file(), bodies_[0] + bodies_[1] + bodies_[2] + bodies_[3]);
    EXPECT_EQ(counters_->fetched.load(), kSlices);

    // Two at a time: slice 1 trickles while slice 0 is refused. The phase answers the
    // refusal, stops the trickle, starts nothing more, and has awaited its tasks.
    reset_file();
    server_.reply(path(0), 401, "no");
    // Slice 1 is sent slowly while slice 0 is refused at once.
    server_.drip(path(1), bodies_[1], std::chrono::milliseconds(50));
    const std::size_t before = server_.request_count();
    const auto started = std::chrono::steady_clock::now();
    auto result = runtime_.block_on(download_slices(slices, run(false, 2)));
    EXPECT_EQ(result.error(), InstallError{InstallError::Unauthorized{}});
    // Finishing well under 30 s shows the trickle was stopped rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // With two at a time, at most slices 0 and 1 were requested.
    EXPECT_LE(server_.request_count() - before, 2u);
    EXPECT_EQ(server_.request_count(path(2)), 1u);  // from the first run only
    EXPECT_EQ(server_.request_count(path(3)), 1u);
    // Counters are fresh for this run, and slice 1 never finished, so nothing is counted.
    EXPECT_EQ(counters_->fetched.load(), 0u);
    // Nothing writes into the file once the phase has answered.
    const std::string after = file();
    // After a pause the file is unchanged, so no task was still writing once the phase had
    // returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(file(), after);
}

}  // namespace
