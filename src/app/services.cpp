#include "app/services.h"

#include "app/probes.h"

namespace app {

// The signed update service, the update transactions and controller input are not built into
// this program yet: their factories stay empty and their modes say so.
Services built_services() {
    Services s;
    add_probe_modes(s.probes);
    return s;
}

}  // namespace app
