// The X11 window seam against a private Xvfb with a window manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>

#include "common/clock.h"
#include "controller_hotkey/linux/x11_desktop_windows.h"
#include "support/private_x_server.h"

namespace {

using controller_hotkey::WindowHandle;

// A client of the display: makes plain top-level windows with a process id.
class Client {
public:
    explicit Client(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        // Takes the first screen of the display; its root window is the parent of the windows made
        // here and the place where the window manager announces itself.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~Client() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    // The process id is just a number written to a property, so no such process has to exist.
    // Properties are set before the window is mapped, so the manager finds them when it first
    // handles the window.
    WindowHandle window(std::uint32_t pid, bool desktop_type = false) {
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        if (desktop_type) {
            const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        }
        xcb_map_window(c_, w);
        // xcb buffers requests; without the flush the window might not appear while the test
        // polls.
        xcb_flush(c_);
        return w;
    }
    void destroy(WindowHandle w) {
        xcb_destroy_window(c_, static_cast<xcb_window_t>(w));
        xcb_flush(c_);
    }
    // A window manager has announced itself on the root window.
    bool managed() {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, screen_->root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        // One 32-bit window id is 4 bytes. If the property is absent the length is 0, and a failed
        // request gives a null reply; both count as not managed yet.
        const bool found = reply && xcb_get_property_value_length(reply) == 4;
        std::free(reply);
        return found;
    }
    // From now on, requests sent to the root window reach this client too.
    void watch_root() {
        // State requests are sent to the root window with the substructure masks, so selecting one
        // of them gets this client a copy. Only one client may hold the redirect mask, and that is
        // the window manager, hence the notify mask.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
        // Waits until the server has handled the new mask; otherwise a request made right
        // afterwards over another connection could be missed.
        xcb_aux_sync();
    }
    // Whether a request to add `state` to `w` arrived since watch_root.
    bool state_requested(WindowHandle w, const char* state) {
        const xcb_atom_t type = atom("_NET_WM_STATE"), wanted = atom(state);
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            // The high bit marks an event sent by another client, which is the case for these
            // messages, so it is masked off before the type is compared.
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                // In a _NET_WM_STATE message the first data word is the action, where 1 means add,
                // and the second is the state to be changed.
                if (m->window == w && m->type == type && m->data.data32[0] == 1 && m->data.data32[1] == wanted)
                    seen_ = true;
            }
            std::free(e);
        }
        // Polling removes events from the queue, so a match is remembered in seen_ and later calls
        // still report it.
        return seen_;
    }

private:
    // The 0 asks the server to create the name if it does not exist yet, so XCB_NONE comes back
    // only when the request fails.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }
    // Any request with a reply would do: once the reply arrives, the server has processed
    // everything sent before it on this connection.
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    bool seen_ = false;
};

// Waits (polling, bounded) until `ready` holds.
template <class F>
bool eventually(F ready) {
    // 250 tries 20 ms apart give about five seconds, and one last check follows the final sleep.
    for (int i = 0; i < 250; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

TEST(X11Desktop, ForegroundActivationProcessesAndAttentionWithAWindowManager) {
    test_support::PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // Connects before a window manager runs, so the same connection also has to notice the one
    // started later.
    auto connected = controller_hotkey::connect_x11_desktop(x.display());
    ASSERT_TRUE(connected) << connected.error();
    auto& desktop = *connected.value();
    EXPECT_EQ(desktop.shell_window(), std::nullopt);  // no window manager, no client list
    ASSERT_TRUE(x.start_window_manager());

    Client client(x.display());
    ASSERT_TRUE(client.ok());
    // Windows are made only once the manager has announced itself, since the steps below rely on
    // it to give them focus.
    ASSERT_TRUE(eventually([&] { return client.managed(); })) << "the window manager did not start";
    client.watch_root();
    const WindowHandle game = client.window(4242);
    // Mapping and focusing happen in other processes, so the test polls. Waiting for the game
    // before making the console fixes the order: the console ends up in front.
    ASSERT_TRUE(eventually([&] { return desktop.foreground() == game; })) << "the manager never focused the window";
    const WindowHandle console = client.window(1717);
    ASSERT_TRUE(eventually([&] { return desktop.foreground() == console; }));

    EXPECT_EQ(desktop.window_process(game), std::optional<std::uint32_t>(4242));
    EXPECT_EQ(desktop.window_process(console), std::optional<std::uint32_t>(1717));

    // Giving the front back to the game through the manager.
    EXPECT_EQ(controller_hotkey::restore_foreground_window(desktop, common::system_clock(), game), std::nullopt);
    // Checked once without polling, so a restore that reports no error must already have brought
    // the game to the front.
    EXPECT_EQ(desktop.foreground(), game);

    // The console is in the background by now. The request is confirmed by the message seen at the
    // root window, independent of how the manager chooses to display it.
    desktop.demand_attention(console);
    EXPECT_TRUE(eventually([&] { return client.state_requested(console, "_NET_WM_STATE_DEMANDS_ATTENTION"); }));

    client.destroy(game);
    // The destroy request travels over the client's connection and the query over the desktop's,
    // so their order is not fixed and the answer may take a moment to become empty.
    EXPECT_TRUE(eventually([&] { return !desktop.window_process(game).has_value(); }));
    EXPECT_EQ(desktop.shell_window(), std::nullopt);  // this desktop has no window of its own
}

TEST(X11Desktop, ADisplayThatIsNotThereIsRefused) {
    // No server is expected at this display number, so connecting must return an error value with
    // this exact text.
    auto connected = controller_hotkey::connect_x11_desktop(":4093");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "cannot open display");
}

}  // namespace
