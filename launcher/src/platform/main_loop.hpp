#pragma once
// The main thread's event loop. The window and the web view live on it, so every
// answer to the page and every window call goes there; other threads hand work
// to it through `post`. The application runs it on GTK; tests and headless tools
// use `PlainMainLoop`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvantis {

class MainLoop {
public:
    // Queues `fn` to run on the loop's thread; callable from any thread. Work
    // posted once the loop has ended for good never runs.
    virtual void post(std::function<void()> fn) = 0;
    // Whether the caller is the loop's thread.
    virtual bool on_loop_thread() const = 0;

    virtual ~MainLoop() = default;
};

// A queue run by the thread that calls `run`, until `quit`.
class PlainMainLoop final : public MainLoop {
public:
    PlainMainLoop() = default;
    PlainMainLoop(const PlainMainLoop&) = delete;
    PlainMainLoop& operator=(const PlainMainLoop&) = delete;

    void post(std::function<void()> fn) override;
    bool on_loop_thread() const override;

    // Runs posted work in order until `quit` is called (from the loop or any
    // other thread); work still queued at that moment stays queued for the next
    // `run`. The calling thread is the loop's thread while it runs.
    void run();
    // Ends the current or next `run` once the work running now returns.
    void quit();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread::id loop_thread_{};
};

}  // namespace corvantis
