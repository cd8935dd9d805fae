// The GTK dialogs on a real display (run through session.sh): the folder picker's
// answers as the location commands receive them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "platform/dialogs.hpp"
#include "support/temp_dir.hpp"

namespace corvantis::platform {
namespace {

// The one file chooser the picker opened.
GtkFileChooserDialog* open_chooser() {
    // Polls up to 2000 times, 5 ms apart, pumping the default main context so the requested dialog
    // can be shown; returns the last visible file chooser among the toplevels, or nullptr when
    // none appears in time.
    for (int i = 0; i < 2000; ++i) {
        GList* windows = gtk_window_list_toplevels();
        GtkFileChooserDialog* found = nullptr;
        for (GList* w = windows; w != nullptr; w = w->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                found = GTK_FILE_CHOOSER_DIALOG(w->data);
            }
        }
        // The list is freed but not the windows in it, which the list does not reference.
        g_list_free(windows);
        if (found != nullptr) return found;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    return nullptr;
}

// answer holds what the picker's callback received; reply_gone turns true once the last copy of
// that callback is destroyed, answered or not.
struct Outcome {
    std::optional<FolderPickAnswer> answer;
    bool reply_gone = false;
};

// Asks the picker, lets `act` handle the dialog, and runs the loop until the reply
// is answered or dropped.
template <typename Act>
Outcome pick(GtkWindow* parent, Act act) {
    auto outcome = std::make_shared<Outcome>();
    // Watch's destructor runs when the last shared_ptr to it goes, which marks the reply as
    // delivered or dropped.
    struct Watch {
        std::shared_ptr<Outcome> out;
        ~Watch() { out->reply_gone = true; }
    };
    auto watch = std::make_shared<Watch>(outcome);
    GtkFolderPicker picker([parent] { return parent; });
    picker.pick_folder([watch](FolderPickAnswer a) { watch->out->answer = std::move(a); });
    // Dropping the local reference leaves the picker's callback as the only owner of Watch;
    // without this, reply_gone could not become true and the loop below would always run its full
    // count.
    watch.reset();
    GtkFileChooserDialog* dialog = open_chooser();
    if (dialog == nullptr) {
        ADD_FAILURE() << "no file chooser appeared";
        return *outcome;
    }
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), parent);
    act(dialog);
    // Non-blocking iterations with no sleep, stopping as soon as the callback has been released.
    for (int i = 0; i < 2000 && !outcome->reply_gone; ++i) g_main_context_iteration(nullptr, FALSE);
    return *outcome;
}

class GtkDialogs : public ::testing::Test {
protected:
    // gtk_init_check fails without a display, and the assertion reports that as the cause.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
    // Each test gets a fresh visible parent window, which the transient-for check in pick compares
    // against.
    void SetUp() override {
        parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_show(GTK_WIDGET(parent_));
    }
    void TearDown() override { gtk_widget_destroy(GTK_WIDGET(parent_)); }
    GtkWindow* parent_ = nullptr;
};

TEST_F(GtkDialogs, FolderPickerAnswersTheChosenFolderCancelAndClose) {
    corvantis::testing::TempDir dir;
    const auto chosen = dir.path() / "Games";
    std::filesystem::create_directories(chosen);

    auto picked = pick(parent_, [&](GtkFileChooserDialog* d) {
        ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), chosen.c_str()));
        // The chooser loads the folder before it answers it as the choice.
        for (int i = 0; i < 4000; ++i) {
            GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
            if (file != nullptr) {
                g_object_unref(file);
                break;
            }
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_TRUE(picked.answer.has_value());
    // When the answer is some other alternative, its variant index is printed with the failure.
    ASSERT_TRUE(std::holds_alternative<folder_pick::Picked>(*picked.answer)) << picked.answer->index();
    EXPECT_EQ(std::get<folder_pick::Picked>(*picked.answer).folder, chosen);

    auto cancelled = pick(parent_, [](GtkFileChooserDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
    ASSERT_TRUE(cancelled.answer.has_value());
    EXPECT_TRUE(std::holds_alternative<folder_pick::Cancelled>(*cancelled.answer));

    // Closed by the window manager: the user's way of cancelling.
    auto closed = pick(parent_, [](GtkFileChooserDialog* d) {
        // Sends a delete event the way a window manager's close would; the event gets its own
        // reference to the window, which gdk_event_free releases.
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(d))));
        gtk_main_do_event(event);
        gdk_event_free(event);
    });
    ASSERT_TRUE(closed.answer.has_value());
    EXPECT_TRUE(std::holds_alternative<folder_pick::Cancelled>(*closed.answer));

    // Destroyed unanswered (its window went away): the reply is dropped, which the
    // caller counts as closed.
    auto destroyed = pick(parent_, [](GtkFileChooserDialog* d) { gtk_widget_destroy(GTK_WIDGET(d)); });
    // A destroyed dialog never answers, so the answer stays empty while reply_gone shows that the
    // callback was freed.
    EXPECT_FALSE(destroyed.answer.has_value());
    EXPECT_TRUE(destroyed.reply_gone);
}

TEST_F(GtkDialogs, MessageDialogShowsTheTextAndReportsDismissal) {
    GtkMessageDialogs dialogs([this] { return parent_; });
    bool done = false;
    dialogs.show_message({MessageLevel::error, "Could not open the folder", "Permission denied"}, [&] { done = true; });
    GtkMessageDialog* shown = nullptr;
    // Up to 2000 non-blocking iterations, looking for any message dialog among the toplevels.
    for (int i = 0; i < 2000 && shown == nullptr; ++i) {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            if (GTK_IS_MESSAGE_DIALOG(w->data)) shown = GTK_MESSAGE_DIALOG(w->data);
        }
        g_list_free(windows);
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_NE(shown, nullptr);
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    GtkMessageType type{};
    // g_object_get hands back copies of the string properties, which is why both are freed with
    // g_free below.
    g_object_get(shown, "text", &text, "secondary-text", &secondary, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "Could not open the folder");
    EXPECT_STREQ(secondary, "Permission denied");
    EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    g_free(text);
    g_free(secondary);
    // The completion callback must not run before the dialog gets a response.
    EXPECT_FALSE(done);
    gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
    for (int i = 0; i < 100 && !done; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace corvantis::platform
