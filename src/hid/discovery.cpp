/*
 * Walks the enumerated interfaces once and returns the first receiver that passes the filter, the
 * exclusion list, the report-1 check and the address comparison, as an open device with its
 * identity filled in. A failing candidate is skipped, while a failed enumeration or a passed
 * deadline ends the attempt with nothing. The slot is shared with the backend, so it is touched
 * only under its mutex.
 */
#include "hid/discovery.h"

#include <algorithm>

#include "hid/report.h"

namespace hid {
namespace {

bool probe(Device& device, bool& display_switch) {
    Report buf{};
    buf[0] = report_id::kIdentity;
    auto n = device.get_feature_report(buf);
    // A short transfer counts as a failure, so the check never judges a partly filled buffer.
    if (!n || n.value() != kReportSize) return false;
    auto r = check_identity_report(buf);
    display_switch = r.display_switch_supported;
    return r.ok;
}

std::optional<std::string> read_address(Device& device) {
    Report buf{};
    buf[0] = report_id::kAddress;
    auto n = device.get_feature_report(buf);
    if (!n || n.value() != kReportSize) return std::nullopt;
    return address_from_report(buf);
}

}  // namespace

std::optional<Connected> run_connect_attempt(DeviceApi& api, common::Clock& clock,
                                             const std::vector<std::string>& excluded,
                                             common::SteadyTime deadline, PathSlot& slot) {
    auto list = api.enumerate();
    if (!list) return std::nullopt;
    // Tested before the exclusions: a receiver that is present but excluded leaves no_candidate
    // false.
    if (std::none_of(list.value().begin(), list.value().end(),
                     [](const InterfaceInfo& i) { return is_receiver_interface(i); })) {
        std::lock_guard lock(slot.mutex);
        slot.no_candidate = true;
        return std::nullopt;
    }
    for (const auto& candidate : list.value()) {
        if (!is_receiver_interface(candidate)) continue;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](const std::string& p) { return same_path(p, candidate.path); }))
            continue;
        {
            // Published before the open, and the lock is released first, so the slot stays
            // readable while a device call is stuck.
            std::lock_guard lock(slot.mutex);
            slot.path = candidate.path;
        }
        if (clock.now() >= deadline) return std::nullopt;
        auto opened = api.open(candidate.path);
        if (!opened) continue;
        std::unique_ptr<Device> device = std::move(opened.value());
        if (clock.now() >= deadline) return std::nullopt;
        bool display_switch = false;
        if (!probe(*device, display_switch)) continue;

        auto from_report = read_address(*device);
        auto usb_serial = device->serial_number();
        auto from_serial = usb_serial ? normalize_address(*usb_serial) : std::nullopt;
        // Only two valid addresses that differ rule a candidate out; one missing source is no
        // conflict.
        if (from_serial && from_report && *from_serial != *from_report) continue;

        Connected c;
        c.info.vendor_id = device->vendor_id();
        c.info.product_id = device->product_id();
        auto product = device->product_string();
        c.info.product_name = (product && !product->empty()) ? *product : kDefaultProductName;
        if (from_serial)
            c.info.serial_number = from_serial;
        else if (from_report)
            c.info.serial_number = from_report;
        else
            c.info.serial_number = usb_serial;
        c.info.connection_key = connection_key(candidate.path);
        c.info.display_switch_supported = display_switch;
        c.container_id = device->container_id();
        c.path = candidate.path;
        c.device = std::move(device);
        // A result finished too late is dropped, and its device is destroyed with it.
        if (clock.now() >= deadline) return std::nullopt;
        return c;
    }
    return std::nullopt;
}

}  // namespace hid
