// One real run of the summon hotkey: a GTK main window with the embedded pages, the hotkey's start
// entry with its scan and loop threads, an SDL virtual pad of the receiver's gamepad mode, and a private Xvfb with a
// window manager that owns the focus.
#include <gtest/gtest.h>

#include <SDL.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "app/host/console_window.h"
#include "app/host/main_loop.h"
#include "app/host/page_host.h"
#include "app/hotkey_window.h"
#include "common/runtime.h"
#include "common/startup.h"
#include "common/state_registry.h"
#include "controller_hotkey/discovery.h"
#include "controller_hotkey/hotkey_loop.h"
#include "controller_hotkey/linux/sdl_gamepads.h"
#include "controller_hotkey/linux/x11_desktop_windows.h"
#include "controller_hotkey/start_entry.h"
#include "controller_hotkey/state.h"
#include "support/fake_controllers.h"
#include "support/private_x_server.h"
#include "support/temp_dir.h"

#include <gtk/gtk.h>

namespace {

using controller_hotkey::WindowHandle;

// A game's window: a plain top-level window of another process id.
class GameWindow {
public:
    explicit GameWindow(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        w_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const char* name = "_NET_WM_PID";
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        const std::uint32_t pid = 4242;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        std::free(atom);
        xcb_map_window(c_, w_);
        xcb_flush(c_);
    }
    ~GameWindow() { xcb_disconnect(c_); }
    WindowHandle handle() const { return w_; }

private:
    xcb_connection_t* c_;
    xcb_window_t w_;
};

// Runs the GTK main loop until `ready` holds (bounded).
template <class F>
bool pump_until(F ready) {
    for (int i = 0; i < 1500; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Lets the other threads run a while (many loop passes) with the main loop served.
void settle() {
    for (int i = 0; i < 30; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(HotkeyRun, HoldingShowsTheConsoleAndHoldingAgainGivesTheFrontBackToTheGame) {
    test_support::PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(x.start_window_manager());
    test_support::TempDir dir;
    // The web view keeps its caches and data in the test's own folder.
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        ::setenv(v, (dir / v).c_str(), 1);
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);  // no bus started on the test's behalf
    ASSERT_EQ(app::init_window_system(), std::nullopt);
    ASSERT_TRUE(app::window_system_is_x11());

    auto observed = controller_hotkey::connect_x11_desktop(x.display());  // the test's own view
    ASSERT_TRUE(observed);
    auto& desktop = *observed.value();
    GameWindow game(x.display());
    ASSERT_TRUE(pump_until([&] { return desktop.foreground() == game.handle(); })) << "no window manager focus";

    auto state = std::make_shared<common::StateRegistry>();
    auto runtime = std::make_shared<common::Runtime>();
    state->put(runtime);

    app::PageHost host([](std::string_view, common::Json, common::CallContext,
                          std::function<void(common::Reply)> reply) { reply(common::Reply::null()); },
                       [] { return common::Expected<app::PageGlobals>(app::PageGlobals{}); });
    app::HotkeyWindowOps ops;
    ops.is_current = [state](const controller_hotkey::HotkeyRequest& r) {
        return controller_hotkey::hotkey_request_is_current(r, *state, common::system_clock());
    };
    ops.events = &host;
    ops.main_window_exists = [&] { return host.main_window_exists(); };
    ops.hide_main_window = [&]() -> std::optional<std::string> {
        host.hide_main_window();
        return std::nullopt;
    };
    ops.open_main_window = [&] { return host.open_main_window(); };
    auto console = std::make_shared<app::PageHostConsoleWindow>(
        host, [&](controller_hotkey::HotkeyWindowTask task) { app::on_controller_hotkey_triggered(std::move(task), ops); });

    // The program's start entry, as the windowed run makes it: the settings file switches the
    // hotkey on.
    controller_hotkey::StartDeps deps{std::make_shared<test_support::FakeHidDevices>(), console, &host, {}};
    deps.desktop = [display = x.display()]() -> std::unique_ptr<controller_hotkey::DesktopWindows> {
        auto d = controller_hotkey::connect_x11_desktop(display);
        return d ? std::move(d.value()) : nullptr;
    };
    common::StartEntry entry = controller_hotkey::start_entry(std::move(deps));
    std::ostringstream err;
    common::StartContext ctx{*state, *runtime, &host, common::system_clock(), err, false, dir.path(), {}};
    const common::SettingsRead file{common::SettingsRead::Kind::Present,
                                    controller_hotkey::hotkey_config_file_text({true, {"lstick", "rstick"}, 300}), {}};
    ASSERT_EQ(entry.build(ctx, file), std::nullopt);
    auto hotkey = state->get<controller_hotkey::ControllerHotkey>();
    ASSERT_TRUE(hotkey && hotkey->snapshot().supported);

    auto gamepads = controller_hotkey::sdl_gamepads();
    ASSERT_TRUE(gamepads->available());
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = controller_hotkey::kGamepadVendorId;
    d.product_id = controller_hotkey::kGamepadProductId;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* pad = SDL_JoystickOpen(index);
    ASSERT_TRUE(pad);
    auto sticks = [pad](bool down) {
        SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_LEFTSTICK, down);
        SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_RIGHTSTICK, down);
    };

    // The program's two threads, as the start makes them; stopped however the test ends.
    struct StopThreads {
        common::Runtime& runtime;
        ~StopThreads() {
            runtime.begin_shutdown();
            runtime.await_tracked(common::system_clock(), common::Millis(5000));
        }
    } stop_threads{*runtime};
    entry.threads(ctx);
    EXPECT_EQ(runtime->tracked_count(), 2u);
    ASSERT_TRUE(pump_until([&] { return hotkey->snapshot().message == controller_hotkey::kReady; }))
        << hotkey->snapshot().message;

    sticks(true);
    ASSERT_TRUE(pump_until([&] {
        auto w = console->main_window();
        return w.exists && w.visible && w.handle && desktop.foreground() == w.handle;
    })) << hotkey->snapshot().message;
    sticks(false);
    ASSERT_TRUE(pump_until([&] { return hotkey->snapshot().message == controller_hotkey::kReady; }))
        << hotkey->snapshot().message;
    settle();  // the loop sees the release, which arms the next hold

    sticks(true);
    ASSERT_TRUE(pump_until([&] { return !console->main_window().visible && desktop.foreground() == game.handle(); }))
        << hotkey->snapshot().message;
    sticks(false);
    EXPECT_TRUE(host.main_window_exists());  // hidden, not closed

    runtime->begin_shutdown();
    EXPECT_TRUE(runtime->await_tracked(common::system_clock(), common::Millis(5000)).all_stopped);
    EXPECT_EQ(runtime->tracked_count(), 0u);
    SDL_JoystickClose(pad);
    SDL_JoystickDetachVirtual(index);
    host.destroy_main_window();
}

}  // namespace
