#pragma once
// One connect attempt: find the receiver's configuration interface, open it, prove it with
// report 1, read its address from report 42, and build its identity.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "hid/device_api.h"
#include "hid/identity.h"

namespace hid {

struct Connected {
    std::unique_ptr<Device> device;
    DeviceInfo info;  // `id` is given when the connection is installed
    std::optional<ContainerId> container_id;
    std::string path;
};

// The path the attempt is about to open, read by the backend when the attempt overruns.
struct PathSlot {
    std::mutex mutex;
    std::optional<std::string> path;
    // Set when the enumeration listed no interface that passes the receiver filter.
    bool no_candidate = false;
};

std::optional<Connected> run_connect_attempt(DeviceApi& api, common::Clock& clock,
                                             const std::vector<std::string>& excluded,
                                             common::SteadyTime deadline, PathSlot& slot);

}  // namespace hid
