// Runs against the real Secret Service. scripts/run-tests provides one (gnome-keyring
// in a private D-Bus session) and sets CORVANTIS_REQUIRE_KEYRING=1, which turns a
// missing service into a failure; run by hand without a service, these tests skip.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "storage/keyring_store.hpp"

using namespace corvantis;
using platform::SecretEntry;
using platform::SecretErrorKind;

namespace {

// Each test uses its own service name, so parallel runs and a real desktop keyring
// are never disturbed; the entry the launcher itself uses is left alone.
class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        service_ = "corvantis-launcher-test-" + std::to_string(::getpid()) + "-" + info->name();
        auto probe = SecretEntry::create(service_, "session")->get_secret();
        if (!probe && probe.error().kind == SecretErrorKind::no_storage_access) {
            const char* required = std::getenv("CORVANTIS_REQUIRE_KEYRING");
            if (required != nullptr && std::string(required) == "1") {
                FAIL() << "a Secret Service is required here but none answers: " << probe.error().message;
            }
            GTEST_SKIP() << "no Secret Service on the session bus (" << probe.error().message
                         << "); run through scripts/run-tests";
        }
        ready_ = true;
    }

    void TearDown() override {
        if (!ready_) return;
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("service"), service_.data());
        secret_password_clearv_sync(nullptr, attrs, nullptr, nullptr);
        g_hash_table_unref(attrs);
    }

    SecretEntry entry() const { return *SecretEntry::create(service_, "session"); }

    // Stores an item behind the layer's back: `extra` makes a second, distinct item
    // that still matches the entry's search.
    void store_raw(std::string_view bytes, const char* extra) const {
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>(platform::kSecretSchemaName));
        g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
        g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>("session"));
        if (extra != nullptr) g_hash_table_insert(attrs, const_cast<char*>("extra"), const_cast<char*>(extra));
        SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
        GError* error = nullptr;
        secret_service_store_sync(nullptr, nullptr, attrs, SECRET_COLLECTION_DEFAULT, "test item", value, nullptr,
                                  &error);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        ASSERT_EQ(error, nullptr) << error->message;
    }

    // What another Secret Service client reads for the entry.
    std::string secret_tool_lookup() const {
        const std::string command = "secret-tool lookup service '" + service_ + "' user session";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        std::array<char, 256> buffer{};
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
        ::pclose(pipe);
        return out;
    }

    std::string service_;
    bool ready_ = false;
};


// The stored token, with a failure reported and read as "<error>".
std::optional<std::string> token_of(const SessionStore& store) {
    auto token = store.get();
    EXPECT_TRUE(token) << token.error();
    return token ? *token : std::optional<std::string>("<error>");
}

}  // namespace

TEST_F(Keyring, SessionStoreRoundTrip) {
    KeyringSessionStore store(entry());
    // A fresh system: nothing stored is not an error, and deleting nothing succeeds.
    EXPECT_EQ(token_of(store), std::nullopt);
    EXPECT_TRUE(store.remove());

    ASSERT_TRUE(store.set("first-token"));
    EXPECT_EQ(token_of(store), "first-token");

    // Replacing keeps one entry (a duplicate would make the next read ambiguous),
    // and the secret is UTF-8 text that other clients read as such.
    const std::string token = "t\xC3\xB6k\xE2\x9C\x93-2";
    ASSERT_TRUE(store.set(token));
    EXPECT_EQ(token_of(store), token);
    EXPECT_EQ(secret_tool_lookup(), token);

    ASSERT_TRUE(store.remove());
    EXPECT_EQ(token_of(store), std::nullopt);
    EXPECT_TRUE(store.remove());
}

TEST_F(Keyring, RemoveIfDropsOnlyTheTokenItWasGiven) {
    KeyringSessionStore store(entry());
    EXPECT_EQ(store.remove_if("old"), false);
    ASSERT_TRUE(store.set("new"));
    EXPECT_EQ(store.remove_if("old"), false);
    EXPECT_EQ(token_of(store), "new");
    EXPECT_EQ(store.remove_if("new"), true);
    EXPECT_EQ(token_of(store), std::nullopt);

    // A sign-in storing its token while a stale token is being removed: whichever
    // comes first, the new token survives.
    for (int round = 0; round < 15; ++round) {
        ASSERT_TRUE(store.set("stale"));
        std::thread sign_in([&] { EXPECT_TRUE(store.set("fresh")); });
        EXPECT_TRUE(store.remove_if("stale"));
        sign_in.join();
        ASSERT_EQ(token_of(store), "fresh") << "round " << round;
    }
}

TEST_F(Keyring, SeveralMatchesAreRefusedByEveryOperation) {
    store_raw("one", nullptr);
    store_raw("two", "copy");
    KeyringSessionStore store(entry());
    const std::string prefix = "Entry is matched by 2 credentials: [/org/freedesktop/secrets/";
    auto got = store.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
    auto set = store.set("three");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().starts_with(prefix)) << set.error();
    auto removed = store.remove();
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with(prefix)) << removed.error();
}

TEST_F(Keyring, SecretThatIsNotTextIsRefused) {
    store_raw("\xFF\xFEtoken", nullptr);
    KeyringSessionStore store(entry());
    auto got = store.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
    // The entry can still be replaced and removed.
    ASSERT_TRUE(store.set("ok"));
    EXPECT_EQ(token_of(store), "ok");
}

// Commands and background tasks share one store across threads; racing writers
// must neither fail nor leave duplicate entries behind (the next read would refuse).
TEST_F(Keyring, ConcurrentCallsFromSeveralThreads) {
    KeyringSessionStore store(entry());
    std::vector<std::string> failures[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, &failures, t] {
            for (int i = 0; i < 10; ++i) {
                if (auto r = store.set("token-" + std::to_string(t)); !r) failures[t].push_back(r.error());
                if (auto r = store.get(); !r) failures[t].push_back(r.error());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
    const auto last = token_of(store);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->starts_with("token-")) << *last;
}

// An operation that finds the item and then acts on it must not fail when another
// thread removes the item in between: a vanished item reads as none, deletes as done,
// and is created anew by set. Two threads are released together for each round.
TEST_F(Keyring, OperationsRacingADeleteNeverFail) {
    KeyringSessionStore store(entry());
    using Op = std::function<std::optional<std::string>()>;
    const auto error_of = [](const auto& result) {
        return result ? std::optional<std::string>() : std::optional<std::string>(result.error());
    };
    const Op get = [&] { return error_of(store.get()); };
    const Op set = [&] { return error_of(store.set("raced")); };
    const Op remove = [&] { return error_of(store.remove()); };
    struct Case {
        const char* name;
        Op first, second;
        int rounds;
    };
    const Case cases[] = {
        {"get racing delete", get, remove, 10},
        {"delete racing delete", remove, remove, 20},
        {"set racing delete", set, remove, 10},
    };
    for (const auto& c : cases) {
        std::vector<std::string> failures;
        for (int round = 0; round < c.rounds; ++round) {
            ASSERT_TRUE(store.set("token-" + std::to_string(round)));
            std::atomic<int> waiting{2};
            std::optional<std::string> outcome[2];
            const auto run = [&](int side, const Op& op) {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                outcome[side] = op();
            };
            std::thread a(run, 0, std::cref(c.first));
            std::thread b(run, 1, std::cref(c.second));
            a.join();
            b.join();
            for (const auto& o : outcome) {
                if (o) failures.push_back(*o);
            }
        }
        EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.size() << " failures, first: " << failures.front();
        // Whatever the order, the store is left readable.
        EXPECT_TRUE(store.get()) << c.name;
    }
}

// No service on the bus: an error, never a plaintext fallback. Runs in a fresh child
// so the bus address it is given is the first one GLib sees.
TEST(KeyringUnreachable, ReportsNoAccess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvantis-test-bus", 1);
            ::unsetenv("DISPLAY");
            KeyringSessionStore store(*keyring_entry());
            auto got = store.get();
            auto set = store.set("token");
            std::fprintf(stderr, "get: %s\nset: %s\n", got ? "ok" : got.error().c_str(),
                         set ? "ok" : set.error().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "get: Couldn't access platform secure storage: .*\nset: Couldn't access platform secure storage: ");
}

TEST(SecretEntry, RefusesAttributesTheBusCannotCarry) {
    EXPECT_EQ(SecretEntry::create("svc\xFF", "session").error().message, "Attribute service is invalid: not UTF-8 text");
    EXPECT_EQ(SecretEntry::create("svc", std::string("a\0b", 3)).error().message,
              "Attribute user is invalid: contains a NUL character");
}
