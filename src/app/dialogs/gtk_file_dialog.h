#pragma once
// The GTK implementation of the file dialogs: each call posts a native chooser to the event-loop
// thread and waits for the user's answer on the calling (blocking-task) thread.
#include <functional>
#include <memory>

#include "common/file_dialog.h"

namespace app {

// `parent` answers the window the dialog belongs to (a GtkWindow*, or null); it runs on the
// event-loop thread.
std::shared_ptr<common::FileDialog> make_gtk_file_dialog(std::function<void*()> parent = {});

}  // namespace app
