#pragma once
// hid::DeviceApi on Linux: enumeration and strings through hidapi's hidraw backend, report
// I/O through the hidraw ioctls on our own close-on-exec descriptor, so errno is exact.
#include <memory>
#include <string>

#include "hid/device_api.h"

namespace hid {

// Which errno values of a hidraw call mean the connection is gone.
FailureKind classify_errno(int error_number);

// `dev_dir` is where the hidraw nodes appear (another folder only in tests of the change count).
std::unique_ptr<DeviceApi> make_hidraw_device_api(std::string dev_dir = "/dev");

}  // namespace hid
