/*
 * Checks that the test runner keeps every test away from the account's real folders. The first
 * test expects HOME and the data, settings, log and crash folders to lie outside the real home's
 * .local, .config and .cache. The second test puts the real home back into the environment and
 * clears every override. It then re-runs this binary in a child process, filtered to the first
 * test, and expects the child to stop with status 1 and a message naming that test before any
 * assertion runs.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/dirs.hpp"
#include "platform/local_data.hpp"
#include "support/child.hpp"
#include "support/private_folders.hpp"
#include "support/scoped_env.hpp"

using namespace corvantis;
using corvantis::testing::ScopedEnv;
namespace stdfs = std::filesystem;

namespace {

// Reads the home from the password database rather than from HOME, so the answer stays the real
// home even after the runner redirects the environment; gives nullopt when there is no entry or no
// home field.
std::optional<stdfs::path> passwd_home() {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    return stdfs::path(entry->pw_dir);
}

// Both sides are resolved as far as they exist. An empty relative result, which lexically_relative
// gives when no relative form exists, or one starting with ".." means outside; a path equal to
// root yields "." and counts as under.
bool under(const stdfs::path& path, const stdfs::path& root) {
    const auto rel = stdfs::weakly_canonical(path).lexically_relative(stdfs::weakly_canonical(root));
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

TEST(PrivateFolders, TheRunnerGivesEveryTestFoldersOfItsOwn) {
    const auto home = passwd_home();
    if (!home || *home == "/") GTEST_SKIP() << "this user has no home to protect";
    ASSERT_NE(std::getenv("HOME"), nullptr);
    EXPECT_NE(stdfs::weakly_canonical(std::getenv("HOME")), stdfs::weakly_canonical(*home));
    const auto local = platform::local_app_data_dir();
    ASSERT_TRUE(local);
    // settings_dir returns an optional, and .value() throws if it is empty, failing the test
    // instead of silently skipping that folder.
    for (const stdfs::path& folder : {*local, dirs::settings_dir().value(), dirs::log_dir(), dirs::crash_dir()}) {
        for (const char* real : {".local", ".config", ".cache"}) {
            EXPECT_FALSE(under(folder, *home / real)) << folder;
        }
    }
    EXPECT_EQ(corvantis::testing::real_user_folders_in_use(), std::nullopt);
}

TEST(PrivateFolders, ATestRunWithTheRealHomeStopsBeforeItsFirstTest) {
    const auto home = passwd_home();
    if (!home || *home == "/") GTEST_SKIP() << "this user has no home to protect";
    // The test it runs only reads, so nothing is written even if the guard failed.
    ScopedEnv h("HOME", home->string());
    ScopedEnv x1("XDG_DATA_HOME", std::nullopt), x2("XDG_CONFIG_HOME", std::nullopt),
        x3("XDG_STATE_HOME", std::nullopt), x4("XDG_CACHE_HOME", std::nullopt), l("LOCALAPPDATA", std::nullopt),
        s("CORVANTIS_SETTINGS_DIR", std::nullopt), g("CORVANTIS_LOG_DIR", std::nullopt),
        c("CORVANTIS_CRASH_DIR", std::nullopt);
    // With HOME set to the real home and the overrides unset, the guard must report a problem in
    // this process too.
    EXPECT_NE(corvantis::testing::real_user_folders_in_use(), std::nullopt);

    // The child is this same executable, found through /proc/self/exe, so the runner's start-up
    // check applies to it unchanged.
    const auto run = corvantis::testing::run_child({stdfs::read_symlink("/proc/self/exe").string(),
                                                    "--gtest_filter=PrivateFolders.TheRunnerGivesEveryTestFoldersOfItsOwn"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("PrivateFolders.TheRunnerGivesEveryTestFoldersOfItsOwn would run with the real user's "
                           "folders: HOME is the real home"),
              std::string::npos)
        << run.err;
    // No "Failure" on stdout shows that the filtered test never reached its assertions.
    EXPECT_EQ(run.out.find("Failure"), std::string::npos) << run.out;
}
