// The serial_* commands over the port double: session numbering, the refusal texts, reads,
// control lines, and the lock against the preset watcher.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "serial/commands.h"
#include "serial/serial_io.h"
#include "support/fake_clock.h"
#include "support/serial_port_double.h"

namespace serial {
namespace {

using common::Json;
using namespace std::chrono_literals;

// The state, a port list with two ports, and the commands over them.
struct Rig {
    test_support::FakeClock fake;
    // What the commands get as their clock; a test can point it at another one, as the lock test
    // does to act during a sleep.
    common::Clock* clock = &fake;
    std::shared_ptr<Serial> state = std::make_shared<Serial>();
    std::shared_ptr<test_support::SerialPortsDouble> ports = std::make_shared<test_support::SerialPortsDouble>();
    // The script shared with the port list: tests set the port's behaviour here and read back what
    // was done to it. It is initialised from ports and so must be declared after it.
    std::shared_ptr<test_support::SerialPortScript> port = ports->script;
    bool legacy = false;

    Rig() {
        ports->entries = {{"/dev/ttyACM0", "A1B2C3", 0x303a, 0x1001}, {"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt}};
        port->clock = &fake;
    }

    // Runs the command body directly on the calling thread. The table is rebuilt each time, so a
    // changed clock or legacy flag takes effect from the next call. A thrown CommandFailure
    // becomes a failed reply, so tests see every refusal in one form.
    common::Reply call(const std::string& name, const Json& args) {
        common::CommandTable table;
        register_commands(table, CommandDeps{state, ports, clock, legacy});
        const common::Command* command = table.find(name);
        EXPECT_EQ(command->kind, common::CommandKind::Task);
        try {
            return command->body(args, {});
        } catch (const common::CommandFailure& e) {
            return common::Reply::fail(e.what());
        }
    }
    std::uint64_t open(const std::string& name = "/dev/ttyACM0", std::uint32_t baud = 115200) {
        auto r = call("serial_open", {{"name", name}, {"baudRate", baud}});
        EXPECT_TRUE(r.ok) << r.error;
        // A failed open gives 0, which the commands refuse as a missing session, so it cannot pass
        // for a real one.
        return r.ok ? r.value.get<std::uint64_t>() : 0;
    }
};

// Inheriting from Rig lets tests use its members by name, while the table of refusals builds a
// separate Rig for each row.
class SerialCommands : public ::testing::Test, public Rig {};

TEST_F(SerialCommands, ListAnswersEveryPortInOrderWithNullsForMissingUsbData) {
    auto r = call("serial_list", Json::object());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value_text(),
              R"([{"name":"/dev/ttyACM0","serialNumber":"A1B2C3","vendorId":12346,"productId":4097},)"
              R"({"name":"/dev/ttyS0","serialNumber":null,"vendorId":null,"productId":null}])");

    ports->list_error = "串口列表读取失败：no sysfs";
    EXPECT_EQ(call("serial_list", Json::object()).error, "串口列表读取失败：no sysfs");
    // An open looks the name up in the port list first, so a failing list stops it with the same
    // text.
    EXPECT_EQ(call("serial_open", {{"name", "/dev/ttyACM0"}, {"baudRate", 115200}}).error, "串口列表读取失败：no sysfs");
}

TEST_F(SerialCommands, OpensAndClosesRaiseTheSessionAndOldIdsTouchNothing) {
    const auto first = open("/dev/ttyACM0", 921600);
    EXPECT_EQ(first, 1u);
    ASSERT_EQ(ports->opened.size(), 1u);
    EXPECT_EQ(ports->opened[0], (std::pair<std::string, std::uint32_t>{"/dev/ttyACM0", 921600}));
    EXPECT_EQ(state->look(), Serial::Look::PortOpen);

    EXPECT_TRUE(call("serial_close", {{"sessionId", first}}).ok);
    EXPECT_TRUE(port->closed);
    // Closing raises the counter as well as opening: 1 after the open, 2 after the close, 3 after
    // the next open. An id from an earlier session therefore never matches again.
    EXPECT_EQ(state->session_counter, 2u);
    EXPECT_EQ(state->look(), Serial::Look::Free);
    // The current id with no port open changes nothing.
    EXPECT_TRUE(call("serial_close", {{"sessionId", 2}}).value.is_null());
    EXPECT_EQ(state->session_counter, 2u);

    const auto second = open();
    EXPECT_EQ(second, 3u);
    // Bytes are waiting while the stale id is tried; the read with the current id still gets all
    // three, so the refused one consumed nothing.
    port->incoming = {{1, 2, 3}};
    for (const char* command : {"serial_read", "serial_close"})
        EXPECT_EQ(call(command, {{"sessionId", first}}).error, text::kSessionChanged) << command;
    EXPECT_EQ(call("serial_write", {{"sessionId", first}, {"data", {1}}}).error, text::kSessionChanged);
    EXPECT_EQ(call("serial_signals", {{"sessionId", first}, {"dtr", true}, {"rts", nullptr}}).error, text::kSessionChanged);
    EXPECT_TRUE(port->written.empty());
    EXPECT_TRUE(port->lines.empty());
    EXPECT_EQ(call("serial_read", {{"sessionId", second}}).value, Json({1, 2, 3}));
}

// Every refusal of the commands, each from the state that causes it.
TEST_F(SerialCommands, EveryRefusalHasItsText) {
    struct Case {
        const char* what;
        // May be null for rows that need no preparation.
        std::function<void(Rig&)> arrange;
        const char* command;
        Json args;
        std::string error;
    };
    const auto open_one = [](Rig& t) { t.open(); };
    // Leaves the counter at 2 with no port open. Id 2 is then current, so the answer is that the
    // port is not open, not that the session changed.
    const auto open_and_close = [](Rig& t) {
        t.call("serial_close", {{"sessionId", t.open()}});
    };
    const std::vector<Case> cases = {
        {"read without id", nullptr, "serial_read", Json::object(), text::kMissingSession},
        {"read with id 0", open_one, "serial_read", {{"sessionId", 0}}, text::kMissingSession},
        {"write with null id", open_one, "serial_write", {{"sessionId", nullptr}, {"data", {1}}}, text::kMissingSession},
        {"signals without id", open_one, "serial_signals", {{"dtr", true}, {"rts", true}}, text::kMissingSession},
        {"close with id 0", open_one, "serial_close", {{"sessionId", 0}}, text::kMissingSession},
        {"read of a closed session", open_and_close, "serial_read", {{"sessionId", 2}}, text::kNotOpen},
        {"write of a closed session", open_and_close, "serial_write", {{"sessionId", 2}, {"data", {1}}}, text::kNotOpen},
        {"signals of a closed session", open_and_close, "serial_signals", {{"sessionId", 2}, {"dtr", false}, {"rts", nullptr}},
         text::kNotOpen},
        {"read of a future session", open_one, "serial_read", {{"sessionId", 7}}, text::kSessionChanged},
        {"unknown port", nullptr, "serial_open", {{"name", "/dev/ttyUSB9"}, {"baudRate", 115200}}, text::kNoSuchPort},
        {"port named in other case", nullptr, "serial_open", {{"name", "/DEV/TTYACM0"}, {"baudRate", 115200}},
         text::kNoSuchPort},
        {"second open", open_one, "serial_open", {{"name", "/dev/ttyS0"}, {"baudRate", 115200}}, text::kAlreadyOpen},
        {"65537 bytes", open_one, "serial_write", {{"sessionId", 1}, {"data", std::vector<int>(65537, 7)}},
         text::kBlockTooLarge},
        {"65536 bytes at 9600 Bd",
         [](Rig& t) {
             // At ten bits a byte, 65536 bytes at 9600 Bd take about 68 seconds, so the block
             // passes the size limit but not the time budget.
             t.open();
             t.port->baud = std::uint32_t{9600};
         },
         "serial_write", {{"sessionId", 1}, {"data", std::vector<int>(65536, 7)}}, text::kOverBudget},
        {"a port at 0 Bd",
         [](Rig& t) {
             // Even an empty block is refused at 0 Bd, so the rate is checked before the length
             // can end the command early.
             t.open();
             t.port->baud = std::uint32_t{0};
         },
         "serial_write", {{"sessionId", 1}, {"data", Json::array()}}, text::kOverBudget},
        {"sessions exhausted at open", [](Rig& t) { t.state->session_counter = UINT64_MAX; }, "serial_open",
         {{"name", "/dev/ttyACM0"}, {"baudRate", 115200}}, text::kSessionsExhausted},
        {"sessions exhausted at close",
         [](Rig& t) {
             // One below the maximum, so the open still gets a number, UINT64_MAX, and the close
             // finds none left.
             t.state->session_counter = UINT64_MAX - 1;
             t.open();
         },
         "serial_close", {{"sessionId", UINT64_MAX}}, text::kSessionsExhausted},
        {"the system's open failure",
         [](Rig& t) { t.ports->open_error = "无法打开串口 /dev/ttyACM0：Permission denied"; }, "serial_open",
         {{"name", "/dev/ttyACM0"}, {"baudRate", 115200}}, "无法打开串口 /dev/ttyACM0：Permission denied"},
        {"the port's read failure",
         [](Rig& t) {
             t.open();
             t.port->read_error = "串口读取失败：Input/output error";
         },
         "serial_read", {{"sessionId", 1}}, "串口读取失败：Input/output error"},
        {"the port's baud-rate failure",
         [](Rig& t) {
             t.open();
             // The rate is either a number or an error; this row stores the error, which the write
             // must pass on unchanged.
             t.port->baud = common::Unexpected(std::string("读取串口波特率失败：EIO"));
         },
         "serial_write", {{"sessionId", 1}, {"data", {1}}}, "读取串口波特率失败：EIO"},
        {"a baud rate past 32 bits", nullptr, "serial_open", {{"name", "/dev/ttyACM0"}, {"baudRate", 4294967296ull}},
         "invalid args `baudRate` for command `serial_open`: invalid value: integer `4294967296`, expected u32"},
        {"a byte past 255", open_one, "serial_write", {{"sessionId", 1}, {"data", {1, 256}}},
         "invalid args `data` for command `serial_write`: invalid value: 256, expected u8"},
    };
    for (const auto& c : cases) {
        // A new Rig for each row keeps counters, open ports and scripted errors from leaking into
        // the next.
        Rig t;
        if (c.arrange) c.arrange(t);
        // Read after the arrangement, which may itself open or close a session, so only the
        // refused command is measured.
        const auto before = t.state->session_counter.load();
        const auto reply = t.call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.what;
        EXPECT_EQ(reply.error, c.error) << c.what;
        EXPECT_EQ(t.state->session_counter, before) << c.what;  // a refusal leaves the state as it was
        EXPECT_TRUE(t.port->written.empty()) << c.what;
    }
}

TEST_F(SerialCommands, ExhaustedIdsCloseThePortJustOpenedAndKeepAnOpenOneOpen) {
    state->session_counter = UINT64_MAX;
    EXPECT_EQ(call("serial_open", {{"name", "/dev/ttyACM0"}, {"baudRate", 115200}}).error, text::kSessionsExhausted);
    // The port is opened before the missing number is noticed, so it has to be closed again and
    // must not stay in the state.
    EXPECT_EQ(ports->opened.size(), 1u);
    EXPECT_TRUE(port->closed);
    EXPECT_FALSE(state->port);

    state->session_counter = UINT64_MAX - 1;
    EXPECT_EQ(open(), UINT64_MAX);
    EXPECT_EQ(call("serial_close", {{"sessionId", UINT64_MAX}}).error, text::kSessionsExhausted);
    // When the close cannot take a new number it leaves the port alone; closing it anyway would
    // leave the old id valid for a dead port.
    EXPECT_FALSE(port->closed);
    EXPECT_EQ(state->look(), Serial::Look::PortOpen);
}

TEST_F(SerialCommands, AnOversizedBlockIsRefusedBeforeAnyLock) {
    open();
    // Held until the end of the test, past the join below, so a write that waited for this lock
    // would hang instead of failing.
    std::unique_lock held(state->state);
    // Answered on another thread while this one holds the state lock: it never waits for it.
    common::Reply reply;
    std::thread([&] {
        reply = call("serial_write", {{"sessionId", 1}, {"data", std::vector<int>(65537, 0)}});
    }).join();
    EXPECT_EQ(reply.error, text::kBlockTooLarge);
}

TEST_F(SerialCommands, AnOpenIssuedBeforeACloseThatFinishesFirstIsStale) {
    const auto first = open();
    // The close lands between the open's arrival and its locks.
    ports->on_list = [this, first] {
        ports->on_list = nullptr;
        EXPECT_TRUE(call("serial_close", {{"sessionId", first}}).ok);
    };
    // The counter was 1 when the open arrived and 2 once it had its locks. The difference makes it
    // stale even though the port is free by then.
    EXPECT_EQ(call("serial_open", {{"name", "/dev/ttyACM0"}, {"baudRate", 115200}}).error, text::kSessionChanged);
    // The one entry comes from the first open; the stale one never reached the system.
    EXPECT_EQ(ports->opened.size(), 1u);
    EXPECT_EQ(state->session_counter, 2u);
}

TEST_F(SerialCommands, TheWatchersTransactionLockMakesAnOpenWaitThenGiveUp) {
    // Held for longer than the open waits: refused after 750 ms of 5 ms retries, nothing opened.
    std::latch held(1), release(1);
    // The lock has to be held by another thread, since trying a std::mutex its own thread already
    // owns is undefined.
    std::thread watcher([&] {
        std::lock_guard lock(state->transaction_lock);
        held.count_down();
        release.wait();
    });
    // Without this the open could run before the watcher has the lock, and succeed.
    held.wait();
    EXPECT_EQ(call("serial_open", {{"name", "/dev/ttyACM0"}, {"baudRate", 115200}}).error, text::kTransactionBusy);
    // The waiting happens on the fake clock: 750 ms in steps of 5 ms is 150 sleeps, with no real
    // delay.
    EXPECT_GE(fake.slept_ms(), 750);
    EXPECT_EQ(fake.slept_ms() % 5, 0);
    EXPECT_TRUE(ports->opened.empty());
    // Must come before the join, as the watcher keeps waiting on this latch.
    release.count_down();
    watcher.join();

    // Released during the wait: the open goes ahead.
    std::latch held_again(1), let_go(1), gone(1);
    std::thread short_watcher([&] {
        {
            std::lock_guard lock(state->transaction_lock);
            held_again.count_down();
            let_go.wait();
        }
        // Counted down outside the block above, so whoever waits on it knows that the lock has
        // already been released.
        gone.count_down();
    });
    held_again.wait();
    test_support::HookedClock hooked(fake, kTransactionRetry);
    bool released = false;
    hooked.on_sleep = [&] {
        // Only the first sleep releases the lock. Later ones return at once, because counting a
        // latch below zero is undefined.
        if (std::exchange(released, true)) return;
        let_go.count_down();
        // Holds the sleep until the lock is really free, so the next retry finds it free whatever
        // the thread timing.
        gone.wait();
    };
    clock = &hooked;
    EXPECT_EQ(open(), 1u);
    short_watcher.join();
}

TEST_F(SerialCommands, ReadsAnswerWhatArrivedUpTo4096Bytes) {
    const auto id = open();
    // More than one read can return but fewer than two: 5000 bytes come back as 4096 and then 904.
    std::vector<std::uint8_t> big(5000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    port->incoming = {big};
    auto first = call("serial_read", {{"sessionId", id}});
    ASSERT_EQ(first.value.size(), 4096u);
    EXPECT_EQ(first.value[4095], 4095 % 256);
    auto rest = call("serial_read", {{"sessionId", id}});
    ASSERT_EQ(rest.value.size(), 904u);
    // Position 4096 wraps to the value 0, so the second read carries on exactly where the first
    // stopped.
    EXPECT_EQ(rest.value[0], 4096 % 256);
    // Nothing arrived: an empty answer after the port's time-out.
    const auto before = fake.now();
    auto idle = call("serial_read", {{"sessionId", id}});
    ASSERT_TRUE(idle.ok);
    EXPECT_EQ(idle.value, Json::array());
    // The fake clock moved by the port's time-out and no more, so an idle read waits once and does
    // not retry.
    EXPECT_EQ(fake.now() - before, kPortTimeout);
}

TEST_F(SerialCommands, SignalsSetTheNamedLinesInOrderAndStopAtTheFirstFailure) {
    const auto id = open();
    EXPECT_TRUE(call("serial_signals", {{"sessionId", id}, {"dtr", true}, {"rts", false}}).ok);
    EXPECT_TRUE(call("serial_signals", {{"sessionId", id}, {"dtr", nullptr}, {"rts", true}}).ok);
    EXPECT_TRUE(call("serial_signals", {{"sessionId", id}, {"dtr", nullptr}, {"rts", nullptr}}).value.is_null());
    // A null line is left as it is, so only three settings are recorded, with DTR before RTS in
    // the call that names both.
    EXPECT_EQ(port->lines, (std::vector<std::string>{"dtr=1", "rts=0", "rts=1"}));

    port->dtr_error = "设置串口 DTR 失败：Inappropriate ioctl for device";
    EXPECT_EQ(call("serial_signals", {{"sessionId", id}, {"dtr", false}, {"rts", false}}).error,
              "设置串口 DTR 失败：Inappropriate ioctl for device");
    EXPECT_EQ(port->lines.size(), 3u);  // RTS left alone
}

TEST_F(SerialCommands, WritesGoOutWholeAndTheTimeOutReturnsTo60ms) {
    const auto id = open();
    std::vector<int> block(10000);
    // A period of 251 does not divide the 3000 bytes taken per call, so a lost or repeated piece
    // would show up in the comparison.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int>(i % 251);
    port->take_per_call = 3000;
    EXPECT_TRUE(call("serial_write", {{"sessionId", id}, {"data", block}}).value.is_null());
    ASSERT_EQ(port->written.size(), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), port->written.begin()));
    // Each offer is what remains, capped at 4096, and the port takes 3000 of it: 10000 left offers
    // 4096, 7000 offers 4096, 4000 offers 4000, and 1000 offers 1000.
    EXPECT_EQ(port->offered, (std::vector<std::size_t>{4096, 4096, 4000, 1000}));
    EXPECT_EQ(port->timeouts.back(), kPortTimeout);

    // An empty block only asks for the rate and resets the time-out.
    port->timeouts.clear();
    port->baud_reads = 0;
    EXPECT_TRUE(call("serial_write", {{"sessionId", id}, {"data", Json::array()}}).value.is_null());
    EXPECT_EQ(port->baud_reads, 1u);
    EXPECT_EQ(port->timeouts, (std::vector<common::Millis>{kPortTimeout}));

    // 65536 bytes pass the size check.
    EXPECT_TRUE(call("serial_write", {{"sessionId", id}, {"data", std::vector<int>(65536, 1)}}).ok);
}

TEST_F(SerialCommands, AFailedWriteStillResetsTheTimeOutAndItsErrorWins) {
    const auto id = open();
    port->write_outcome = [](std::size_t) {
        return std::optional<WriteError>(WriteError{WriteError::Kind::Failed, "Input/output error"});
    };
    // The text gives the progress at the failure: 0 of 3 bytes, because the first call already
    // failed.
    EXPECT_EQ(call("serial_write", {{"sessionId", id}, {"data", {1, 2, 3}}}).error,
              "串口写入失败（0/3 字节）：Input/output error");
    // The time-out is put back even on the failing path; otherwise later reads would run with the
    // one set for the write.
    EXPECT_EQ(port->timeouts.back(), kPortTimeout);

    // The block went out but the time-out could not be set back: that failure is the answer.
    port->write_outcome = nullptr;
    port->timeout_error = "串口超时设置失败";
    // An empty block leaves nothing to fail in the writing, so the error can only come from
    // setting the time-out back.
    EXPECT_EQ(call("serial_write", {{"sessionId", id}, {"data", Json::array()}}).error, "串口超时设置失败");
}

TEST_F(SerialCommands, LegacyWritesGoOutInOnePlainWrite) {
    legacy = true;
    const auto id = open();
    // The same size and rate are refused as over budget in the normal mode.
    port->baud = std::uint32_t{9600};  // no budget applies
    EXPECT_TRUE(call("serial_write", {{"sessionId", id}, {"data", std::vector<int>(65536, 3)}}).ok);
    EXPECT_EQ(port->plain_writes, 1u);
    EXPECT_EQ(port->baud_reads, 0u);
    // Offers are recorded for the write in pieces, so an empty list shows that the legacy path
    // went round it.
    EXPECT_TRUE(port->offered.empty());
    EXPECT_EQ(port->written.size(), 65536u);
    port->plain_error = "串口写入失败：Broken pipe";
    EXPECT_EQ(call("serial_write", {{"sessionId", id}, {"data", {1}}}).error, "串口写入失败：Broken pipe");
}

TEST(SerialState, LookNeverWaits) {
    Serial s;
    EXPECT_EQ(s.look(), Serial::Look::Free);
    EXPECT_FALSE(s.in_use());
    s.port = std::make_shared<test_support::SerialPortDouble>();
    EXPECT_EQ(s.look(), Serial::Look::PortOpen);
    // With the port gone, only the held lock can account for the Busy answer below.
    s.port.reset();
    std::latch held(1), release(1);
    std::thread command([&] {
        std::lock_guard lock(s.state);
        held.count_down();
        release.wait();
    });
    held.wait();
    // The holder is released further down by this same thread, so a look() that waited for the
    // lock would never return.
    EXPECT_EQ(s.look(), Serial::Look::Busy);
    // Busy counts as in use although no port is open, since the command holding the lock may be
    // about to open one.
    EXPECT_TRUE(s.in_use());
    release.count_down();
    command.join();
}

}  // namespace
}  // namespace serial
