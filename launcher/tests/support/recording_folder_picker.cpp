/*
 * Serves scripted answers to folder-pick requests in order, one per request, and counts each
 * request and those made off the given loop's thread.
 */
#include "support/recording_folder_picker.hpp"

namespace corvantis::testing {

void RecordingFolderPicker::answer_next(FolderPickAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void RecordingFolderPicker::pick_folder(Reply reply) {
    std::optional<FolderPickAnswer> answer;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (loop_ != nullptr && !loop_->on_loop_thread()) ++off_loop_;
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        }
    }
    // Nothing scripted: the reply is dropped and never called.
    if (!answer) return;
    // A real picker answers from its own thread, after the request has returned.
    std::lock_guard lock(mutex_);
    // Each answer runs on its own thread, kept so the destructor can join it; the push takes the
    // lock because requests may come from several threads.
    answering_.emplace_back([reply = std::move(reply), answer = std::move(*answer)]() mutable {
        reply(std::move(answer));
    });
}

RecordingFolderPicker::~RecordingFolderPicker() {
    for (auto& t : answering_) t.join();
}

int RecordingFolderPicker::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int RecordingFolderPicker::off_loop_requests() const {
    std::lock_guard lock(mutex_);
    return off_loop_;
}

}  // namespace corvantis::testing
