#include "serial/serial_io.h"

#include <algorithm>
#include <string>

namespace serial {

namespace {

using std::chrono::nanoseconds;

std::string progress(std::size_t sent, std::size_t length) {
    return std::to_string(sent) + "/" + std::to_string(length) + " 字节";
}

}  // namespace

std::optional<nanoseconds> write_budget(std::size_t length, std::uint32_t baud_rate) {
    const double bytes = static_cast<double>(length);
    const double baud = static_cast<double>(baud_rate);
    if (baud_rate == 0 || 10.0 * bytes > kLongestBudgetSeconds * baud) return std::nullopt;
    const double seconds = std::min(kLongestBudgetSeconds, bytes * 12.0 / baud + 3.0);
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

common::Status write_all_before(Port& port, std::span<const std::uint8_t> block, nanoseconds budget,
                                common::Clock& clock) {
    const common::SteadyTime deadline = clock.now() + budget;
    const std::size_t length = block.size();
    std::size_t sent = 0;
    const auto remaining = [&] { return std::max(nanoseconds::zero(), nanoseconds(deadline - clock.now())); };
    while (sent < length) {
        const nanoseconds left = remaining();
        if (left < common::Millis(1))
            return common::Unexpected("串口写入超时（" + progress(sent, length) + "）；请检查 USB 连接并重新连接串口");
        const auto call_timeout =
            std::min(std::chrono::duration_cast<common::Millis>(left), kLongestCallTimeout);
        if (auto set = port.set_timeout(call_timeout); !set)
            return common::Unexpected("串口超时设置失败（" + progress(sent, length) + "）：" + set.error());
        if (clock.now() >= deadline) continue;
        const auto piece = block.subspan(sent, std::min(kPieceBytes, length - sent));
        auto written = port.write(piece);
        if (written && written.value() > 0) {
            sent += std::min(written.value(), piece.size());
            continue;
        }
        if (!written && written.error().kind == WriteError::Kind::Interrupted) continue;
        if (!written && written.error().kind == WriteError::Kind::Failed)
            return common::Unexpected("串口写入失败（" + progress(sent, length) + "）：" + written.error().text);
        // Nothing taken in time: give the link a moment, never past the deadline.
        clock.sleep_for(std::min(std::chrono::duration_cast<common::Millis>(remaining()), common::Millis(5)));
    }
    if (clock.now() > deadline)
        return common::Unexpected("串口写入超时（" + progress(sent, length) + "），请勿重复发送");
    return {};
}

}  // namespace serial
