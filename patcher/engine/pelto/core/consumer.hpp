#pragma once
// The progress consumer: optional callbacks that every engine operation takes.
// Each may be empty; the silent consumer has none.
#include <functional>
#include <string>
#include <string_view>

namespace pelto {

struct Consumer {
    std::function<void(double)> on_progress;          // fraction from 0 to 1
    std::function<void()> on_pause_progress;
    std::function<void()> on_resume_progress;
    std::function<void(std::string_view)> on_progress_label;  // as a rule the path being worked on
    std::function<void(std::string_view level, std::string_view message)> on_message;

    void progress(double fraction) const { if (on_progress) on_progress(fraction); }
    void pause_progress() const { if (on_pause_progress) on_pause_progress(); }
    void resume_progress() const { if (on_resume_progress) on_resume_progress(); }
    void progress_label(std::string_view label) const { if (on_progress_label) on_progress_label(label); }
    void message(std::string_view level, std::string_view text) const { if (on_message) on_message(level, text); }
    void debug(std::string_view text) const { message("debug", text); }
    void info(std::string_view text) const { message("info", text); }
    void warn(std::string_view text) const { message("warning", text); }
};

// The consumer that reports nothing; corvantis-patcher prints only its result line.
inline const Consumer& silent_consumer() {
    static const Consumer silent;
    return silent;
}

}  // namespace pelto
