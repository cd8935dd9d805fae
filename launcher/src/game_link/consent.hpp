#pragma once
// The telemetry consent of one launch as a single-value channel: the launch keeps
// the sending side in the game session, each game-link connection watches a
// receiving side. Receivers remember the version they last read, so a change
// published while a connection was busy is still seen once. Dropping the sender
// closes the channel.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvantis::game_link {

namespace detail {
struct ConsentState {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::uint64_t next_watcher = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers;

    // Calls every watcher outside the lock.
    void notify_all(std::unique_lock<std::mutex> lock);
};
}  // namespace detail

class ConsentSender {
public:
    ConsentSender() = default;
    explicit ConsentSender(std::shared_ptr<detail::ConsentState> state) : state_(std::move(state)) {}
    ConsentSender(ConsentSender&& other) noexcept = default;
    ConsentSender& operator=(ConsentSender&& other) noexcept;
    ConsentSender(const ConsentSender&) = delete;
    ConsentSender& operator=(const ConsentSender&) = delete;
    ~ConsentSender();  // closes the channel

    // Stores the value as a new version and wakes the watchers.
    void publish(bool value);

private:
    void close();
    std::shared_ptr<detail::ConsentState> state_;
};

class ConsentReceiver {
public:
    ConsentReceiver() = default;
    ConsentReceiver(std::shared_ptr<detail::ConsentState> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    // A new version has not been read yet.
    bool changed() const;
    // The sender has been dropped (also true for a receiver with no channel).
    bool sender_gone() const;
    // The current value, marking its version seen.
    bool read_and_mark_seen();

    // Calls `fn` (from the publishing thread) on every publish and on close,
    // until the returned watch is dropped.
    class Watch {
    public:
        Watch() = default;
        Watch(std::shared_ptr<detail::ConsentState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Watch(Watch&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
        Watch& operator=(Watch&&) = delete;
        ~Watch();

    private:
        std::shared_ptr<detail::ConsentState> state_;
        std::uint64_t id_ = 0;
    };
    Watch watch(std::function<void()> fn) const;

private:
    std::shared_ptr<detail::ConsentState> state_;
    std::uint64_t seen_ = 0;
};

// A channel holding `initial`, already seen by the receiver.
std::pair<ConsentSender, ConsentReceiver> consent_channel(bool initial);

}  // namespace corvantis::game_link
