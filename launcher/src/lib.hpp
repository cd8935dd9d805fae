#pragma once
// Start-up, run and exit of the launcher.

namespace corvantis {

inline constexpr const char* kLauncherVersion = CORVANTIS_VERSION;

int run(int argc, char** argv);

}  // namespace corvantis
