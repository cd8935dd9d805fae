#pragma once
// Start-up, run and exit of the launcher, and the small pieces the start-up
// registers with the shell: the close rule, the second-start hand-over and the
// Help menu.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvantis {

inline constexpr const char* kLauncherVersion = CORVANTIS_VERSION;

struct AppState;
class Runtime;

// The program: brings the launcher up and runs it until its window is gone.
int run(int argc, char** argv);

// What follows the event loop, which ended at `loop_end`: telemetry goes out (each
// queue under its deadline), the crash-report client sends what it has queued for
// as long as the exit's budget allows, then whatever still runs is cancelled and
// the runtime stops.
void end_run(Runtime& runtime, AppState& state, std::chrono::steady_clock::time_point loop_end);

// Whether a close request of the window is turned into a minimize: only while a
// game this launcher started runs and the game-session lock is sound.
bool close_prevented(AppState* state);

// The deep-link pass of a second start: the URL text, exactly as received, when
// the arguments are the program and one URL of `scheme`; none otherwise.
std::optional<std::string> deep_link_of_second_start(std::span<const std::string> args, std::string_view scheme);

// The folder a Help menu entry opens: the log folder for "view_logs", the crash
// folder for "view_crashes"; none for any other id.
std::optional<std::filesystem::path> menu_folder(std::string_view id);

}  // namespace corvantis
