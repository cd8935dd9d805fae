#pragma once
// The command line of corvantis-patcher: top-level dispatch and the four subcommand runners.
#include <span>
#include <string>

namespace pelto::cmd {

inline constexpr const char* kVersion = PELTO_VERSION;

// The usage text with the version filled in.
std::string usage_text();

// Runs the program on the arguments after the program name; returns the exit status.
int run_main(std::span<char*> args);

}  // namespace pelto::cmd
