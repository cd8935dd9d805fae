/*
 * Sender, receivers and watches share one ConsentState under its mutex. publish sets the value and
 * bumps version, close sets sender_gone, and receivers compare their seen_ with version.
 * Registered watchers are called after each change.
 */
#include "game_link/consent.hpp"

#include <algorithm>

namespace corvantis::game_link {

// Callbacks are copied and called after unlocking, so a watcher may read the channel or drop its
// Watch without deadlocking on the mutex.
void detail::ConsentState::notify_all(std::unique_lock<std::mutex> lock) {
    std::vector<std::function<void()>> calls;
    calls.reserve(watchers.size());
    for (const auto& [id, fn] : watchers) calls.push_back(fn);
    lock.unlock();
    for (const auto& fn : calls) fn();
}

ConsentSender& ConsentSender::operator=(ConsentSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ConsentSender::~ConsentSender() { close(); }

void ConsentSender::close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_gone = true;
    // Moving state_ out empties the sender, so a second close, the destructor after a move, or a
    // later publish does nothing. The local pointer keeps the state alive through the notify.
    auto state = std::move(state_);
    state->notify_all(std::move(lock));
}

void ConsentSender::publish(bool value) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->value = value;
    // Receivers start at seen 0 and every publish bumps the version, so publishing the same value
    // again still makes changed() true.
    ++state_->version;
    state_->notify_all(std::move(lock));
}

bool ConsentReceiver::changed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
}

bool ConsentReceiver::sender_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
}

bool ConsentReceiver::read_and_mark_seen() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
}

ConsentReceiver::Watch ConsentReceiver::watch(std::function<void()> fn) const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    // Ids start at 1, so id 0, held by a default Watch, never matches an entry.
    const std::uint64_t id = ++state_->next_watcher;
    state_->watchers.emplace_back(id, std::move(fn));
    return Watch(state_, id);
}

ConsentReceiver::Watch::~Watch() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->watchers, [this](const auto& w) { return w.first == id_; });
}

std::pair<ConsentSender, ConsentReceiver> consent_channel(bool initial) {
    auto state = std::make_shared<detail::ConsentState>();
    state->value = initial;
    return {ConsentSender(state), ConsentReceiver(state, 0)};
}

}  // namespace corvantis::game_link
