#pragma once
// The shell's folder picker, as the location commands need it: one request, one
// answer. The window's implementation lives with the window; tests and tools
// stand in with their own.
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace corvantis {

namespace folder_pick {
struct Picked {
    std::filesystem::path folder;
};
struct Cancelled {};
// The picker went away without answering.
struct Closed {};
// The selection is no local path; `error` is the dialog facility's text.
struct Unconvertible {
    std::string error;
};
}  // namespace folder_pick

using FolderPickAnswer =
    std::variant<folder_pick::Picked, folder_pick::Cancelled, folder_pick::Closed, folder_pick::Unconvertible>;

class FolderPicker {
public:
    using Reply = std::function<void(FolderPickAnswer)>;

    virtual ~FolderPicker() = default;

    // Called on the main loop's thread. Opens the picker with its defaults (no
    // title, no starting folder, no filters) without blocking the loop, and calls
    // `reply` at most once, from any thread. Dropping every copy of `reply`
    // without calling it counts as `Closed`.
    virtual void pick_folder(Reply reply) = 0;
};

}  // namespace corvantis
