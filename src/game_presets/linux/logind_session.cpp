// The session test over logind: this process's session must be active and not locked.
#include <mutex>

#include <systemd/sd-bus.h>

#include "game_presets/process_list.h"

namespace game_presets {

namespace {

bool session_flag(sd_bus* bus, const char* property, bool& value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int v = 0;
    const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                              "org.freedesktop.login1.Session", property, &error, 'b', &v);
    sd_bus_error_free(&error);
    if (r < 0) return false;
    value = v != 0;
    return true;
}

}  // namespace

bool session_unlocked() {
    // One system-bus connection for the run: the watcher asks every round. A connection that has
    // closed is replaced on the next ask; an sd-bus object is used by one thread at a time.
    static std::mutex mutex;
    static sd_bus* bus = nullptr;
    std::lock_guard lock(mutex);
    if (bus && sd_bus_is_open(bus) <= 0) bus = sd_bus_flush_close_unref(bus);
    if (!bus && sd_bus_open_system(&bus) < 0) {  // sd-bus opens its socket close-on-exec
        bus = nullptr;
        return false;
    }
    bool active = false, locked = true;
    const bool ok = session_flag(bus, "Active", active) && session_flag(bus, "LockedHint", locked);
    return ok && active && !locked;
}

}  // namespace game_presets
