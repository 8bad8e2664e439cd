#include "controller_hotkey/start_entry.h"

#include "common/runtime.h"
#include "common/state_registry.h"
#include "controller_hotkey/discovery.h"
#include "controller_hotkey/hotkey_loop.h"
#include "controller_hotkey/linux/sdl_gamepads.h"
#include "controller_hotkey/state.h"
#include "hid/device_api.h"

namespace controller_hotkey {

common::StartEntry start_entry(StartDeps deps) {
    const bool supported = static_cast<bool>(deps.desktop);
    auto register_hotkey = [supported](Config config, std::string status, common::StartContext& ctx) {
        Status initial;
        initial.config = std::move(config);
        initial.message = std::move(status);
        initial.supported = supported;
        ctx.state.put(std::make_shared<ControllerHotkey>(ctx.user_dir, std::move(initial)));
    };
    auto threads = [deps](common::Runtime& runtime, common::StateRegistry& state) {
        auto hotkey = state.get<ControllerHotkey>();
        if (!hotkey) return;
        auto channel = ScanChannel::make();
        auto gamepads = sdl_gamepads();
        ControllerSources sources{deps.devices.get(), gamepads.get(), &common::system_clock()};
        // Each thread keeps alive what it points into.
        runtime.spawn_tracked("controller-scan", [&runtime, channel, sources, gamepads, devices = deps.devices] {
            controller_scan_thread(runtime, channel, sources);
        });
        runtime.spawn_tracked("controller-key", [&runtime, deps, hotkey, channel, sources, gamepads] {
            std::unique_ptr<DesktopWindows> desktop = deps.desktop ? deps.desktop() : nullptr;
            LoopDeps loop;
            loop.runtime = &runtime;
            loop.hotkey = hotkey;
            loop.channel = channel;
            loop.sources = sources;
            loop.window = deps.window.get();
            loop.desktop = desktop.get();
            loop.events = deps.events;
            controller_hotkey_thread(std::move(loop));
        });
    };
    common::StartEntry entry = start_entry(&parse_hotkey_config, register_hotkey, threads);
    entry.commands = [events = deps.events](common::CommandTable& table, common::StateRegistry& state) {
        if (auto hotkey = state.get<ControllerHotkey>()) register_commands(table, hotkey, events);
    };
    return entry;
}

}  // namespace controller_hotkey
