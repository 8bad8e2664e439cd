#pragma once
// Feature-report framing and the report numbers native code uses itself.
#include <array>
#include <cstddef>
#include <cstdint>

namespace hid {

inline constexpr std::size_t kReportSize = 64;   // report number + payload
inline constexpr std::size_t kPayloadSize = 63;
using Report = std::array<std::uint8_t, kReportSize>;

namespace report_id {
inline constexpr std::uint8_t kIdentity = 1;        // interface probe / capabilities
inline constexpr std::uint8_t kLoopback = 2;
inline constexpr std::uint8_t kRuntimeStatus = 9;
inline constexpr std::uint8_t kLedSlotPresets = 15;  // not counted as a full-config write
inline constexpr std::uint8_t kStatusCounters = 22;
inline constexpr std::uint8_t kAddress = 42;
inline constexpr std::uint8_t kSwitchEvents = 46;
}  // namespace report_id

}  // namespace hid
