#pragma once
// Writes against a deadline: a block goes out in pieces, each call with its own time-out, so a
// stalled link is noticed against the block's budget.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.h"
#include "common/expected.h"
#include "serial/port.h"

namespace serial {

inline constexpr std::size_t kPieceBytes = 4096;
inline constexpr common::Millis kPortTimeout{60};
inline constexpr common::Millis kLongestCallTimeout{2000};
inline constexpr double kLongestBudgetSeconds = 30.0;

// The time a block of `length` bytes may take at `baud_rate`: length × 12 / baud + 3 s, at most
// 30 s; none when the block needs more than 30 s at 10 bits a byte (or the rate is 0).
std::optional<std::chrono::nanoseconds> write_budget(std::size_t length, std::uint32_t baud_rate);

// Writes all of `block` before now + `budget`; the error names the bytes sent of the block.
common::Status write_all_before(Port& port, std::span<const std::uint8_t> block, std::chrono::nanoseconds budget,
                                common::Clock& clock);

}  // namespace serial
