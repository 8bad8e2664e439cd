#pragma once
// The serial_* page commands: a byte pipe to one port at a time under a numbered session.
#include <memory>

#include "common/clock.h"
#include "common/commands.h"
#include "serial/port.h"
#include "serial/service.h"

namespace serial {

namespace text {
inline constexpr const char* kMissingSession = "缺少串口会话编号";
inline constexpr const char* kSessionChanged = "串口会话已变化，旧请求未执行";
inline constexpr const char* kNotOpen = "串口未打开";
inline constexpr const char* kNoSuchPort = "串口不存在";
inline constexpr const char* kTransactionBusy = "预设事务正在执行，请稍后重试";
inline constexpr const char* kAlreadyOpen = "请先断开已连接的烧录串口";
inline constexpr const char* kSessionsExhausted = "串口会话编号已耗尽";
inline constexpr const char* kBlockTooLarge = "串口写入块过大";
inline constexpr const char* kOverBudget = "串口块超过当前波特率的 30 秒预算，请分块发送（已发送 0 字节）";
}  // namespace text

inline constexpr std::size_t kReadBytes = 4096;
inline constexpr std::size_t kLargestWrite = 65536;
inline constexpr common::Millis kTransactionWait{750};
inline constexpr common::Millis kTransactionRetry{5};

struct CommandDeps {
    std::shared_ptr<Serial> state;
    std::shared_ptr<PortSystem> ports;
    common::Clock* clock = &common::system_clock();
    // Smoke test with "--serial-probe-legacy": writes go out in one plain write, no deadline.
    bool legacy_writes = false;
};

// Registers serial_list, serial_open, serial_read, serial_write, serial_signals and serial_close,
// all tasks with a blocking body.
void register_commands(common::CommandTable& table, CommandDeps deps);

// A listed port as the pages see it: name, serialNumber, vendorId, productId in this order.
nlohmann::ordered_json port_entry_json(const PortEntry& entry);

}  // namespace serial
