#pragma once
// Receiver identity: which interfaces are the receiver's, the report-1 and report-42 checks,
// the receiver address and the keys derived from it, and the identity record itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hid/device_api.h"

namespace hid {

inline constexpr std::uint16_t kVendorUsagePage = 0xFF00;
inline constexpr std::uint16_t kVendorPrimary = 0x054C;
inline constexpr std::uint16_t kVendorMaintenance = 0xCAFE;
inline constexpr std::uint16_t kProductMaintenance = 0x4041;
inline constexpr std::uint16_t kVendorAlternate = 0x057E;
inline constexpr char kDefaultProductName[] = "Tovren Receiver";

struct DeviceInfo {
    std::uint64_t id = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string product_name;
    std::optional<std::string> serial_number;
    std::string connection_key;
    bool display_switch_supported = false;

    bool is_maintenance() const {
        return vendor_id == kVendorMaintenance && product_id == kProductMaintenance;
    }
    bool operator==(const DeviceInfo&) const = default;
};

// The record in its fixed key order; `null` without a receiver.
nlohmann::ordered_json device_info_json(const DeviceInfo& info);
nlohmann::ordered_json device_info_json(const std::optional<DeviceInfo>& info);

bool is_receiver_interface(std::uint16_t vendor_id, std::uint16_t usage_page, std::uint16_t usage);
bool is_receiver_interface(const InterfaceInfo& info);

// 12 lower-case hex digits, or nothing when the text is no unicast address.
std::optional<std::string> normalize_address(std::string_view text);
// SHA-256 of "board:" + address; nothing without a valid address.
std::optional<std::string> board_key(const std::optional<std::string>& address);
// SHA-256 of the device path folded to ASCII lower case.
std::string connection_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);  // ASCII case-insensitive

// Report-1 interface probe. Gives displaySwitchSupported, or the error text.
struct ProbeResult {
    bool ok = false;
    bool display_switch_supported = false;
    std::string error;
};
ProbeResult check_identity_report(std::span<const std::uint8_t> reply);
inline constexpr char kProbeMismatchText[] = "配置接口协议标识不匹配";

// Report-42 address; nothing when the reply fails its checks.
std::optional<std::string> address_from_report(std::span<const std::uint8_t> reply);

// hid_inventory's answer: the receiver interfaces in enumeration order, or the error text.
struct Inventory {
    bool ok = false;
    nlohmann::ordered_json interfaces = nlohmann::ordered_json::array();
    std::string error;
};
Inventory hid_inventory(DeviceApi& api);

}  // namespace hid
