/*
 * Shows GTK file choosers for callers on other threads and blocks each caller until the user has
 * answered. A request travels as one heap-allocated Pending: run() queues show() on the default
 * main loop, the response handlers pass the request on or end it, and finish() wakes the caller. A
 * save may detour through a replace question, and declining that leads back to the chooser.
 */
#include "app/dialogs/gtk_file_dialog.h"

#include "app/dialogs/save_target.h"

#include <gtk/gtk.h>

#include <future>
#include <string>
#include <utility>

namespace app {
namespace {

constexpr const char* kNotOnLoopThread = "不能在界面线程等待文件选择窗口";

// Owned by whichever step comes next on the loop thread. Each path has to reach finish() exactly
// once: without it the caller waits forever, and after it the object is gone. `parent` is called
// on the loop thread only.
struct Pending {
    common::FileDialogOptions options;
    GtkFileChooserAction action;
    std::function<void*()> parent;
    std::promise<common::FileDialogAnswer> answer;
    std::string folder;  // set when the chooser is shown again after a declined replace
};

gboolean show(gpointer data);

void finish(Pending* pending, common::FileDialogAnswer answer) {
    // The future shares the promise's state, so the answer survives the delete that follows.
    pending->answer.set_value(std::move(answer));
    delete pending;
}

void on_replace_answer(GtkDialog* ask, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    gtk_widget_destroy(GTK_WIDGET(ask));
    // Any other response, closing the question included, counts as declined.
    if (response == GTK_RESPONSE_ACCEPT) {
        finish(pending, common::FileDialogAnswer::chosen(pending->folder + "/" + pending->options.default_name));
        return;
    }
    // Declined: back to the chooser, in that folder with that name, as the chooser's own question does.
    g_idle_add_full(G_PRIORITY_DEFAULT, show, pending, nullptr);
}

// The chooser asked about the name as typed; the name with its extension added is asked about here.
void ask_replace(Pending* pending, const std::string& path) {
    // "/data/x.json" becomes "/data" and "x.json". Accepting joins them again with "/"; declining
    // uses them to fill the reopened chooser. For "/x.json" the folder is empty, and the join
    // still gives "/x.json".
    const auto slash = path.find_last_of('/');
    pending->folder = path.substr(0, slash);
    pending->options.default_name = path.substr(slash + 1);
    GtkWindow* parent = pending->parent ? static_cast<GtkWindow*>(pending->parent()) : nullptr;
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* ask = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "“%s”已存在。要替换它吗？", pending->options.default_name.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(ask), "取消", GTK_RESPONSE_CANCEL, "替换", GTK_RESPONSE_ACCEPT, nullptr);
    // Pressing Enter at once therefore cancels and does not replace the file.
    gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_CANCEL);
    g_signal_connect(ask, "response", G_CALLBACK(on_replace_answer), pending);
    gtk_widget_show(ask);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // Stands for every response but accept, so closing the chooser is a cancel and not a failure.
    common::FileDialogAnswer answer = common::FileDialogAnswer::cancelled();
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            std::string path = file;
            g_free(file);
            if (pending->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                const auto exists = [](const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_EXISTS) != 0; };
                const SaveTarget target = save_target(path, pending->options.default_extension, exists);
                if (target.ask_replace) {
                    // This path returns before the unref at the end, so the chooser is released
                    // here. `pending` lives on and now belongs to the replace question.
                    g_object_unref(dialog);
                    ask_replace(pending, target.path);
                    return;
                }
                path = target.path;
            }
            answer = common::FileDialogAnswer::chosen(std::move(path));
        } else {
            // A location outside the local file system (a network place): nothing to write to.
            answer = common::FileDialogAnswer::failed(std::string(common::kSaveDialogFailed) + "不是本地文件");
        }
    }
    // Frees `pending`, so only `dialog` may be used after this.
    finish(pending, std::move(answer));
    g_object_unref(dialog);
}

// Runs on the event-loop thread.
gboolean show(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    const auto& o = pending->options;
    GtkWindow* parent = pending->parent ? static_cast<GtkWindow*>(pending->parent()) : nullptr;
    const bool save = pending->action == GTK_FILE_CHOOSER_ACTION_SAVE;
    // A native chooser is not a widget and no parent container owns it; the reference obtained
    // here is kept until on_response drops it.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title.c_str(), parent, pending->action, save ? "保存" : "打开", "取消");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!pending->folder.empty()) gtk_file_chooser_set_current_folder(chooser, pending->folder.c_str());
        if (!o.default_name.empty()) gtk_file_chooser_set_current_name(chooser, o.default_name.c_str());
    }
    for (const common::FileFilter& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.label.c_str());
        gtk_file_filter_add_pattern(filter, f.pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    // Returns without waiting; the answer arrives later through on_response.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    // Makes the idle callback run once. If it stayed installed, it would open further choosers on
    // a `pending` that may already be freed.
    return G_SOURCE_REMOVE;
}

class GtkFileDialog final : public common::FileDialog {
public:
    explicit GtkFileDialog(std::function<void*()> parent) : parent_(std::move(parent)) {}

    common::FileDialogAnswer save_file(const common::FileDialogOptions& options) override {
        return run(options, GTK_FILE_CHOOSER_ACTION_SAVE);
    }
    common::FileDialogAnswer open_file(const common::FileDialogOptions& options) override {
        return run(options, GTK_FILE_CHOOSER_ACTION_OPEN);
    }

private:
    common::FileDialogAnswer run(const common::FileDialogOptions& options, GtkFileChooserAction action) {
        // Waiting here on the loop's own thread would stop the loop that has to show the dialog.
        if (g_main_context_is_owner(g_main_context_default())) {
            return common::FileDialogAnswer::failed(std::string(common::kSaveDialogFailed) + kNotOnLoopThread);
        }
        auto* pending = new Pending{options, action, parent_, {}, {}};
        // The future must be taken before the request is queued: from then on the loop thread may
        // answer and delete `pending` at any moment.
        auto answer = pending->answer.get_future();
        g_idle_add_full(G_PRIORITY_DEFAULT, show, pending, nullptr);
        // Waits without a time limit, so the default main loop has to be running for this to
        // return.
        return answer.get();
    }

    std::function<void*()> parent_;
};

}  // namespace

// `parent` may be empty or return null, which leaves the dialogs without a parent. Any other
// result must point to a GtkWindow, because it is cast from void* unchecked.
std::shared_ptr<common::FileDialog> make_gtk_file_dialog(std::function<void*()> parent) {
    return std::make_shared<GtkFileDialog>(std::move(parent));
}

}  // namespace app
