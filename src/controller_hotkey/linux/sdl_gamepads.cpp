/*
 * Reads game controllers through SDL2 by polling. One shared session starts SDL's controller
 * subsystem, lists devices by index and opens them. Each opened controller holds a reference to
 * that session, so the subsystem is shut down only after the last of them is closed. reading()
 * copies the state SDL already holds, so fresh values need an update() first. A single
 * process-wide mutex serialises the SDL calls of both classes.
 */
#include "controller_hotkey/linux/sdl_gamepads.h"

#include <mutex>

#include <SDL.h>

namespace controller_hotkey {
namespace {

// SDL's joystick state is global: every call goes through this lock.
std::mutex& sdl_mutex() {
    // Not recursive: code that holds this lock must not call another method here that takes it.
    static std::mutex m;
    return m;
}

class SdlGamepad final : public Gamepad {
public:
    // `session` keeps SDL initialised while the controller is open.
    SdlGamepad(SDL_GameController* controller, std::shared_ptr<const void> session)
        : controller_(controller), session_(std::move(session)) {}
    ~SdlGamepad() override {
        // The lock is local to this body and is released before the members are destroyed. That
        // order matters: dropping session_ may run the session's destructor, which takes the same
        // mutex.
        std::lock_guard lock(sdl_mutex());
        SDL_GameControllerClose(controller_);
    }

    std::optional<GamepadReading> reading() override {
        std::lock_guard lock(sdl_mutex());
        // An unplugged controller gives no reading at all, so the caller can tell it from one with
        // nothing pressed.
        if (!SDL_GameControllerGetAttached(controller_)) return std::nullopt;
        auto button = [this](SDL_GameControllerButton b) { return SDL_GameControllerGetButton(controller_, b) != 0; };
        auto axis = [this](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(controller_, a); };
        GamepadReading r;
        r.a = button(SDL_CONTROLLER_BUTTON_A);
        r.b = button(SDL_CONTROLLER_BUTTON_B);
        r.x = button(SDL_CONTROLLER_BUTTON_X);
        r.y = button(SDL_CONTROLLER_BUTTON_Y);
        r.back = button(SDL_CONTROLLER_BUTTON_BACK);
        r.start = button(SDL_CONTROLLER_BUTTON_START);
        r.left_stick = button(SDL_CONTROLLER_BUTTON_LEFTSTICK);
        r.right_stick = button(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
        r.left_shoulder = button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
        r.right_shoulder = button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
        r.dpad_up = button(SDL_CONTROLLER_BUTTON_DPAD_UP);
        r.dpad_down = button(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
        r.dpad_left = button(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
        r.dpad_right = button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
        // SDL reports sticks from -32768 to 32767, with y growing downwards, and triggers from 0
        // to 32767. Nothing is rescaled or flipped here.
        r.left_x = axis(SDL_CONTROLLER_AXIS_LEFTX);
        r.left_y = axis(SDL_CONTROLLER_AXIS_LEFTY);
        r.right_x = axis(SDL_CONTROLLER_AXIS_RIGHTX);
        r.right_y = axis(SDL_CONTROLLER_AXIS_RIGHTY);
        r.left_trigger = axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
        r.right_trigger = axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
        return r;
    }

private:
    SDL_GameController* controller_;
    std::shared_ptr<const void> session_;
};

class SdlGamepads final : public GamepadApi, public std::enable_shared_from_this<SdlGamepads> {
public:
    SdlGamepads() {
        std::lock_guard lock(sdl_mutex());
        // The hints come before SDL_InitSubSystem because SDL reads them while it starts up.
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        // No window of SDL's own ever has the focus; the readings are wanted all the same.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // The program's own exit signals stay its own.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
            // Kept as a copy, since later SDL calls may overwrite the text; list() hands it out.
            // The object stays usable, with ready_ false.
            error_ = SDL_GetError();
            return;
        }
        ready_ = true;
        // State is read by polling; nothing drains SDL's event queue.
        SDL_GameControllerEventState(SDL_IGNORE);
        SDL_JoystickEventState(SDL_IGNORE);
    }
    ~SdlGamepads() override {
        std::lock_guard lock(sdl_mutex());
        // SDL counts subsystem starts, so only a start that succeeded is undone.
        if (ready_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    // Needs no lock: ready_ is written only in the constructor.
    bool available() const override { return ready_; }

    common::Expected<std::vector<Listed>> list() override {
        std::lock_guard lock(sdl_mutex());
        if (!ready_) return common::Unexpected(error_);
        SDL_JoystickUpdate();  // takes in added and removed devices
        const int count = SDL_NumJoysticks();
        if (count < 0) return common::Unexpected(std::string(SDL_GetError()));
        std::vector<Listed> out;
        for (int i = 0; i < count; ++i) {
            Listed entry;
            // A device index, which shifts as devices come and go: when device 0 is unplugged,
            // device 1 may become 0. An entry is therefore good for open() only until the device
            // list next changes.
            entry.index = i;
            entry.vendor_id = SDL_JoystickGetDeviceVendor(i);
            entry.product_id = SDL_JoystickGetDeviceProduct(i);
            if (const char* path = SDL_JoystickPathForIndex(i)) entry.id = path;
            out.push_back(std::move(entry));
        }
        return out;
    }

    common::Expected<std::unique_ptr<Gamepad>> open(const Listed& entry) override {
        std::lock_guard lock(sdl_mutex());
        // The list holds every joystick SDL sees; only those with a button mapping can be opened
        // as game controllers.
        if (!SDL_IsGameController(entry.index)) return common::Unexpected(std::string("no game controller mapping"));
        SDL_GameController* controller = SDL_GameControllerOpen(entry.index);
        if (!controller) return common::Unexpected(std::string(SDL_GetError()));
        // shared_from_this() needs the session to be owned by a shared_ptr, which sdl_gamepads()
        // sees to.
        return std::unique_ptr<Gamepad>(std::make_unique<SdlGamepad>(controller, shared_from_this()));
    }

    void update() override {
        std::lock_guard lock(sdl_mutex());
        if (ready_) SDL_GameControllerUpdate();
    }

private:
    bool ready_ = false;
    std::string error_;
};

}  // namespace

std::shared_ptr<GamepadApi> sdl_gamepads() {
    static std::mutex once;
    // Weak, so the session ends with its last holder. The next call then makes a new one, which
    // also retries a start that failed.
    static std::weak_ptr<GamepadApi> current;
    std::lock_guard lock(once);
    auto api = current.lock();
    if (!api) {
        api = std::make_shared<SdlGamepads>();
        current = api;
    }
    return api;
}

}  // namespace controller_hotkey
