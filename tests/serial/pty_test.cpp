// Bytes both ways over a socat pty pair through the termios port, and the commands over it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "serial/commands.h"
#include "serial/linux/termios_port.h"
#include "serial/serial_io.h"
#include "support/eventually.h"
#include "support/serial_port_double.h"
#include "support/temp_dir.h"

// Joins two pty ends through a socat child process, opens them with open_termios_port and checks
// what passes between them and how failures read. SetUp waits for both links before a test may
// open one, and TearDown ends the child before the temporary folder goes. Tests share the open and
// drain helpers; the command test puts the registered serial commands in front of the same real
// port. The listing test at the end uses no pty.
extern char** environ;

namespace serial {
namespace {

using namespace std::chrono_literals;
using common::Json;

// A socat pty pair: DIR/ttyA and DIR/ttyB carry bytes both ways; ended by its process id.
class PtyPair : public ::testing::Test {
public:
    // Declared before a and b, which are built from it, and destroyed after them.
    test_support::TempDir dir;
    std::string a = (dir / "ttyA").string(), b = (dir / "ttyB").string();
    // -1 means there is no child to end. TearDown relies on this, because kill with 0 or -1 would
    // signal whole groups of processes.
    pid_t socat = -1;

    void SetUp() override {
        // raw and echo=0 keep the line discipline from translating, acting on or echoing bytes;
        // link= gives the pty a name known beforehand.
        const std::string left = "pty,raw,echo=0,link=" + a, right = "pty,raw,echo=0,link=" + b;
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(left.c_str()), const_cast<char*>(right.c_str()),
                        nullptr};
        // posix_spawnp returns the error number itself. A failed ASSERT here skips the test body,
        // but TearDown still runs.
        ASSERT_EQ(posix_spawnp(&socat, "socat", nullptr, nullptr, argv, environ), 0) << "socat not installed";
        // The child starts asynchronously, so opening a link before socat has made it would fail.
        ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); }));
    }
    void TearDown() override {
        if (socat <= 0) return;
        kill(socat, SIGTERM);
        waitpid(socat, nullptr, 0);
    }

    // A failed open is recorded and gives null, so callers must assert the pointer before using
    // it.
    std::unique_ptr<Port> open(const std::string& path, std::uint32_t baud = 115200) {
        auto port = open_termios_port(path, baud);
        EXPECT_TRUE(port) << port.error();
        return port ? std::move(port).value() : nullptr;
    }
    // Reads until `count` bytes came or a read finds nothing more.
    static std::vector<std::uint8_t> drain(Port& port, std::size_t count) {
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buffer(4096);
        // idle counts the empty reads of the whole call and is not reset when bytes come. The
        // result may be longer than count, since a read takes up to 4096 bytes; surplus bytes then
        // show up in the caller's comparison.
        for (int idle = 0; got.size() < count && idle < 50;) {
            auto n = port.read(buffer);
            if (!n) {
                ADD_FAILURE() << n.error();
                break;
            }
            if (n.value() == 0) ++idle;
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
        }
        return got;
    }
};

TEST_F(PtyPair, AWriteArrivesWholeAndAReadReturnsWhatArrived) {
    auto left = open(a), right = open(b);
    ASSERT_TRUE(left && right);
    std::vector<std::uint8_t> block(20000);
    // The pattern runs through all 256 byte values, control characters included: i = 37 gives 259,
    // stored as 3, which a cooked terminal would take as an interrupt.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    // The reader drains while the writer writes, as the pages do.
    std::vector<std::uint8_t> got;
    std::thread reader([&] { got = drain(*right, block.size()); });
    // 20000 bytes at 115200 give 20000 * 12 / 115200 + 3, about 5.08 s.
    const auto budget = write_budget(block.size(), 115200);
    ASSERT_TRUE(budget);
    auto written = write_all_before(*left, block, *budget, common::system_clock());
    // got belongs to the reader thread until this join; comparing it earlier would be a data race.
    reader.join();
    EXPECT_TRUE(written) << written.error();
    ASSERT_TRUE(left->set_timeout(kPortTimeout));  // as serial_write does after every write
    EXPECT_EQ(got, block);

    // The other way: what arrived, and then nothing.
    const std::vector<std::uint8_t> reply{0xc0, 0x01, 0x08, 0xc0};
    ASSERT_TRUE(right->write_plain(reply));
    EXPECT_EQ(drain(*left, reply.size()), reply);
    std::vector<std::uint8_t> buffer(4096);
    // On a live link silence is a successful read of 0 bytes, unlike the hang-up tested further
    // down.
    auto idle = left->read(buffer);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(idle.value(), 0u);
}

TEST_F(PtyPair, AnyBaudRateIsSetAndReadBack) {
    // 250000 has no standard termios speed constant on Linux, so it needs the custom-speed path.
    // The port closes at the end of each round, which the next open of the same node depends on.
    for (std::uint32_t baud : {9600u, 115200u, 250000u, 921600u, 1500000u}) {
        auto port = open(a, baud);
        ASSERT_TRUE(port);
        auto rate = port->baud_rate();
        ASSERT_TRUE(rate) << rate.error();
        EXPECT_EQ(rate.value(), baud);
    }
}

TEST_F(PtyPair, APortOpensOnceAndAPtyHasNoControlLines) {
    auto first = open(a);
    ASSERT_TRUE(first);
    // Calls open_termios_port directly, because the open helper would record the expected refusal
    // as a test failure.
    auto second = open_termios_port(a, 115200);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "串口 " + a + " 已被其他程序占用");
    first.reset();
    auto again = open(a);
    ASSERT_TRUE(again);
    // A pty has no modem lines, and the port must report that instead of pretending success.
    EXPECT_FALSE(again->set_dtr(true));
    EXPECT_FALSE(again->set_rts(false));

    auto missing = open_termios_port((dir / "nothing").string(), 115200);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "无法打开串口 " + (dir / "nothing").string() + "：No such file or directory");
}

TEST_F(PtyPair, AReadAfterTheOtherEndWentAwayIsAnErrorNotAnEmptyAnswer) {
    auto left = open(a);
    ASSERT_TRUE(left);
    kill(socat, SIGTERM);
    // Waiting for the exit makes sure socat's ends are closed before the read.
    waitpid(socat, nullptr, 0);
    // The child is already reaped, so TearDown must not signal an id that may since belong to
    // another process.
    socat = -1;
    std::vector<std::uint8_t> buffer(16);
    auto read = left->read(buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("串口", 0), 0u) << read.error();
}

TEST_F(PtyPair, TheCommandsCarryBytesThroughThePort) {
    auto ports = std::make_shared<test_support::SerialPortsDouble>();
    ports->entries = {{a, std::nullopt, std::nullopt, std::nullopt}};
    // The port list is made up, but opening goes to the real termios port, so the commands below
    // move actual bytes.
    ports->open_with = [](const std::string& name, std::uint32_t baud) { return open_termios_port(name, baud); };
    auto state = std::make_shared<Serial>();
    common::CommandTable table;
    register_commands(table, CommandDeps{state, ports, &common::system_clock(), false});
    const auto call = [&](const char* name, const Json& args) { return table.find(name)->body(args, {}); };

    auto opened = call("serial_open", {{"name", a}, {"baudRate", 460800}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const auto id = opened.value.get<std::uint64_t>();
    auto peer = open(b);
    ASSERT_TRUE(peer);

    EXPECT_TRUE(call("serial_write", {{"sessionId", id}, {"data", {1, 2, 3, 250}}}).value.is_null());
    EXPECT_EQ(drain(*peer, 4), (std::vector<std::uint8_t>{1, 2, 3, 250}));
    ASSERT_TRUE(peer->write_plain(std::vector<std::uint8_t>{9, 8, 7}));
    Json got = Json::array();
    // One serial_read may return part of the answer, so the pieces are gathered over at most 50
    // calls.
    for (int i = 0; i < 50 && got.size() < 3; ++i) {
        auto r = call("serial_read", {{"sessionId", id}});
        ASSERT_TRUE(r.ok) << r.error;
        for (const auto& v : r.value) got.push_back(v);
    }
    EXPECT_EQ(got, Json({9, 8, 7}));
    EXPECT_EQ(call("serial_read", {{"sessionId", id}}).value, Json::array());

    EXPECT_TRUE(call("serial_close", {{"sessionId", id}}).ok);
    // Closed for real: the node opens again.
    EXPECT_TRUE(open(a));
}

TEST(SystemPorts, ListWithoutFailing) {
    auto listed = list_system_ports();
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& entry : listed.value()) EXPECT_FALSE(entry.name.empty());
}

}  // namespace
}  // namespace serial
