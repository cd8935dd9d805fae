#pragma once
// An opener that records what it was asked to open instead of starting a
// program. A test may make it fail with a text, or give it a browser to play:
// a function that receives each URL (on the caller's thread) and answers in the
// opener's place.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.hpp"

namespace corvantis::testing {

class RecordingOpener final : public Opener {
public:
    using Browser = std::function<std::expected<void, std::string>(const std::string& url)>;

    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;

    // Every later call fails with `text`.
    void fail_with(std::string text);
    // Every later open_url is handed to `browser`.
    void play_browser(Browser browser);

    std::vector<std::string> urls() const;
    std::vector<std::filesystem::path> paths() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    Browser browser_;
    std::vector<std::string> urls_;
    std::vector<std::filesystem::path> paths_;
};

}  // namespace corvantis::testing
