/*
 * Tests how open_session_store picks a store from the environment, and how MemorySessionStore
 * behaves. Only CORVANTIS_SESSION_STORE equal to exactly "memory" gives the memory store. That
 * store is seeded from CORVANTIS_SESSION_TOKEN only when the token is non-empty text. Any other
 * value, including unset, gives a KeyringSessionStore bound to service "corvantis-launcher" and
 * user "session". The selection test changes this process's environment row by row and unsets both
 * variables at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "storage/keyring_store.hpp"
#include "storage/memory_store.hpp"
#include "storage/session_store.hpp"

using namespace corvantis;

namespace {

// A nullopt removes the variable rather than setting it empty, so a row never inherits a value
// left by the row before it.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}


// The stored token, with a failure reported and read as "<error>".
std::optional<std::string> token_of(const SessionStore& store) {
    auto token = store.get();
    EXPECT_TRUE(token) << token.error();
    // A failed get is recorded by the EXPECT and then read as "<error>", which matches neither a
    // token the tests expect nor nullopt, so the caller's comparison fails as well.
    return token ? *token : std::optional<std::string>("<error>");
}

}  // namespace

// Only the exact word picks the memory store; opening the credential store reads
// nothing from it, so this runs without a Secret Service.
TEST(SessionStoreSelection, OnlyExactMemorySelectsTheMemoryStore) {
    // `seeded` is the token the memory store should start with. It is nullopt where the token is
    // unset, empty, or not UTF-8 text, as with "tok\xff".
    struct Case {
        std::optional<std::string> store;
        std::optional<std::string> token;
        bool memory;
        std::optional<std::string> seeded;
    };
    const Case cases[] = {
        {"memory", std::nullopt, true, std::nullopt},
        {"memory", "", true, std::nullopt},
        {"memory", "tok-1", true, "tok-1"},
        {"memory", " tok ", true, " tok "},
        {"memory", "tok\xff", true, std::nullopt},  // not text: left empty
        {"Memory", "tok-1", false, std::nullopt},
        {" memory", "tok-1", false, std::nullopt},
        {"memory ", "tok-1", false, std::nullopt},
        {"memory\xff", "tok-1", false, std::nullopt},
        {"", "tok-1", false, std::nullopt},
        {std::nullopt, "tok-1", false, std::nullopt},
    };
    // Both variables are written before each open, because the environment keeps the previous
    // row's values.
    for (const auto& c : cases) {
        set_or_unset("CORVANTIS_SESSION_STORE", c.store);
        set_or_unset("CORVANTIS_SESSION_TOKEN", c.token);
        const std::string row = c.store.value_or("<unset>") + " / " + c.token.value_or("<unset>");
        auto store = open_session_store();
        ASSERT_TRUE(store) << row << ": " << store.error();
        if (c.memory) {
            // store->get() yields the raw pointer, and the dynamic_cast checks which concrete
            // store was chosen.
            ASSERT_NE(dynamic_cast<MemorySessionStore*>(store->get()), nullptr) << row;
            EXPECT_EQ(token_of(**store), c.seeded) << row;
        } else {
            auto* keyring = dynamic_cast<KeyringSessionStore*>(store->get());
            ASSERT_NE(keyring, nullptr) << row;
            // Keyring rows only check the entry's fixed service and user, since opening reads
            // nothing from the keyring.
            EXPECT_EQ(keyring->entry().service(), "corvantis-launcher");
            EXPECT_EQ(keyring->entry().user(), "session");
        }
    }
    ::unsetenv("CORVANTIS_SESSION_STORE");
    ::unsetenv("CORVANTIS_SESSION_TOKEN");
}

TEST(MemorySessionStore, KeepsTheTokenUntilRemoved) {
    MemorySessionStore store;
    EXPECT_EQ(token_of(store), std::nullopt);
    // Removing when nothing is stored succeeds.
    EXPECT_TRUE(store.remove());
    ASSERT_TRUE(store.set("first"));
    ASSERT_TRUE(store.set("second"));
    EXPECT_EQ(token_of(store), "second");
    EXPECT_EQ(token_of(store), "second");  // reading does not consume it
    ASSERT_TRUE(store.remove());
    EXPECT_EQ(token_of(store), std::nullopt);
}

TEST(MemorySessionStore, RemoveIfDropsOnlyTheTokenItWasGiven) {
    MemorySessionStore store;
    // remove_if on an empty store returns false rather than an error. A different token ("old"
    // against the stored "new") also returns false and leaves the stored token in place.
    EXPECT_EQ(store.remove_if("old"), false);
    ASSERT_TRUE(store.set("new"));
    EXPECT_EQ(store.remove_if("old"), false);
    EXPECT_EQ(token_of(store), "new");
    EXPECT_EQ(store.remove_if("new"), true);
    EXPECT_EQ(token_of(store), std::nullopt);
}
