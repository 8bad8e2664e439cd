#include "app/services.h"

#ifdef TOVREN_HAVE_PROBE_MODES
#include "app/probes.h"
#endif

namespace app {

Services built_services() {
    Services s;
#ifdef TOVREN_HAVE_SIGNED_UPDATES
    s.signed_updates = [] { return signed_updates::make_offline(); };
#endif
#ifdef TOVREN_HAVE_CONSOLE_UPDATE
    s.update_helper = [] { return console_update::make_update_helper(); };
#endif
#ifdef TOVREN_HAVE_CONTROLLER_HOTKEY
    s.input_probe = [] { return controller_hotkey::make_input_probe(); };
#endif
#ifdef TOVREN_HAVE_PROBE_MODES
    // Defined by the probe module (src/app/probes.cpp): fills the probes it has.
    add_probe_modes(s.probes);
#endif
    return s;
}

}  // namespace app
