// The session test over logind: this process's session must be active and not locked.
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
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;  // sd-bus opens its socket close-on-exec
    bool active = false, locked = true;
    const bool ok = session_flag(bus, "Active", active) && session_flag(bus, "LockedHint", locked);
    sd_bus_flush_close_unref(bus);
    return ok && active && !locked;
}

}  // namespace game_presets
