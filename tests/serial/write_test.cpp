// The deadline-bounded write and its budget: pieces, per-call time-outs, stalls, late finishes.
#include <cmath>

#include <gtest/gtest.h>

#include "serial/serial_io.h"
#include "support/fake_clock.h"
#include "support/serial_port_double.h"

namespace serial {
namespace {

using namespace std::chrono_literals;
using Kind = WriteError::Kind;

// Checks write_budget against worked times, then drives write_all_before with a scripted port on a
// fake clock. The fixture keeps hold of the script that the port double uses, so a test can set
// the outcome of coming calls and afterwards read which sizes were offered, which time-outs were
// set and which bytes were taken. Script and writer share one clock, which makes deadlines exact.
// Call numbers in write_outcome start at 0 and count failed calls too.
TEST(WriteBudget, TwelveBitsAByteAndThreeSecondsAtMostThirtyAndNoneOverThirtyAtTen) {
    struct Case {
        std::size_t length;
        std::uint32_t baud;
        std::optional<double> seconds;
    };
    // The cases add up to this rule: refuse a baud rate of 0 or a block that needs over 30 s at 10
    // bits a byte, otherwise allow length * 12 / baud + 3 seconds, capped at 30. At 9600 baud 30 s
    // carry 288000 bits, so 28800 bytes pass and 28801 do not.
    const std::vector<Case> cases = {
        {65536, 115200, 65536.0 * 12 / 115200 + 3},  // ≈ 9.83 s
        {65536, 9600, std::nullopt},                 // 655360 > 288000
        {0, 9600, 3.0},
        {0, 0, std::nullopt},
        {65536, 25000, 30.0},  // 34.5 s capped at 30
        {28800, 9600, 30.0},   // exactly 30 s at 10 bits a byte still passes
        {28801, 9600, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto budget = write_budget(c.length, c.baud);
        // Must be an ASSERT, since the budget is dereferenced below.
        ASSERT_EQ(budget.has_value(), c.seconds.has_value()) << c.length << " @ " << c.baud;
        if (c.seconds) {
            EXPECT_NEAR(std::chrono::duration<double>(*budget).count(), *c.seconds, 1e-6) << c.length;
        }
    }
}

class WriteAllBefore : public ::testing::Test {
public:
    test_support::FakeClock clock;
    std::shared_ptr<test_support::SerialPortScript> s = std::make_shared<test_support::SerialPortScript>();
    test_support::SerialPortDouble port{s};
    // 10000 bytes make two full pieces of 4096 and a last one of 1808.
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(10000, 0x5a);

    void SetUp() override { s->clock = &clock; }
    common::Status write(std::chrono::nanoseconds budget) { return write_all_before(port, block, budget, clock); }
};

TEST_F(WriteAllBefore, SendsPiecesOfAtMost4096WithTimeOutsOfAtMostTwoSeconds) {
    EXPECT_TRUE(write(5s));
    EXPECT_EQ(s->written, block);
    EXPECT_EQ(s->offered, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(s->timeouts, (std::vector<common::Millis>{2000ms, 2000ms, 2000ms}));

    // Under 2 s left: the time-out is what is left.
    s->offered.clear();
    s->timeouts.clear();
    block.resize(10);
    EXPECT_TRUE(write(1500ms));
    EXPECT_EQ(s->timeouts, (std::vector<common::Millis>{1500ms}));
}

TEST_F(WriteAllBefore, AStalledLinkFailsAgainstTheDeadlineWithTheBytesSent) {
    // Two pieces go out, then every call times out.
    s->write_outcome = [](std::size_t call) {
        // Calls 0 and 1 take 4096 bytes each, hence the 8192 in the message.
        return call < 2 ? std::nullopt : std::optional<WriteError>(WriteError{Kind::TimedOut, {}});
    };
    const auto start = clock.now();
    EXPECT_EQ(write(3s).error(), "串口写入超时（8192/10000 字节）；请检查 USB 连接并重新连接串口");
    // The writer may give up within the last millisecond, because it does not start a write with
    // less than one whole millisecond left.
    EXPECT_GE(clock.now() - start, 3s - 1ms);
    EXPECT_LE(clock.now() - start, 3s);  // never waits past the deadline
    for (auto t : s->timeouts) EXPECT_LE(t, 2000ms);
}

TEST_F(WriteAllBefore, ShortWritesWouldBlockAndInterruptionsAreRetried) {
    // The port takes 1000 of the bytes offered, so the writer must go on from the first byte not
    // taken; skipping or repeating any would break the comparison with block.
    s->take_per_call = 1000;
    s->write_outcome = [](std::size_t call) -> std::optional<WriteError> {
        if (call == 1) return WriteError{Kind::Interrupted, {}};
        if (call == 3) return WriteError{Kind::TimedOut, {}};  // would block
        return std::nullopt;
    };
    const long long sleeps_before = clock.sleeps();
    EXPECT_TRUE(write(10s));
    EXPECT_EQ(s->written, block);
    // The interrupted call is repeated at once, without a sleep.
    EXPECT_EQ(clock.sleeps() - sleeps_before, 1);  // only the would-block waits, 5 ms
    EXPECT_EQ(clock.slept_ms(), 5);
}

TEST_F(WriteAllBefore, TheFailuresNameTheirStep) {
    s->write_outcome = [](std::size_t call) {
        // Call 1 fails after the first piece went out, so 4096 bytes are reported.
        return call == 1 ? std::optional<WriteError>(WriteError{Kind::Failed, "Input/output error"}) : std::nullopt;
    };
    EXPECT_EQ(write(5s).error(), "串口写入失败（4096/10000 字节）：Input/output error");

    s->write_outcome = nullptr;
    // The time-out is set ahead of the first write, so this failure reports 0 bytes.
    s->timeout_error = "Bad file descriptor";
    EXPECT_EQ(write(5s).error(), "串口超时设置失败（0/10000 字节）：Bad file descriptor");
}

TEST_F(WriteAllBefore, BytesThatWentOutTooLateMustNotBeSentAgain) {
    // The last piece is taken, but only after the deadline.
    s->write_outcome = [this](std::size_t call) {
        // Call 2 carries the last 1808 bytes. The clock jumps 3 s past a budget of 2 s during the
        // call, yet the bytes are accepted.
        if (call == 2) clock.advance(3s);
        return std::optional<WriteError>();
    };
    // Everything is out, so the text warns against sending again instead of advising a reconnect.
    EXPECT_EQ(write(2s).error(), "串口写入超时（10000/10000 字节），请勿重复发送");
    EXPECT_EQ(s->written, block);
}

TEST_F(WriteAllBefore, ABudgetUnderOneMillisecondSendsNothing) {
    // 500 µs is zero whole milliseconds, the unit of the port's time-outs.
    EXPECT_EQ(write(500us).error(), "串口写入超时（0/10000 字节）；请检查 USB 连接并重新连接串口");
    EXPECT_TRUE(s->offered.empty());
}

}  // namespace
}  // namespace serial
