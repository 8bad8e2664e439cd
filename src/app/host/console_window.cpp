/*
 * Keeps a copy of the main window's state under a mutex, so another thread can read it without
 * calling GTK. refresh reads the window, replaces the copy and then tells the listener; it runs at
 * construction, when the page host reports a change and after each posted task.
 */
#include "app/host/console_window.h"

#include "app/host/main_loop.h"
#include "app/host/page_host.h"

// After our own headers: Xlib's macros (Status, None, ...) would clash with their names.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace app {

bool window_system_is_x11() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

std::string x11_display_name() {
    GdkDisplay* display = gdk_display_get_default();
    const char* name = display ? gdk_display_get_name(display) : nullptr;
    return name ? name : "";
}

PageHostConsoleWindow::PageHostConsoleWindow(PageHost& host, TaskRunner run) : host_(host), run_(std::move(run)) {
    host_.set_window_changed_handler([this] { refresh(); });
    refresh();
}

void PageHostConsoleWindow::refresh() {
    controller_hotkey::MainWindowState s;
    if (GtkWindow* window = host_.window()) {
        s.exists = true;
        s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
        s.focused = gtk_window_is_active(window);
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
        if (native && GDK_IS_X11_WINDOW(native)) s.handle = gdk_x11_window_get_xid(native);
#endif
        // A GTK widget has no native window until it is realized, so the two causes of a missing
        // handle get different texts.
        if (!s.handle) s.handle_error = native ? "the window is not an X11 window" : "the window has no native window yet";
    }
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(s);
        // Copied under the lock but called after it is released: a listener that calls main_window
        // would otherwise lock the same non-recursive mutex twice.
        listener = listener_;
    }
    if (listener) listener();
}

void PageHostConsoleWindow::set_change_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

controller_hotkey::MainWindowState PageHostConsoleWindow::main_window() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::string> PageHostConsoleWindow::post(controller_hotkey::HotkeyWindowTask task) {
    // Dropping an unrun task (the event loop is gone) closes its reply channel.
    auto held = std::make_shared<controller_hotkey::HotkeyWindowTask>(std::move(task));
    post_to_main_loop([this, held] {
        run_(std::move(*held));
        refresh();
    });
    return std::nullopt;
}

}  // namespace app
