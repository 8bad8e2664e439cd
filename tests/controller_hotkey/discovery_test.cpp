/*
 * Follows controllers from enumeration to reading, with fakes that count opens, reads and open
 * handles. Enumeration fills a ControllerSet, or updates one that already holds open inputs, and
 * reading then drains those inputs into snapshots, so a set must be enumerated before it is read.
 * The later tests cover the hand-over of a whole set, handles included, from the scanning thread
 * through a channel with room for one, and the gate that decides whether a scan may be skipped.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/runtime.h"
#include "controller_hotkey/discovery.h"
#include "support/fake_clock.h"
#include "support/fake_controllers.h"

namespace {

using controller_hotkey::ControllerSet;
using test_support::FakeGamepads;
using test_support::FakeHidDevices;

constexpr std::uint16_t kSwitchVid = 0x057E, kSwitchPid = 0x2069, kSonyVid = 0x054C, kDs5 = 0x0CE6;

// GoogleTest builds a new fixture for each test, so no device or open count carries over. The
// sources hold only pointers to the fakes, so whatever a test changes in them takes effect at the
// next call.
struct DiscoveryTest : testing::Test {
    FakeHidDevices devices;
    FakeGamepads pads;
    test_support::FakeClock clock;
    controller_hotkey::ControllerSources sources{&devices, &pads, &clock};
};

TEST_F(DiscoveryTest, NoReceiverGivesAnEmptySetWithoutMessage) {
    devices.add("/dev/hidraw0", 0x046D, 0xC52B, 1, 2);  // some mouse
    pads.add(0x045E, 0x028E, "/dev/input/event3");      // a pad that is not the receiver
    ControllerSet set;
    controller_hotkey::enumerate_controllers(set, sources);
    // A path set that is present but empty means the enumeration worked and found nothing. An
    // absent one means it failed, so the two must not be confused.
    ASSERT_TRUE(set.path_set);
    EXPECT_TRUE(set.path_set->empty());
    EXPECT_TRUE(set.hid_inputs.empty());
    EXPECT_TRUE(set.gamepads.empty());
    EXPECT_EQ(set.message, std::nullopt);
    // Foreign devices must be ruled out by their ids alone, without being opened.
    EXPECT_EQ(devices.opens, 0);
}

TEST_F(DiscoveryTest, OnlyTheControllerCollectionsAreOpenedInPathOrder) {
    devices.add("/dev/hidraw7", kSonyVid, kDs5, 0x0001, 5);
    devices.add("/dev/hidraw3", kSonyVid, kDs5, 0xFF00, 1);  // the DS5's vendor collection
    devices.add("/dev/hidraw2", kSwitchVid, kSwitchPid, 0xFF00, 1);
    devices.add("/dev/hidraw4", kSwitchVid, kSwitchPid, 0x0001, 5);  // not the vendor interface
    devices.add("/dev/hidraw7", kSonyVid, kDs5, 0x0001, 4);  // same path again: one input
    ControllerSet set;
    controller_hotkey::enumerate_controllers(set, sources);
    std::vector<std::string> paths;
    // The map yields its inputs sorted by path, whatever the order of discovery: hidraw7 was added
    // first but comes last.
    for (const auto& [p, input] : set.hid_inputs) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/hidraw2", "/dev/hidraw7"}));
    EXPECT_EQ(set.hid_inputs.at("/dev/hidraw2").layout, controller_hotkey::InputLayout::Report5);
    EXPECT_EQ(set.hid_inputs.at("/dev/hidraw7").layout, controller_hotkey::InputLayout::Report1);
    EXPECT_EQ(*set.path_set, (std::set<std::string>{"/dev/hidraw2", "/dev/hidraw7"}));
    // Five interfaces were listed but only two opened. The second listing of hidraw7 also
    // qualifies, yet it must not open the same path twice.
    EXPECT_EQ(devices.opens, 2);
    EXPECT_EQ(set.message, std::nullopt);

    // Scanning the same set again keeps open inputs and closes what has gone.
    devices.remove("/dev/hidraw2");
    controller_hotkey::enumerate_controllers(set, sources);
    EXPECT_EQ(set.hid_inputs.size(), 1u);
    // Still two opens in total: hidraw7 kept its handle through the second scan instead of being
    // opened again.
    EXPECT_EQ(devices.opens, 2);
}

TEST_F(DiscoveryTest, FailuresEndUpInTheMessageAndTheRestIsStillFound) {
    auto first = devices.add("/dev/hidraw1", kSwitchVid, kSwitchPid, 0xFF00, 1);
    // Applies to the interface added last, hidraw1, so this one fails to open while the next one
    // succeeds.
    devices.interfaces.back().open_error = "Permission denied";
    devices.add("/dev/hidraw2", kSonyVid, 0x0DF2, 0x0001, 5);
    pads.add(0xCAFE, 0x4037, std::nullopt);
    ControllerSet set;
    controller_hotkey::enumerate_controllers(set, sources);
    EXPECT_EQ(set.hid_inputs.size(), 1u);
    EXPECT_TRUE(set.hid_inputs.contains("/dev/hidraw2"));
    EXPECT_EQ(set.message, std::string(controller_hotkey::kOpenFailedPrefix) + "Permission denied");
    ASSERT_EQ(set.gamepads.size(), 1u);
    EXPECT_EQ(set.gamepads[0].id, "Xbox:");  // no stable id to read

    // Game controllers missing: HID inputs are still delivered, the later failure wins.
    pads.list_error = "No joystick support";
    // Two failures meet in this scan: hidraw1 still cannot be opened and the gamepads cannot be
    // listed. There is one message, and the gamepad text replaces the earlier one.
    controller_hotkey::enumerate_controllers(set, sources);
    EXPECT_EQ(set.hid_inputs.size(), 1u);
    EXPECT_TRUE(set.gamepads.empty());
    EXPECT_EQ(set.message, std::string(controller_hotkey::kGamepadsUnavailablePrefix) + "No joystick support");

    // HID enumeration fails: no path set, open inputs left as they are.
    pads.list_error.reset();
    pads.pads[0]->open_error = "no mapping";
    devices.enumerate_error = "enumeration failed";
    controller_hotkey::enumerate_controllers(set, sources);
    // Without a path set nothing can be said about which devices have gone, so the open input must
    // survive this scan.
    EXPECT_FALSE(set.path_set);
    EXPECT_EQ(set.hid_inputs.size(), 1u);
    // The HID enumeration failed as well, but the gamepad failure comes later and hides it. Once
    // the gamepad opens again, the HID text appears, and it carries no prefix.
    EXPECT_EQ(set.message, std::string(controller_hotkey::kNoGamepadInterfacePrefix) + "no mapping");
    pads.pads[0]->open_error.reset();
    controller_hotkey::enumerate_controllers(set, sources);
    EXPECT_EQ(set.message, "enumeration failed");
}

TEST_F(DiscoveryTest, ReadingDrainsAtMost64ReportsAndTheNewestValidOneWins) {
    auto q = devices.add("/dev/hidraw1", kSwitchVid, kSwitchPid, 0xFF00, 1);
    ControllerSet set;
    controller_hotkey::enumerate_controllers(set, sources);
    // Never a valid report: no snapshot.
    q->reports.push_back({1, 2, 3});
    // An input that is open but has not yet delivered a valid report has no reading to show, so it
    // yields nothing rather than a snapshot at rest.
    EXPECT_TRUE(controller_hotkey::read_controller_snapshots(set, sources).empty());

    // Only the 64th report has button 0 down. Stopping a report early or reading one too many
    // would both show it released, so this one flag checks the limit as well as the rule that the
    // newest report wins.
    for (int i = 0; i < 100; ++i) q->reports.push_back(test_support::report5(i == 63 ? 0x04 : 0, 0, 0));
    q->reports[10] = std::vector<std::uint8_t>(63, 5);  // wrong size: ignored but counted
    q->reads = 0;
    auto first = controller_hotkey::read_controller_snapshots(set, sources);
    EXPECT_EQ(q->reads, 64);
    // 100 queued less 64 read leaves 36. The malformed report used up one of the 64 reads, so a
    // device that sends only such reports cannot hold a pass beyond the limit.
    EXPECT_EQ(q->reports.size(), 36u);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, "/dev/hidraw1");
    EXPECT_TRUE(first[0].buttons[0]);  // the 64th report
    EXPECT_EQ(first[0].sample_age_ms, 0u);
    // The remaining 36 fit within one call, and the last of them has no button down.
    auto second = controller_hotkey::read_controller_snapshots(set, sources);
    EXPECT_TRUE(q->reports.empty());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].buttons[0]);

    // The reading ages; from 90 ms on it is hidden but the input stays open.
    clock.advance(common::Millis(89));
    // No report has arrived since, so the last reading is delivered again with its age. The bound
    // is exact: 89 ms is still shown, 90 ms is not.
    auto aged = controller_hotkey::read_controller_snapshots(set, sources);
    ASSERT_EQ(aged.size(), 1u);
    EXPECT_EQ(aged[0].sample_age_ms, 89u);
    clock.advance(common::Millis(1));
    EXPECT_TRUE(controller_hotkey::read_controller_snapshots(set, sources).empty());
    EXPECT_EQ(set.hid_inputs.size(), 1u);
}

TEST_F(DiscoveryTest, AReadErrorRemovesOnlyThatInput) {
    auto bad = devices.add("/dev/hidraw1", kSwitchVid, kSwitchPid, 0xFF00, 1);
    auto good = devices.add("/dev/hidraw2", kSwitchVid, kSwitchPid, 0xFF00, 1);
    auto pad = pads.add(0xCAFE, 0x4037, "/dev/input/event9");
    pad->reading->a = true;
    ControllerSet set;
    controller_hotkey::enumerate_controllers(set, sources);
    good->reports.push_back(test_support::report5());
    // Set only after the enumeration, so the input opens normally and fails at its first read.
    bad->read_error = "No such device";
    auto snapshots = controller_hotkey::read_controller_snapshots(set, sources);
    ASSERT_EQ(snapshots.size(), 2u);
    // Snapshots of HID inputs come first, followed by the gamepads. The failed input leaves no
    // gap.
    EXPECT_EQ(snapshots[0].id, "/dev/hidraw2");
    EXPECT_EQ(snapshots[1].id, "Xbox:/dev/input/event9");
    EXPECT_TRUE(snapshots[1].buttons[0]);
    EXPECT_EQ(set.message, std::string(controller_hotkey::kInputGonePrefix) + "No such device");
    EXPECT_FALSE(set.hid_inputs.contains("/dev/hidraw1"));
    // Removing the input from the set must also close its handle.
    EXPECT_EQ(bad->open_handles, 0);
    EXPECT_GE(pads.updates, 1);

    // A gamepad that cannot be read drops only its own snapshot.
    pad->reading.reset();
    // The snapshot left is that of hidraw2. It sent nothing new, but the clock has not moved, so
    // its last reading is still fresh.
    EXPECT_EQ(controller_hotkey::read_controller_snapshots(set, sources).size(), 1u);
}

TEST(ScanChannel, HoldsOneResultAndDropsTheNextWithItsHandles) {
    FakeHidDevices devices;
    auto q = devices.add("/dev/hidraw1", kSwitchVid, kSwitchPid, 0xFF00, 1);
    test_support::FakeClock clock;
    // The gamepad source may be null; enumeration then covers HID devices only.
    controller_hotkey::ControllerSources sources{&devices, nullptr, &clock};
    auto channel = controller_hotkey::ScanChannel::make();
    // Each call starts with a new, empty set, so it opens a handle of its own. That makes the
    // handle count show which results are still alive.
    auto scan = [&] {
        controller_hotkey::ScanResult r{clock.now(), {}};
        controller_hotkey::enumerate_controllers(r.set, sources);
        return r;
    };
    EXPECT_EQ(channel->offer(scan()), controller_hotkey::ScanChannel::Offer::Sent);
    // The handle stays open because the set now lives in the channel.
    EXPECT_EQ(q->open_handles, 1);
    EXPECT_EQ(channel->offer(scan()), controller_hotkey::ScanChannel::Offer::Full);
    EXPECT_EQ(q->open_handles, 1);  // the dropped result's handle is closed
    auto taken = channel->take();
    ASSERT_TRUE(taken);
    // Taking empties the slot, so a second take finds nothing until another offer is made.
    EXPECT_FALSE(channel->take());
    channel->close_receiver();
    EXPECT_EQ(channel->offer(scan()), controller_hotkey::ScanChannel::Offer::Closed);
    // The one open handle belongs to the result taken above. The refused offer has closed its own.
    EXPECT_EQ(q->open_handles, 1);
}

TEST(ScanThread, ScansUntilShutdownAndLeavesWithinTheWake) {
    FakeHidDevices devices;
    devices.add("/dev/hidraw1", kSwitchVid, kSwitchPid, 0xFF00, 1);
    common::Runtime runtime;
    auto channel = controller_hotkey::ScanChannel::make();
    controller_hotkey::ControllerSources sources{&devices, nullptr, &common::system_clock()};
    // The thread uses this test's locals by reference, so it has to be joined before they go out
    // of scope.
    std::thread scanner([&] { controller_hotkey::controller_scan_thread(runtime, channel, sources); });
    // The first scan arrives at once; the thread then parks for a second.
    std::optional<controller_hotkey::ScanResult> first;
    // Polls for up to about two seconds, since the moment of the first scan depends on the thread
    // scheduler.
    for (int i = 0; i < 2000 && !first; ++i) {
        first = channel->take();
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->set.hid_inputs.size(), 1u);
    // Must come before the join: the scan thread runs until shutdown begins.
    runtime.begin_shutdown();
    scanner.join();  // a park that did not end at the wake would hold this for the full second
    EXPECT_TRUE(channel->sender_closed());
    // Nothing further was queued, so the shutdown ended the thread without another scan.
    EXPECT_FALSE(channel->take());
}

}  // namespace

namespace {

// Steps of one scan gate: the seam's change count, the time, and what the enumeration found.
TEST(ScanGate, EnumeratesOnlyWhenAnEmptyListCouldHaveChanged) {
    using controller_hotkey::ScanGate;
    using common::Millis;
    const common::SteadyTime t0{Millis(100000)};
    // The three outcomes the gate has to tell apart. Only the first, a successful scan that found
    // nothing, can lead to skipped scans.
    ControllerSet empty;
    empty.path_set.emplace();
    ControllerSet failed;  // HID enumeration failed: no path set, a message
    failed.message = "x";
    ControllerSet found;
    found.path_set.emplace();
    found.gamepads.push_back({"Xbox:1", nullptr});

    // The result is null exactly in the rows where no enumeration is expected.
    struct Step {
        const char* what;
        std::optional<std::uint64_t> changes;
        long long at_ms;
        bool enumerate;
        const ControllerSet* result;  // what that enumeration found
    };
    // Each row builds on those before it. The change at 13000 still forces scans at 17000 but no
    // longer at 18001, so settling takes about five seconds. The rescan at 11000 comes ten seconds
    // after the last enumeration, at 1000, and does not start a new settling time. Losing the
    // controller at 31000 does start one, which is why 35000 still scans although the count last
    // changed at 19000.
    const Step steps[] = {
        {"the first pass", 3, 0, true, &empty},
        {"within the settle time of the first pass", 3, 1000, true, &empty},
        {"settled, nothing changed", 3, 6000, false, nullptr},
        {"still nothing", 3, 7000, false, nullptr},
        {"the full rescan", 3, 11000, true, &empty},
        {"after the rescan", 3, 12000, false, nullptr},
        {"an interface came", 4, 13000, true, &empty},
        {"settling after the change", 4, 17000, true, &empty},
        {"settled again", 4, 18001, false, nullptr},
        {"a change finds a controller", 5, 19000, true, &found},
        {"a found controller keeps the scan", 5, 30000, true, &found},
        {"the controller went", 5, 31000, true, &empty},
        {"empty but settling", 5, 35000, true, &failed},
        {"a failure keeps the scan", 5, 45000, true, &empty},
        {"no change count at all", std::nullopt, 46000, true, &empty},
        {"the count is back (counts as a change)", 5, 47000, true, &empty},
    };
    // One gate serves all rows, since it has to remember the last count, result and times; the
    // rows cannot be reordered or run singly.
    ScanGate gate;
    for (const Step& s : steps) {
        const common::SteadyTime now = t0 + Millis(s.at_ms);
        EXPECT_EQ(gate.must_enumerate(s.changes, now), s.enumerate) << s.what;
        // The gate learns of a result only when an enumeration took place, and its next answer
        // depends on it. A skipped pass reports nothing back.
        if (s.enumerate && s.result) gate.enumerated(*s.result, s.changes, now);
    }
}

}  // namespace
