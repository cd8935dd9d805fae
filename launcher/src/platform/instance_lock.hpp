#pragma once
// The launcher's lock on its own per-user work (install folders, settings, crash
// reports). The session bus decides which start is the first, but a first start
// gives its bus name up as soon as its window has gone, while it still ends its
// work; the lock is held until the process has ended, so a later start never runs
// beside one that is still ending.
#include <chrono>
#include <filesystem>

namespace corvantis::platform {

// Takes the lock at `path` (creating the file and its folder), waiting at most
// `limit` for a holder to end, and keeps it until the process ends: it is never
// released by hand, and children do not inherit it. False when it could not be
// taken in time or at all.
bool hold_instance_lock(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace corvantis::platform
