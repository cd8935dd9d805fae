/*
 * Takes an exclusive flock on the lock file, retrying every 50 ms until the deadline, and on
 * success leaves the descriptor open so the lock lasts until the process exits.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace corvantis::platform {

bool hold_instance_lock(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    std::error_code ec;
    // A folder that cannot be created shows up as the open below failing.
    std::filesystem::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The lock lives as long as this descriptor, which stays open until the process ends.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // Only contention or an interrupted call is retried, and any other error gives up at once.
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    return false;
}

}  // namespace corvantis::platform
