/*
 * Decides whether the process would touch the real user's files and, through a googletest
 * listener, stops the run before any test that would. The real home comes from the password
 * database. HOME, the XDG variables and the launcher's own folders are resolved and compared with
 * it, and the first one found inside its .local, .config or .cache folder is reported.
 */
#include "support/private_folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "config/dirs.hpp"
#include "platform/local_data.hpp"

namespace corvantis::testing {
namespace {

namespace stdfs = std::filesystem;

// The home the password database gives this user, whatever HOME says.
std::optional<stdfs::path> real_home() {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // No entry, or a home that is relative or just "/", leaves nothing to guard.
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/' || std::string_view(found->pw_dir) == "/") {
        return std::nullopt;
    }
    return stdfs::path(found->pw_dir);
}

// Falls back to a lexical form when the path cannot be made absolute or canonical, so a folder
// that does not exist yet still compares; weakly_canonical resolves links in the part that exists.
stdfs::path resolved(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(path, ec);
    if (ec) return path.lexically_normal();
    const stdfs::path real = stdfs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : real;
}

bool inside(const stdfs::path& path, const stdfs::path& root) {
    // Compares whole components: with root /home/u/.config, /home/u/.config/x is inside but
    // /home/u/.configx is not, and the root itself counts.
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

}  // namespace

std::optional<std::string> real_user_folders_in_use() {
    const auto home = real_home();
    if (!home) return std::nullopt;  // no home of its own to protect
    const stdfs::path real = resolved(*home);
    // An unset or empty HOME is not reported.
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0' && resolved(h) == real) {
        return "HOME is the real home " + real.string();
    }

    std::vector<std::pair<std::string, stdfs::path>> folders;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') folders.emplace_back(name, v);
    }
    if (auto dir = platform::local_app_data_dir()) folders.emplace_back("the per-user data folder", *dir);
    if (auto dir = dirs::settings_dir()) folders.emplace_back("the settings folder", *dir);
    folders.emplace_back("the log folder", dirs::log_dir());
    folders.emplace_back("the crash folder", dirs::crash_dir());
    if (auto dir = dirs::default_install_dir()) folders.emplace_back("the default install folder", *dir);
    if (auto dir = dirs::save_games_dir()) folders.emplace_back("the save games folder", *dir);

    // The XDG data and state defaults both lie under .local.
    const stdfs::path roots[] = {real / ".local", real / ".config", real / ".cache"};
    // Only the first folder found inside a root is reported, in the order added above.
    for (const auto& [what, folder] : folders) {
        const stdfs::path path = resolved(folder);
        for (const auto& root : roots) {
            if (inside(path, root)) return what + " is " + path.string() + ", inside " + root.string();
        }
    }
    return std::nullopt;
}

void guard_private_folders() {
    struct Guard : ::testing::EmptyTestEventListener {
        void OnTestStart(const ::testing::TestInfo& test) override {
            const auto why = real_user_folders_in_use();
            if (!why) return;
            std::fprintf(stderr,
                         "\n*** %s.%s would run with the real user's folders: %s.\n"
                         "*** Run the tests through ctest, which gives them folders of their own, or point HOME,\n"
                         "*** XDG_{DATA,CONFIG,STATE,CACHE}_HOME and CORVANTIS_{SETTINGS,LOG,CRASH}_DIR at a\n"
                         "*** scratch folder. Stopping here.\n",
                         test.test_suite_name(), test.name(), why->c_str());
            std::fflush(stderr);
            // _Exit ends the process without destructors or further tests, hence the explicit
            // flush first.
            std::_Exit(1);
        }
    };
    ::testing::UnitTest::GetInstance()->listeners().Append(new Guard);
}

}  // namespace corvantis::testing
