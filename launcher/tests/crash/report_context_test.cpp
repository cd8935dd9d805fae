/*
 * Checks the crash-report context shared with telemetry: the user id hash and the scope setter
 * that follows it, the snapshot taken on the crash path against the waiting copy, and how OS
 * details come from os-release files and uname. Context values live for the whole process, so
 * tests clear the user hash when they finish. os_info takes a root directory and a uname function,
 * so each case runs against its own TempDir.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "crash/context.hpp"
#include "platform/os_info.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace corvantis;
using namespace corvantis::crash;

TEST(ReportContext, HashesStoreReplaceAndClear) {
    // Before any set, no user hash is held.
    EXPECT_EQ(current_user_id_hash(), std::nullopt);
    // Hashing works on the exact bytes: empty text still gets a 64-digit hex hash, and a change of
    // case or a leading space gives a different one.
    EXPECT_EQ(user_id_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(user_id_hash("Alice@example.com"), user_id_hash("alice@example.com"));
    EXPECT_NE(user_id_hash(" a"), user_id_hash("a"));

    std::vector<std::optional<std::string>> scope;
    // The setter records every value handed to the scope, each set and the clear, in call order.
    set_scope_user_setter([&](const std::optional<std::string>& user) { scope.push_back(user); });
    const std::string a = set_user_id_hash("alice@example.com");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(current_user_id_hash(), a);
    const std::string b = set_user_id_hash("bob@example.com");
    EXPECT_EQ(current_user_id_hash(), b);
    EXPECT_EQ(report_context_copy().user_id_hash, b);

    // Sign-out forgets the user everywhere.
    clear_user_id_hash();
    EXPECT_EQ(current_user_id_hash(), std::nullopt);
    EXPECT_EQ(report_context_snapshot().user_id_hash, std::nullopt);
    // The scope saw a, then b, then nullopt from the clear.
    EXPECT_EQ(scope, (std::vector<std::optional<std::string>>{a, b, std::nullopt}));
    // With the setter removed, set and clear still update the stored hash; the clear leaves
    // nothing behind for later tests.
    set_scope_user_setter(nullptr);
    set_user_id_hash("carol");  // no client: nothing else to tell
    clear_user_id_hash();
}

TEST(ReportContext, CrashSnapshotNeverWaitsTelemetryCopyDoes) {
    set_report_channel("beta");
    set_user_id_hash("alice");
    const ReportContext free = report_context_snapshot();
    EXPECT_EQ(free.channel, "beta");
    EXPECT_EQ(free.user_id_hash, user_id_hash("alice"));
    EXPECT_EQ(free.last_phase, std::nullopt);
    EXPECT_EQ(free.install_dir_present, std::nullopt);

    // Holding the context mutex here means the calls made on other threads meet a held lock.
    std::unique_lock held(detail::context_mutex());
    // The crash path gives up at once: everything absent, never a partial copy.
    const ReportContext busy = std::async(std::launch::async, report_context_snapshot).get();
    EXPECT_EQ(busy.channel, std::nullopt);
    EXPECT_EQ(busy.user_id_hash, std::nullopt);
    // Telemetry waits for the holder and then sees the real values.
    auto copy = std::async(std::launch::async, report_context_copy);
    // The copy is still blocked after 100 ms and finishes with the real values only once the lock
    // is released.
    EXPECT_EQ(copy.wait_for(100ms), std::future_status::timeout);
    held.unlock();
    const ReportContext waited = copy.get();
    EXPECT_EQ(waited.channel, "beta");
    EXPECT_EQ(waited.user_id_hash, user_id_hash("alice"));
    clear_user_id_hash();
}

TEST(OsInfo, ReadsOsReleaseAndUname) {
    struct Case {
        const char* etc;  // null: no /etc/os-release
        const char* usr;  // null: no /usr/lib/os-release
        std::optional<std::string> display;
        std::optional<std::uint32_t> build;
    };
    // The /etc file wins over /usr/lib; quotes and escaped quotes are removed; VERSION_ID becomes
    // build only as a whole number that fits 32 bits, so "12a", "22.04", " 12" and 4294967296 give
    // none while "+7" gives 7.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", nullptr,
         "Debian GNU/Linux 12 (bookworm)", 12},
        {"PRETTY_NAME='Single quoted'\nVERSION_ID=12\n", "PRETTY_NAME=ignored\n", "Single quoted", 12},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\nVERSION_ID=\" 12\"\n", nullptr, "Say \"hi\"", std::nullopt},
        {"# comment\nVERSION_ID=12a\n", nullptr, std::nullopt, std::nullopt},
        {"VERSION_ID=+7\n", nullptr, std::nullopt, 7},
        {"VERSION_ID=22.04\n", nullptr, std::nullopt, std::nullopt},
        {"VERSION_ID=4294967296\n", nullptr, std::nullopt, std::nullopt},
        {nullptr, "PRETTY_NAME=Fallback\nVERSION_ID=\"39\"\n", "Fallback", 39},
        {nullptr, nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        corvantis::testing::TempDir root;
        if (c.etc) root.write("etc/os-release", c.etc);
        if (c.usr) root.write("usr/lib/os-release", c.usr);
        // The uname stub fixes version and arch, so only the os-release parts vary between cases.
        const platform::OsInfo info = platform::os_info(
            {root.path(), [] { return std::optional<platform::UnameInfo>({"6.1.0-18-amd64", "x86_64"}); }});
        EXPECT_EQ(info.name, "linux");
        EXPECT_EQ(info.version, "6.1.0-18-amd64");
        EXPECT_EQ(info.arch, "x86_64");
        EXPECT_EQ(info.display_version, c.display) << (c.etc ? c.etc : "-");
        EXPECT_EQ(info.build, c.build) << (c.etc ? c.etc : "-");
    }
    const platform::OsInfo no_uname =
        platform::os_info({"/nonexistent", [] { return std::optional<platform::UnameInfo>(); }});
    EXPECT_EQ(no_uname.version, "unknown");

    // On the real system, uname must supply both a version and an architecture.
    const platform::OsInfo real = platform::os_info();
    EXPECT_NE(real.version, "unknown");
    EXPECT_FALSE(real.arch.empty());
}
