// The one-shot probes' pieces: discovery and reading once, without threads or windows.
#include "controller_hotkey/discovery.h"
#include "controller_hotkey/linux/sdl_gamepads.h"
#include "hid/linux/hidraw_device_api.h"

namespace controller_hotkey {
namespace {

// Holds the outcome of one enumeration, so the controllers found can be read afterwards from the
// same set.
class ProbeInputs final : public ControllerInputs {
public:
    ControllerSet set;
    std::vector<std::string> hid_interfaces() const override {
        std::vector<std::string> out;
        for (const auto& [path, input] : set.hid_inputs) out.push_back(path);
        return out;
    }
    std::vector<std::string> system_gamepads() const override {
        std::vector<std::string> out;
        for (const GamepadInput& pad : set.gamepads) out.push_back(pad.id);
        return out;
    }
    // No message becomes an empty string.
    std::string enumeration_error() const override { return set.message.value_or(""); }
};

// Makes the two device interfaces when first needed and keeps them, so repeated probes share them.
class SystemInputProbe final : public InputProbe {
public:
    nlohmann::json probe_gamescope() override { return {{"ok", false}, {"error", "Linux only"}}; }

    std::shared_ptr<void> init_runtime() override {
        gamepads_ = sdl_gamepads();
        // Null tells the caller that SDL did not start. gamepads_ is kept even so, and its list()
        // then reports the reason.
        if (!gamepads_->available()) return nullptr;
        return gamepads_;
    }

    std::unique_ptr<ControllerInputs> enumerate_controllers() override {
        // Enumerating works without init_runtime() having run before.
        if (!devices_) devices_ = hid::make_hidraw_device_api();
        if (!gamepads_) gamepads_ = sdl_gamepads();
        auto inputs = std::make_unique<ProbeInputs>();
        enumerate_controllers_into(inputs->set);
        return inputs;
    }

    std::vector<ControllerSnapshot> read_controller_snapshots(ControllerInputs& inputs) override {
        // The cast is unchecked: inputs must come from this class's enumerate_controllers().
        auto& probe_inputs = static_cast<ProbeInputs&>(inputs);
        // The namespace is spelled out because the method's own name hides the free function.
        return controller_hotkey::read_controller_snapshots(probe_inputs.set, sources());
    }

private:
    // Plain pointers into the members below; devices_ is null until enumerate_controllers() has
    // run.
    ControllerSources sources() { return {devices_.get(), gamepads_.get(), &common::system_clock()}; }
    void enumerate_controllers_into(ControllerSet& set) { controller_hotkey::enumerate_controllers(set, sources()); }

    std::shared_ptr<hid::DeviceApi> devices_;
    std::shared_ptr<GamepadApi> gamepads_;
};

}  // namespace

std::shared_ptr<InputProbe> make_input_probe() { return std::make_shared<SystemInputProbe>(); }

}  // namespace controller_hotkey
