#pragma once
// A folder picker that answers what the test scripted instead of opening a
// dialog, and records each request and whether it came on the main loop's thread.
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/folder_picker.hpp"
#include "platform/main_loop.hpp"

namespace corvantis::testing {

class RecordingFolderPicker final : public FolderPicker {
public:
    // `loop`, when given, is the loop the requests must arrive on.
    explicit RecordingFolderPicker(const MainLoop* loop = nullptr) : loop_(loop) {}
    ~RecordingFolderPicker() override;  // joins the answering threads

    // The next request gets `answer`; requests with nothing scripted are dropped
    // unanswered (the picker closes).
    void answer_next(FolderPickAnswer answer);
    void pick(std::filesystem::path folder) { answer_next(folder_pick::Picked{std::move(folder)}); }
    void cancel() { answer_next(folder_pick::Cancelled{}); }

    void pick_folder(Reply reply) override;

    int requests() const;
    // Requests that did not arrive on the loop's thread.
    int off_loop_requests() const;

private:
    const MainLoop* loop_;
    mutable std::mutex mutex_;
    std::deque<FolderPickAnswer> script_;
    int requests_ = 0;
    int off_loop_ = 0;
    std::vector<std::thread> answering_;
};

}  // namespace corvantis::testing
