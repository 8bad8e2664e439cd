/*
 * Decides which interfaces belong to a receiver and turns its replies into identity values. The
 * interface filter needs only enumeration data, while the report-1 and report-42 checks work on a
 * full reply that the caller has already read. Addresses pass through normalize_address, so the
 * board key hashed from one does not depend on letter case or separators. Nothing here keeps state
 * between calls.
 */
#include "hid/identity.h"

#include "common/hex.h"
#include "hid/report.h"

namespace hid {
namespace {

constexpr std::uint16_t kUsagePrimary = 1;
constexpr std::uint16_t kUsageAlternate = 2;

// Report 1, in report bytes.
constexpr std::size_t kMagicAt = 1;
constexpr std::size_t kProtocolAt = 5;
constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::size_t kLengthAt = 6;
constexpr std::size_t kConfigMarkAt = 7;
constexpr std::size_t kCapabilitiesAt = 8;
constexpr std::size_t kExtensionsAt = 48;
constexpr std::uint8_t kDisplaySwitchBit = 0x04;

// Report 42, in report bytes.
constexpr std::size_t kAddressFormatAt = 1;
constexpr std::size_t kAddressZeroAt = 55;
constexpr std::size_t kAddressMarkAt = 56;
constexpr std::uint8_t kAddressMark = 0x4D;
constexpr std::size_t kAddressCheckFrom = 57;
constexpr std::uint8_t kAddressCheck = 0xA5;
constexpr std::size_t kAddressAt = 58;

// Folds A to Z only, whatever the locale; other bytes, UTF-8 sequences included, pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Upper-case digits are refused, so the text must be folded first.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

nlohmann::ordered_json device_info_json(const DeviceInfo& info) {
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["vendorId"] = info.vendor_id;
    j["productId"] = info.product_id;
    j["productName"] = info.product_name;
    j["serialNumber"] = info.serial_number ? nlohmann::ordered_json(*info.serial_number) : nullptr;
    j["connectionKey"] = info.connection_key;
    j["displaySwitchSupported"] = info.display_switch_supported;
    return j;
}

nlohmann::ordered_json device_info_json(const std::optional<DeviceInfo>& info) {
    return info ? device_info_json(*info) : nlohmann::ordered_json(nullptr);
}

// The vendor decides which usage counts: 1 for the primary and maintenance vendors, 2 for the
// alternate one. The product id plays no part.
bool is_receiver_interface(std::uint16_t vendor_id, std::uint16_t usage_page, std::uint16_t usage) {
    if (usage_page != kVendorUsagePage) return false;
    if (vendor_id == kVendorPrimary || vendor_id == kVendorMaintenance) return usage == kUsagePrimary;
    if (vendor_id == kVendorAlternate) return usage == kUsageAlternate;
    return false;
}

bool is_receiver_interface(const InterfaceInfo& info) {
    return is_receiver_interface(info.vendor_id, info.usage_page, info.usage);
}

std::optional<std::string> normalize_address(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Separators are dropped wherever they stand, so 17 characters with five colons come down
        // to the 12 required below.
        if (c == ':' || c == '-') continue;
        out.push_back(ascii_lower(c));
    }
    if (out.size() != 12) return std::nullopt;
    for (char c : out)
        if (!is_hex_digit(c)) return std::nullopt;
    // All zeros has an even first octet, so the multicast test below would let it through.
    if (out == "000000000000" || out == "ffffffffffff") return std::nullopt;
    // Both characters are known hex digits here, so stoi cannot throw. "02" gives 2 and passes;
    // "03" has its low bit set and is refused.
    int first_octet = std::stoi(out.substr(0, 2), nullptr, 16);
    if (first_octet & 1) return std::nullopt;  // multicast
    return out;
}

std::optional<std::string> board_key(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    auto normalized = normalize_address(*address);
    if (!normalized) return std::nullopt;
    return common::sha256_hex("board:" + *normalized);
}

// The key follows the path, not the board: a receiver that turns up under another path gets
// another key. The folding matches same_path, so paths equal there share a key.
std::string connection_key(std::string_view path) {
    std::string folded(path);
    for (auto& c : folded) c = ascii_lower(c);
    return common::sha256_hex(folded);
}

bool same_path(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

ProbeResult check_identity_report(std::span<const std::uint8_t> reply) {
    ProbeResult r;
    auto mismatch = [&] {
        r.error = kProbeMismatchText;
        return r;
    };
    // The size is tested first, which keeps the fixed offsets read below inside the reply.
    if (reply.size() != kReportSize || reply[0] != report_id::kIdentity) return mismatch();
    if (reply[kProtocolAt] != kProtocolVersion || reply[kLengthAt] != kPayloadSize) return mismatch();
    std::string_view magic(reinterpret_cast<const char*>(reply.data() + kMagicAt), 4);
    // This magic is accepted without the mark and capability tests, and display switching stays
    // reported as unsupported.
    if (magic == "QKUP") {
        r.ok = true;
        return r;
    }
    if (magic == "QKCF" && reply[kConfigMarkAt] == 1 && (reply[kCapabilitiesAt] & 0x01)) {
        r.ok = true;
        // The bit is optional and does not affect acceptance: 0x05 in this byte reports support,
        // 0x03 does not.
        r.display_switch_supported = (reply[kExtensionsAt] & kDisplaySwitchBit) != 0;
        return r;
    }
    return mismatch();
}

std::optional<std::string> address_from_report(std::span<const std::uint8_t> reply) {
    if (reply.size() != kReportSize || reply[0] != report_id::kAddress) return std::nullopt;
    if (reply[kAddressFormatAt] != 1 || reply[kAddressZeroAt] != 0 || reply[kAddressMarkAt] != kAddressMark)
        return std::nullopt;
    std::uint8_t x = 0;
    // The XOR runs from byte 57 to the end and must give 0xA5. If the bytes from 58 on XOR to
    // 0x0F, byte 57 has to be 0xAA.
    for (std::size_t i = kAddressCheckFrom; i < kReportSize; ++i) x ^= reply[i];
    if (x != kAddressCheck) return std::nullopt;
    // A reply with a good checksum can still yield nothing, since a zero or multicast address is
    // refused here.
    return normalize_address(common::encode_hex(reply.subspan(kAddressAt, 6)));
}

Inventory hid_inventory(DeviceApi& api) {
    Inventory inv;
    auto list = api.enumerate();
    if (!list) {
        inv.error = list.error().text;
        return inv;
    }
    for (const auto& i : list.value()) {
        // Filtered by enumeration data alone; no interface is opened or probed, so a listed one
        // may still fail to connect.
        if (!is_receiver_interface(i)) continue;
        nlohmann::ordered_json j;
        j["vendorId"] = i.vendor_id;
        j["productId"] = i.product_id;
        j["serialNumber"] = i.serial_number ? nlohmann::ordered_json(*i.serial_number) : nullptr;
        j["connectionKey"] = connection_key(i.path);
        inv.interfaces.push_back(std::move(j));
    }
    inv.ok = true;
    return inv;
}

}  // namespace hid
