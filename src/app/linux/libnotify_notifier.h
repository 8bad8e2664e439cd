#pragma once
// The notifier over the freedesktop notification service (libnotify).
#include <memory>

#include "app/notifications.h"

namespace app {

// One per process: libnotify keeps its connection and application name globally.
std::shared_ptr<Notifier> make_libnotify_notifier();

}  // namespace app
