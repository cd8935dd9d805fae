#pragma once
// The bound on the launcher's end. Once the window has gone, the exit gives
// telemetry its deadlines and cancels whatever still runs; whatever still does not
// end in time (a credential-store prompt, a long tree walk, a child being waited
// for) must not keep the process, and with it the single-instance lock, alive.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvantis {

class ExitDeadline {
public:
    // From now on, the process ends with `status` at the latest after `budget`: the
    // log written out, then an immediate exit. An end in time leaves it to the
    // destructor, which disarms it.
    ExitDeadline(std::chrono::milliseconds budget, int status);
    ~ExitDeadline();
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread watcher_;
};

}  // namespace corvantis
