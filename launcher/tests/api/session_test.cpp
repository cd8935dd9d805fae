/*
 * Exercises the session commands try_resume_session, current_user, logout and list_entitlements
 * through a CommandHarness. The harness talks to a TLS HttpServer and keeps its token in a
 * FakeSessionStore. Each test registers route handlers, puts a token in the store and calls a
 * command by name. It then checks the CommandReply's ok flag and JSON, and whether the stored
 * token survived. Storage faults are injected by setting the store's get_failure, set_failure or
 * remove_failure strings. A Gate lets a handler stall mid-request, so a test can swap the token or
 * time a call while the backend stays silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "api/auth.hpp"
#include "api/entitlements.hpp"
#include "crash/context.hpp"
#include "state/op_slot.hpp"
#include "support/command_harness.hpp"
#include "support/crypto.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace corvantis {
namespace {

using testing::CommandHarness;
using testing::FakeSessionStore;
using testing::HttpServer;

// kUser carries an extra field that kUserAnswer lacks, so the expected replies show that only id
// and email reach the caller.
constexpr const char* kUser = R"({"user":{"id":"u-1","email":"ada@example.com","extra":true}})";
constexpr const char* kUserAnswer = R"({"id":"u-1","email":"ada@example.com"})";

// A gate a server handler waits at until the test opens it (or the fixture ends).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Set only by release; handlers block until it is true.
    bool open = false;
    // Set by a handler as it arrives, which tells the test that the request is in flight.
    bool reached = false;

    // Marks the arrival and notifies before blocking, so wait_reached wakes. The 20-second cap
    // means a handler returns even if the test never releases it.
    void wait() {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    // Returns false if no handler arrived within 10 seconds, so an ASSERT fails instead of the
    // test hanging.
    bool wait_reached() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Releasing on destruction lets any handler still parked in wait return.
    ~Gate() { release(); }
};

class Session : public ::testing::Test {
protected:
    // Trusting the test CA once per suite lets the harness's HTTPS client accept the server's
    // certificate; TearDownTestSuite undoes it.
    static void SetUpTestSuite() { testing::trust_test_ca(); }
    static void TearDownTestSuite() { testing::distrust_test_ca(); }

    // Called once per case, so each case's status and body govern the /me requests that follow it.
    void answer_me(int status, std::string body) {
        server.get("/api/auth/me", [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    void answer_logout(int status) {
        server.post("/api/auth/logout", [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    }
    std::string err(std::string compact) { return compact; }

    HttpServer server{HttpServer::Tls::on};
    std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
    // Members initialise in declaration order, so the server and store exist before the harness
    // takes server.base_url() and the store.
    CommandHarness harness{server.base_url(), store};
    Gate gate;  // destroyed before the server, so no handler outlives the test
};

// Resume treats an unauthorized answer as "no session" (ok, null), while current_user reports
// unauthorized; both drop the token then. A 400 whose body says unauthorized counts the same as a
// 401. Backend errors, invalid input and undecodable users fail both commands but keep the token.
TEST_F(Session, ResumeAndCurrentUserByBackendAnswer) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        CommandReply resume, current;
        bool token_kept;
    };
    // A 200 whose user has no string email fails decoding and is reported as a backend error that
    // still carries status 200.
    const std::string invalid = R"({"code":"backend","message":"invalid /me response body: error decoding response body","status":200})";
    const Case cases[] = {
        {"user", 200, kUser, {true, kUserAnswer}, {true, kUserAnswer}, true},
        {"401", 401, R"({"error":"invalid_input"})", {true, "null"}, {false, R"({"code":"unauthorized"})"}, false},
        {"unauthorized body", 400, R"({"error":"unauthorized"})", {true, "null"}, {false, R"({"code":"unauthorized"})"}, false},
        {"backend", 500, R"({"error":"oops","message":"boom"})", {false, R"({"code":"backend","message":"boom","status":500})"},
         {false, R"({"code":"backend","message":"boom","status":500})"}, true},
        {"invalid input", 422, R"({"error":"invalid_input","message":"no"})", {false, R"({"code":"invalid_input","message":"no"})"},
         {false, R"({"code":"invalid_input","message":"no"})"}, true},
        {"no email", 200, R"({"user":{"id":"u-1"}})", {false, invalid}, {false, invalid}, true},
        {"email null", 200, R"({"user":{"id":"u-1","email":null}})", {false, invalid}, {false, invalid}, true},
    };
    for (const auto& c : cases) {
        answer_me(c.status, c.body);
        for (const char* command : {"try_resume_session", "current_user"}) {
            // The token is put back before each command because an unauthorized answer deletes it.
            store->put("tok-1");
            const CommandReply reply = harness.call(command);
            EXPECT_EQ(reply, std::string(command) == "current_user" ? c.current : c.resume)
                << c.name << " " << command << ": " << reply.json;
            EXPECT_EQ(store->token(), c.token_kept ? std::optional<std::string>("tok-1") : std::nullopt)
                << c.name << " " << command;
        }
    }
    // Every request sent by the loop carried the stored token as a bearer header.
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
}

// With no stored token, resume answers null and current_user answers unauthorized, and neither
// sends a request.
TEST_F(Session, NoTokenAndStoreFailures) {
    answer_me(200, kUser);
    EXPECT_EQ(harness.call("try_resume_session"), (CommandReply{true, "null"}));
    EXPECT_EQ(harness.call("current_user"), (CommandReply{false, R"({"code":"unauthorized"})"}));
    EXPECT_EQ(server.request_count(), 0u);

    // A failed read surfaces for all four commands as a storage error whose message is prefixed
    // "keyring error: ", before any request is made.
    store->get_failure = "Couldn't access platform secure storage: no bus";
    const CommandReply storage{false, R"({"code":"storage","message":"keyring error: Couldn't access platform secure storage: no bus"})"};
    for (const char* command : {"try_resume_session", "current_user", "logout", "list_entitlements"}) {
        EXPECT_EQ(harness.call(command), storage) << command;
    }
    EXPECT_EQ(server.request_count(), 0u);

    store->get_failure.reset();
    // The removal failure only shows when a 401 makes the command delete the token; the storage
    // error then replaces the null or unauthorized reply.
    store->remove_failure = "Platform secure storage failure: locked";
    answer_me(401, "");
    const CommandReply delete_failed{false, R"({"code":"storage","message":"keyring error: Platform secure storage failure: locked"})"};
    for (const char* command : {"try_resume_session", "current_user"}) {
        store->put("tok-1");
        EXPECT_EQ(harness.call(command), delete_failed) << command;
    }
}

// A network failure leaves resume answering null and current_user failing with code network, and
// the token stays stored.
TEST_F(Session, UnreachableBackendKeepsTheToken) {
    CommandHarness offline("https://127.0.0.1:1/", store);
    store->put("tok-1");
    EXPECT_EQ(offline.call("try_resume_session"), (CommandReply{true, "null"}));
    const CommandReply current = offline.call("current_user");
    EXPECT_FALSE(current.ok);
    EXPECT_NE(current.json.find(R"("code":"network")"), std::string::npos) << current.json;
    EXPECT_EQ(store->token(), "tok-1");
}

// The crash context's user hash is the SHA-256 hex of the email, not the id. The single debug
// "resumed session" event carries the same hash in its user_id_hash field.
TEST_F(Session, ResumeSetsTheSameUserHashAsSignIn) {
    testing::capture_logs();
    testing::clear_logged_events();
    answer_me(200, kUser);
    store->put("tok-1");
    ASSERT_TRUE(harness.call("try_resume_session").ok);
    const std::string hash = crypto::sha256_hex(std::string_view("ada@example.com"));
    EXPECT_EQ(crash::current_user_id_hash(), hash);
    const auto events = testing::logged("resumed session");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::debug);
    EXPECT_EQ(events[0].target, "corvantis_launcher_lib::commands");
    EXPECT_EQ(events[0].fields["user_id_hash"], hash);
}

// Logout succeeds and deletes the token whatever the backend answers. That gives four POSTs, each
// sent with the bearer token.
TEST_F(Session, LogoutTellsTheBackendAndForgetsTheTokenWhateverItSays) {
    for (int status : {200, 204, 401, 500}) {
        answer_logout(status);
        store->put("tok-1");
        EXPECT_EQ(harness.call("logout"), (CommandReply{true, "null"})) << status;
        EXPECT_EQ(store->token(), std::nullopt) << status;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");

    // Nothing stored: nothing sent.
    EXPECT_EQ(harness.call("logout"), (CommandReply{true, "null"}));
    EXPECT_EQ(server.request_count(), 4u);

    // An unreachable backend also leaves logout succeeding with the token removed.
    CommandHarness offline("https://127.0.0.1:1/", store);
    store->put("tok-1");
    EXPECT_EQ(offline.call("logout"), (CommandReply{true, "null"}));
    EXPECT_EQ(store->token(), std::nullopt);

    // Only a failed removal makes logout report an error.
    store->put("tok-1");
    store->remove_failure = "Platform secure storage failure: locked";
    EXPECT_EQ(harness.call("logout"),
              (CommandReply{false, R"({"code":"storage","message":"keyring error: Platform secure storage failure: locked"})"}));
}

// A successful logout clears the crash context's user hash.
TEST_F(Session, LogoutForgetsTheSignedInUser) {
    crash::set_user_id_hash("ada@example.com");
    answer_logout(200);
    store->put("tok-1");
    ASSERT_TRUE(harness.call("logout").ok);
    EXPECT_EQ(crash::current_user_id_hash(), std::nullopt);
}

TEST_F(Session, LogoutIsRefusedWhileAnOperationRuns) {
    answer_logout(200);
    store->put("tok-1");
    // The guard is held until the test ends, so the install slot stays busy during the logout
    // call.
    auto guard = acquire_install_slot(harness.state->install_slot, OperationKind::install, "moonharbor");
    ASSERT_TRUE(guard);
    // While an install holds the slot, logout refuses with kind install, keeps the token and sends
    // no request.
    EXPECT_EQ(harness.call("logout"), (CommandReply{false, R"({"code":"install_in_progress","kind":"install"})"}));
    EXPECT_EQ(store->token(), "tok-1");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Session, LogoutDoesNotWaitForASilentBackend) {
    // The handler parks at the gate for up to 20 seconds; the fixture's Gate releases it at
    // teardown.
    server.post("/api/auth/logout", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.status = 200;
    });
    store->put("tok-1");
    const auto start = std::chrono::steady_clock::now();
    // Logout is called directly with a 300 ms limit; it reports success and forgets the token
    // without the backend answering.
    auto done = harness.runtime.block_on(logout(*harness.state, std::chrono::milliseconds(300)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(done);
    EXPECT_EQ(store->token(), std::nullopt);
    // The 250 ms lower bound allows for timer slack around the 300 ms limit. The 4-second upper
    // bound shows the call did not wait for the parked handler.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(4));
}

// A stale token's refusal arrives after a sign-in stored a new one: the new one stays.
TEST_F(Session, RefusalOfAnOldTokenNeverRemovesANewerOne) {
    server.get("/api/auth/me", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.status = 401;
    });
    server.get("/api/entitlements", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.status = 401;
    });
    server.post("/api/auth/logout", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.status = 200;
    });
    // run yields true when the command's outcome matched: resume and logout succeed, while
    // current_user and list_entitlements fail.
    struct Step {
        const char* name;
        std::function<asio::awaitable<bool>()> run;
    };
    AppState& state = *harness.state;
    const Step steps[] = {
        {"resume", [&]() -> asio::awaitable<bool> { co_return (co_await try_resume_session(state)).has_value(); }},
        {"current", [&]() -> asio::awaitable<bool> { co_return !(co_await current_user(state)).has_value(); }},
        {"entitlements", [&]() -> asio::awaitable<bool> { co_return !(co_await list_entitlements(state)).has_value(); }},
        {"logout", [&]() -> asio::awaitable<bool> { co_return (co_await logout(state)).has_value(); }},
    };
    // For each command, the request starts with token "old". Once its handler is reached, "new" is
    // stored, and only then is the 401 or logout answer released. The command must leave "new" in
    // place.
    for (const auto& step : steps) {
        // Reset directly because the previous step's release left open true and no handler is
        // waiting now.
        gate.open = false;
        gate.reached = false;
        store->put("old");
        auto result = harness.runtime.spawn(step.run());
        ASSERT_TRUE(gate.wait_reached()) << step.name;
        store->put("new");
        gate.release();
        EXPECT_TRUE(result.get()) << step.name;
        EXPECT_EQ(store->token(), "new") << step.name;
    }
}

}  // namespace
}  // namespace corvantis
