#pragma once
// The command line of corvantis-patcher: top-level dispatch and the four subcommand runners.
#include <span>
#include <string>
#include <string_view>

namespace pelto::cmd {

inline constexpr const char* kVersion = PELTO_VERSION;

// The usage text with the version filled in.
std::string usage_text();

// Runs the program on the arguments after the program name; returns the exit status.
int run_main(std::span<char*> args);

// Each runner takes the arguments after its subcommand word and returns the exit status.
int run_sign(std::span<char*> args);
int run_verify(std::span<char*> args);
int run_diff(std::span<char*> args);
int run_apply(std::span<char*> args);

// The absolute, lexically cleaned form of path (joined to the current directory);
// the cleaned path alone when the current directory cannot be had.
std::string clean_abs(std::string_view path);

// Lexical cleaning: repeated separators collapsed, "." dropped, ".." resolved
// against the element before it (and dropped at the root); "" becomes ".".
std::string clean_path(std::string_view path);

// True when a and b (after clean_abs) are the same directory or one lies inside
// the other. Byte-exact: no case folding.
bool paths_conflict(std::string_view a, std::string_view b);

}  // namespace pelto::cmd
