/*
 * Records every URL and path it is asked to open; after fail_with, each call fails once recorded,
 * and a browser set by play_browser is handed each URL.
 */
#include "support/recording_opener.hpp"

namespace corvantis::testing {

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
    Browser browser;
    {
        std::lock_guard lock(mutex_);
        urls_.emplace_back(url);
        if (failure_) return std::unexpected(*failure_);
        // Copied under the lock and run after it is released, so the browser can call back into
        // the opener without deadlocking.
        browser = browser_;
    }
    if (browser) return browser(std::string(url));
    return {};
}

std::expected<void, std::string> RecordingOpener::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    if (failure_) return std::unexpected(*failure_);
    return {};
}

void RecordingOpener::fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

void RecordingOpener::play_browser(Browser browser) {
    std::lock_guard lock(mutex_);
    browser_ = std::move(browser);
}

std::vector<std::string> RecordingOpener::urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::filesystem::path> RecordingOpener::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

}  // namespace corvantis::testing
