// Test driver: runs install_launcher_update the way the launcher does, with the
// real process exit, so a test can watch the launcher leave and the installer run.
//
//   update_driver CDN-URL PUBLIC-KEY
//
// Exits 0 through the update's own exit, 1 with the command's error on standard
// error, 2 for a bad call.
#include <cstdio>
#include <memory>

#include "commands/mod.hpp"
#include "commands/update.hpp"
#include "support/test_state.hpp"

int main(int argc, char** argv) {
    using namespace corvantis;
    if (argc != 3) return 2;
    auto cdn = Url::parse(argv[1]);
    if (!cdn) return 2;
    platform::UpdaterSettings settings = platform::UpdaterSettings::builtin();
    settings.public_key = argv[2];

    Runtime runtime;
    PlainMainLoop loop;
    AppHandle app{&loop, nullptr};
    app.updater_settings = &settings;
    auto state = testing::test_app_state();
    state->cdn_url = *cdn;
    auto result = runtime.block_on(install_launcher_update(app, state));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    return 3;  // the update returned without ending the process
}
