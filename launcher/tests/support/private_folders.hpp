#pragma once
// Tests must never read or write the real user's folders: a test that crashes,
// logs or saves settings would leave its files among the user's own. ctest gives
// every test a HOME, XDG folders and launcher folder overrides inside the build
// tree; the test main checks before each test that they hold.
#include <optional>
#include <string>

namespace corvantis::testing {

// Why this process would use the real user's folders: HOME is the real user's
// home, or an XDG folder or one of the launcher's per-user folders lies inside
// that home's data, config, state or cache folders. None when all are private.
std::optional<std::string> real_user_folders_in_use();

// Installs the check before each test of the run: a test that would start with
// the real user's folders stops the whole run with a loud message instead.
void guard_private_folders();

}  // namespace corvantis::testing
