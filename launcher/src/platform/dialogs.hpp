#pragma once
// Native dialogs of the window: the folder picker the location commands ask for,
// and a message box. Both open without blocking the main loop and must be called
// on its thread; the answer comes back on it too.
#include <functional>
#include <string>

#include "platform/folder_picker.hpp"

// GTK's own declaration, repeated so this header needs no GTK include path.
typedef struct _GtkWindow GtkWindow;

namespace corvantis::platform {

// GTK's folder chooser, modal over the window `parent` answers (none: no owner).
class GtkFolderPicker final : public FolderPicker {
public:
    explicit GtkFolderPicker(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
    void pick_folder(Reply reply) override;

private:
    std::function<GtkWindow*()> parent_;
};

enum class MessageLevel { info, warning, error };

struct Message {
    MessageLevel level = MessageLevel::info;
    std::string title;
    std::string text;
};

class MessageDialogs {
public:
    virtual ~MessageDialogs() = default;
    // Shows `message` with one "OK" button; `done` runs once it is dismissed.
    virtual void show_message(Message message, std::function<void()> done) = 0;
};

class GtkMessageDialogs final : public MessageDialogs {
public:
    explicit GtkMessageDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
    void show_message(Message message, std::function<void()> done) override;

private:
    std::function<GtkWindow*()> parent_;
};

}  // namespace corvantis::platform
