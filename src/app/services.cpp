#include "app/services.h"

#include "app/probes.h"

namespace app {

// The update transactions are not built into this program yet: their factory stays empty and
// their modes say so.
Services built_services() {
    Services s;
    s.signed_updates = &signed_updates::make_offline;
    s.signed_package_probe = &signed_updates::make_offline;
    s.update_helper = [] { return console_update::make_update_helper(); };
    s.input_probe = &controller_hotkey::make_input_probe;
    add_probe_modes(s.probes);
    return s;
}

}  // namespace app
