#pragma once
// The setup guide's completion: setup_finish proves on the receiver that pairing, live input and
// stick calibration are in place, stores the start-at-log-on choice and marks setup complete;
// setup_status tells the pages whether that happened.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/commands.h"
#include "common/expected.h"
#include "common/files.h"
#include "hid/backend.h"

namespace app {

inline constexpr char kSetupCompleteFile[] = "setup-complete-v1.json";
inline constexpr int kSetupCompleteSchema = 1;

inline constexpr char kSetupReceiverGone[] = "接收器已断开";
inline constexpr char kSetupPairingUnconfirmed[] = "配对状态尚未通过接收器确认";
inline constexpr char kSetupInputNotReady[] = "手柄实时输入或 USB 尚未就绪";
inline constexpr char kSetupCalibrationMissing[] = "请先完成摇杆校准并保存";
inline constexpr char kSetupReceiverChanged[] = "接收器已变化，请重新确认";
inline constexpr char kSetupAutostartNotSaved[] = "开机自启偏好未保存";

// The receiver reports the finish checks, in report bytes (byte 0 = report number).
namespace setup_check {
inline constexpr std::uint8_t kIdentityReport = 1;
inline constexpr std::size_t kIdentityReady = 44;     // must be 1
inline constexpr std::size_t kIdentityPairing = 45;   // masked with 0xE5 must be 0x41
inline constexpr std::uint8_t kPairingMask = 0xE5;
inline constexpr std::uint8_t kPairingExpected = 0x41;
inline constexpr std::uint8_t kDualHostBits = 0x02 | 0x10;  // both set when both hosts are paired
inline constexpr std::size_t kIdentityHostState = 46;  // 0, 1 or 3
inline constexpr std::size_t kIdentityReserved = 47;   // must be 0

inline constexpr std::uint8_t kInputReport = 13;
inline constexpr std::size_t kInputSchema = 1;   // must be 1
inline constexpr std::size_t kInputFlags = 2;    // bits 0x01 and 0x02 both set
inline constexpr std::uint8_t kInputReadyBits = 0x03;
inline constexpr std::size_t kInputAge = 17;     // u32 little-endian, below the limit
inline constexpr std::uint32_t kInputAgeLimit = 2000;

inline constexpr std::uint8_t kCalibrationReport = 12;
inline constexpr std::size_t kCalibrationSchema = 1;  // must be 1
inline constexpr std::size_t kCalibrationPhase = 2;   // idle (0) or saved (5)
inline constexpr std::size_t kCalibrationValid = 3;   // must be 1
}  // namespace setup_check

// Each check answers true when the reply holds what setup needs.
bool identity_ready(std::span<const std::uint8_t> reply, bool dual);
bool input_ready(std::span<const std::uint8_t> reply);
bool calibration_saved(std::span<const std::uint8_t> reply);

// The start-at-log-on operation: the entry's state after the change, or its error text.
using SetAutostart = std::function<common::Expected<bool>(bool enabled)>;

struct SetupCommandDeps {
    std::shared_ptr<hid::SharedBackend> backend;
    std::filesystem::path user_data_dir;
    SetAutostart set_autostart;
};

bool setup_complete(const std::filesystem::path& user_data_dir);
// Nothing on success, else the text the command fails with. Nothing is written when a check fails.
common::Status setup_finish(const SetupCommandDeps& deps, bool enabled, bool dual);

// Registers setup_status (sync) and setup_finish (task).
void register_setup_commands(common::CommandTable& table, SetupCommandDeps deps);

}  // namespace app
