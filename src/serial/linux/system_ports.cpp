// The system's ports: listed with their USB ids by libserialport, opened through termios
// (libserialport cannot open a pty and its control-line reads fail there).
#include <libserialport.h>

#include "serial/linux/termios_port.h"

namespace serial {

namespace {

std::string library_error_text() {
    char* message = sp_last_error_message();
    std::string text = message ? message : "串口列表读取失败";
    sp_free_error_message(message);
    return text;
}

class SystemPorts final : public PortSystem {
public:
    common::Expected<std::vector<PortEntry>> list() override { return list_system_ports(); }
    common::Expected<std::unique_ptr<Port>> open(const std::string& name, std::uint32_t baud_rate) override {
        return open_termios_port(name, baud_rate);
    }
};

}  // namespace

common::Expected<std::vector<PortEntry>> list_system_ports() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return common::Unexpected("串口列表读取失败：" + library_error_text());
    std::vector<PortEntry> out;
    for (sp_port** p = ports; *p; ++p) {
        PortEntry entry;
        entry.name = sp_get_port_name(*p);
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                entry.vendor_id = static_cast<std::uint16_t>(vid);
                entry.product_id = static_cast<std::uint16_t>(pid);
            }
            if (const char* serial = sp_get_port_usb_serial(*p)) entry.serial_number = serial;
        }
        out.push_back(std::move(entry));
    }
    sp_free_port_list(ports);
    return out;
}

std::shared_ptr<PortSystem> make_system_ports() { return std::make_shared<SystemPorts>(); }

}  // namespace serial
