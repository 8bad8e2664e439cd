/*
 * Answers questions about the desktop's windows over xcb. connect_x11_desktop finds the root
 * window of the chosen screen and gives it, with the connection, to an X11Desktop, which looks up
 * most of its atoms once. Questions are round trips to the server, mostly through property_values.
 * With a window manager, activation is a message to the root window that the manager may refuse,
 * so success shows only in a later foreground().
 */
#include "controller_hotkey/linux/x11_desktop_windows.h"

#include <cstdlib>
#include <array>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>

namespace controller_hotkey {
namespace {

// Xlib's XA_WINDOW, XA_CARDINAL and XA_ATOM.
constexpr xcb_atom_t kWindowType = 33;
constexpr xcb_atom_t kCardinalType = 6;
constexpr xcb_atom_t kAtomType = 4;

class X11Desktop final : public DesktopWindows {
public:
    X11Desktop(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
        // A lookup that fails leaves XCB_NONE, which property_values answers with none, as if the
        // property were missing.
        active_ = atom("_NET_ACTIVE_WINDOW");
        pid_ = atom("_NET_WM_PID");
        state_ = atom("_NET_WM_STATE");
        attention_ = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
        client_list_ = atom("_NET_CLIENT_LIST");
        window_type_ = atom("_NET_WM_WINDOW_TYPE");
        desktop_type_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    }
    ~X11Desktop() override { xcb_disconnect(c_); }

    std::optional<WindowHandle> foreground() override {
        // The errors of requests without a reply arrive as events; nothing else is selected.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
        // No value means the property is missing or of another type, and the input focus is asked
        // instead. A value that is empty or XCB_NONE is the manager's own answer that no window is
        // active, so it gets no fallback.
        auto value = property_values(root_, active_, kWindowType);
        if (!value) {
            // No window manager that tells: the window with the input focus.
            xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
            if (!focus) return std::nullopt;
            const xcb_window_t w = focus->focus;
            std::free(focus);
            // None and PointerRoot are special focus values, not window ids, and the root window
            // is no program's window.
            if (w == XCB_NONE || w == root_ || w == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
            return w;
        }
        if (value->empty() || (*value)[0] == XCB_NONE) return std::nullopt;
        return (*value)[0];
    }

    std::optional<std::uint32_t> window_process(WindowHandle window) override {
        const auto w = static_cast<xcb_window_t>(window);
        xcb_generic_error_t* error = nullptr;
        // Asked only to learn whether the window exists: a window that is gone gives an error and
        // no reply. The contents are not used.
        auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), &error);
        std::free(error);
        if (!attrs) return std::nullopt;
        std::free(attrs);
        auto pid = property_values(w, pid_, kCardinalType);
        // A window that closes between the two requests also ends up here and is reported with
        // process id 0.
        if (!pid || pid->empty()) return 0u;
        return (*pid)[0];
    }

    void activate(WindowHandle window) override {
        const auto w = static_cast<xcb_window_t>(window);
        if (!has_window_manager()) {
            // Nothing is minimised without a manager: raise and focus only.
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            // The focus falls back to the parent if the window stops being viewable. A refusal by
            // the server comes back as an event, which foreground() later discards.
            xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
            // xcb buffers requests; without a flush, these could wait until some later call sends
            // them.
            xcb_flush(c_);
            return;
        }
        // Source 2: a request on the user's behalf, which the manager's focus rules honour.
        send_root_message(w, active_, {2, XCB_CURRENT_TIME, 0, 0, 0});
    }

    void demand_attention(WindowHandle window) override {
        // The fields are the action, the first state, a second state (0 for none) and the source,
        // where 1 is an ordinary application.
        send_root_message(static_cast<xcb_window_t>(window), state_, {1 /* add */, attention_, 0, 1, 0});
    }

    std::optional<WindowHandle> shell_window() override {
        auto clients = property_values(root_, client_list_, kWindowType);
        if (!clients) return std::nullopt;
        for (std::uint32_t w : *clients) {
            auto types = property_values(w, window_type_, kAtomType);
            // A client may have closed since the list was read, or may set no type; either way the
            // search goes on.
            if (!types) continue;
            for (std::uint32_t t : *types)
                if (t == desktop_type_) return w;
        }
        return std::nullopt;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                            nullptr);
        // The lookup creates names the server does not know yet, so XCB_NONE means the request
        // itself failed.
        if (!reply) return XCB_NONE;
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }

    // The 32-bit values of a property; none when the window or the property is missing.
    std::optional<std::vector<std::uint32_t>> property_values(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
        if (property == XCB_NONE) return std::nullopt;
        xcb_generic_error_t* error = nullptr;
        // The length counts 32-bit units, so at most 1024 values are read and a longer list is cut
        // off there.
        auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 1024), &error);
        std::free(error);
        if (!reply) return std::nullopt;
        std::optional<std::vector<std::uint32_t>> out;
        // For a missing property or another type the server still replies, but with a different
        // type field. An existing property without items passes this test and gives an empty
        // vector, not none.
        if (reply->type == type && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            // The length is in bytes: 12 bytes make 3 values. They are copied out before the reply
            // is freed.
            out.emplace(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    bool has_window_manager() {
        // Asked anew on each call, so a manager that starts later is noticed.
        auto check = property_values(root_, atom("_NET_SUPPORTING_WM_CHECK"), kWindowType);
        return check && !check->empty() && (*check)[0] != XCB_NONE;
    }

    void send_root_message(xcb_window_t w, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = type;
        for (int i = 0; i < 5; ++i) event.data.data32[i] = data[i];
        // The event names the target window but is sent to the root with the mask a window manager
        // listens on, so the manager receives it.
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_atom_t active_, pid_, state_, attention_, client_list_, window_type_, desktop_type_;
};

}  // namespace

common::Expected<std::unique_ptr<DesktopWindows>> connect_x11_desktop(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
        // xcb_connect returns an object even when connecting failed, and that object has to be
        // released too.
        if (c) xcb_disconnect(c);
        return common::Unexpected(std::string("cannot open display"));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display name picks the screen: ":0.1" gives number 1 and one step here. A number past
    // the last screen runs rem down to 0 and fails below.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return common::Unexpected(std::string("cannot open display"));
    }
    // From here on the X11Desktop owns the connection and closes it.
    return std::unique_ptr<DesktopWindows>(std::make_unique<X11Desktop>(c, it.data->root));
}

}  // namespace controller_hotkey
