// SDL's virtual game controllers through the real discovery, reading and hotkey loop.
#include <gtest/gtest.h>

#include <SDL.h>

#include "common/runtime.h"
#include "controller_hotkey/hotkey_loop.h"
#include "controller_hotkey/linux/sdl_gamepads.h"
#include "support/fake_clock.h"
#include "support/fake_controllers.h"
#include "support/temp_dir.h"

namespace {

using controller_hotkey::Config;
using controller_hotkey::ControllerHotkey;
using controller_hotkey::Status;

// A virtual pad of the standard layout; SDL maps its button i to controller button i.
class VirtualPad {
public:
    // The descriptor form is the one that can carry a vendor and product id; the plain attach call
    // has no place for them, so such a pad reports 0000:0000. A failed attach leaves index_
    // negative, the joystick is then never opened, and ok() answers false.
    VirtualPad(std::uint16_t vid, std::uint16_t pid, bool with_ids = true) {
        if (with_ids) {
            SDL_VirtualJoystickDesc d{};
            d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
            d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
            d.naxes = SDL_CONTROLLER_AXIS_MAX;
            d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
            d.vendor_id = vid;
            d.product_id = pid;
            d.name = "virtual pad";
            index_ = SDL_JoystickAttachVirtualEx(&d);
        } else {
            index_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                               SDL_CONTROLLER_BUTTON_MAX, 0);
        }
        if (index_ >= 0) {
            // Device indexes shift when another pad is attached or detached, while the instance id
            // stays with this pad. Keeping the id lets detach() find the right device later.
            instance_ = SDL_JoystickGetDeviceInstanceID(index_);
            joystick_ = SDL_JoystickOpen(index_);
        }
    }
    ~VirtualPad() {
        // The handle is closed before the device behind it is taken away. A test may have called
        // detach() already; the search then finds no device with this id and does nothing.
        if (joystick_) SDL_JoystickClose(joystick_);
        detach();
    }
    bool ok() const { return joystick_ != nullptr; }
    // SDL applies a virtual button or axis value at its next joystick update, so a press becomes
    // visible to the reading that follows, not at once.
    void press(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }
    void axis(SDL_GameControllerAxis a, Sint16 v) { SDL_JoystickSetVirtualAxis(joystick_, a, v); }
    void sticks(bool down) {
        press(SDL_CONTROLLER_BUTTON_LEFTSTICK, down);
        press(SDL_CONTROLLER_BUTTON_RIGHTSTICK, down);
    }
    void detach() {
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance_) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }

private:
    int index_ = -1;
    SDL_JoystickID instance_ = -1;
    SDL_Joystick* joystick_ = nullptr;
};

struct SdlTest : testing::Test {
    std::shared_ptr<controller_hotkey::GamepadApi> api = controller_hotkey::sdl_gamepads();
    test_support::FakeClock clock;
    // Holds plain pointers into the two members above, so api and clock must stay declared before
    // it.
    controller_hotkey::ControllerSources sources{nullptr, api.get(), &clock};
    void SetUp() override { ASSERT_TRUE(api->available()); }
};

TEST_F(SdlTest, OnlyTheReceiversGamepadIsTakenAndItsReadingsDecode) {
    VirtualPad receiver(0xCAFE, 0x4037);
    VirtualPad other(0x045E, 0x028E);
    VirtualPad unnamed(0, 0, false);  // 0000:0000: dropped by the selection
    // All three pads must be attached, or finding a single gamepad below would not show that the
    // other two were passed over.
    ASSERT_TRUE(receiver.ok() && other.ok() && unnamed.ok());

    controller_hotkey::ControllerSet set;
    controller_hotkey::enumerate_controllers(set, sources);
    EXPECT_EQ(set.message, std::nullopt);
    ASSERT_EQ(set.gamepads.size(), 1u);
    EXPECT_EQ(set.gamepads[0].id, "Xbox:");  // a virtual device has no path

    receiver.press(SDL_CONTROLLER_BUTTON_A, true);
    receiver.press(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    receiver.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    receiver.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    // The clock never moves in this test, which is why the sample age must come out as exactly 0.
    auto snapshots = controller_hotkey::read_controller_snapshots(set, sources);
    ASSERT_EQ(snapshots.size(), 1u);
    const auto& s = snapshots[0];
    std::vector<int> pressed;
    for (std::size_t i = 0; i < s.buttons.size(); ++i)
        if (s.buttons[i]) pressed.push_back(static_cast<int>(i));
    // These are indexes of the standard gamepad layout, not SDL's numbers: A is 0 in both, the
    // d-pad's left is 13 in SDL but 14 here, and 7 comes from the right trigger's axis at full
    // travel, though no button was pressed for it.
    EXPECT_EQ(pressed, (std::vector<int>{0, 7, 14}));
    // The stick's range is lopsided: -32768 divided by 32767 would be about -1.00003 and fail
    // here, so the lowest value has to land on -1 itself.
    EXPECT_DOUBLE_EQ(s.axes[1], -1.0);  // up
    EXPECT_EQ(s.sample_age_ms, 0u);

    // A detached pad gives no reading, and the next scan no longer lists it.
    receiver.detach();
    // The set still lists the pad at this point, so reading has to cope with a listed device that
    // has gone. Scanning again into the same set must also drop the old entry.
    EXPECT_TRUE(controller_hotkey::read_controller_snapshots(set, sources).empty());
    controller_hotkey::enumerate_controllers(set, sources);
    EXPECT_TRUE(set.gamepads.empty());
}

struct SdlLoopTest : SdlTest {
    test_support::TempDir dir;
    common::Runtime runtime;
    test_support::FakeDesktop desktop;
    test_support::FakeConsoleWindow window;
    test_support::RecordingEvents events;
    std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
    // Both sticks held for 800 ms are the hotkey in this fixture. The path comes from dir, which
    // therefore has to be declared earlier.
    std::shared_ptr<ControllerHotkey> hotkey = std::make_shared<ControllerHotkey>(
        dir.path(), Status{Config{true, {"lstick", "rstick"}, 800}, "", 0, true, false});
    std::shared_ptr<controller_hotkey::ScanChannel> channel = controller_hotkey::ScanChannel::make();
    // Declared last so that it is destroyed first, while the runtime, window, desktop and events
    // it points to still exist.
    std::unique_ptr<controller_hotkey::HotkeyLoop> loop;

    void SetUp() override {
        SdlTest::SetUp();
        desktop.windows = {{1, 11}, {2, 22}};
        // Window 1 starts in front; handle 2, also named in the console window's state, is the one
        // expected in front after the toggle.
        desktop.front = 1;
        window.state = {true, false, false, 2, ""};
        controller_hotkey::LoopDeps d;
        d.runtime = &runtime;
        d.hotkey = hotkey;
        d.channel = channel;
        d.sources = sources;
        d.window = &window;
        d.desktop = &desktop;
        d.events = &events;
        d.clock = &clock;
        // Reads the member at each call, so the steps made by run_for reach the loop.
        d.wall_clock = [this] { return wall; };
        d.log = [](bool, const nlohmann::json&) {};
        loop = std::make_unique<controller_hotkey::HotkeyLoop>(std::move(d));
    }
    // Scans on the test's own thread and hands the result over through the channel. The loop sees
    // the pads only in a later pass, so a scan must be followed by run_for.
    void scan() {
        controller_hotkey::ScanResult r{clock.now(), {}};
        controller_hotkey::enumerate_controllers(r.set, sources);
        channel->offer(std::move(r));
    }
    void run_for(long long ms) {
        // Moves both clocks together, then makes one pass for each 4 ms: 20 ms gives 5 passes and
        // 700 ms gives 175. No real time is spent waiting.
        for (long long t = 0; t < ms; t += 4) {
            clock.advance(common::Millis(4));
            wall += std::chrono::milliseconds(4);
            loop->pass();
        }
    }
};

TEST_F(SdlLoopTest, HoldingForItsTimeTogglesOnceAndReleasingEarlyDoesNot) {
    VirtualPad pad(0xCAFE, 0x4037);
    ASSERT_TRUE(pad.ok());
    scan();
    run_for(20);
    ASSERT_EQ(loop->current_set().gamepads.size(), 1u);
    EXPECT_EQ(hotkey->snapshot().message, controller_hotkey::kReady);

    pad.sticks(true);
    // 700 ms stays below the 800 ms hold time, so neither a show nor a hide may follow.
    run_for(700);
    pad.sticks(false);  // released early
    run_for(20);
    EXPECT_EQ(window.shows + window.hides, 0);

    pad.sticks(true);
    // Twice the hold time: a loop that fired again after another 800 ms would hide the window too,
    // and the counts of one show and no hide would fail.
    run_for(1600);
    EXPECT_EQ(window.shows, 1);
    EXPECT_EQ(window.hides, 0);
    EXPECT_EQ(desktop.front, std::optional<controller_hotkey::WindowHandle>(2));
    // The console is in front now: the pad's readings reach the pages.
    auto inputs = events.named(controller_hotkey::kInputEvent);
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back().payload[0]["id"], "Xbox:");
    // Index 10 is the left stick's press in the standard layout; the sticks are still held when
    // the last reading goes out.
    EXPECT_EQ(inputs.back().payload[0]["buttons"][10], true);
}

}  // namespace
