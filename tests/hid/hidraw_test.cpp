#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hid/linux/hidraw_device_api.h"
#include "hid/report.h"
#include "support/temp_dir.h"

namespace {

using hid::FailureKind;

TEST(HidrawErrno, VoidSet) {
    struct Case {
        int e;
        FailureKind want;
    } cases[] = {
        {ENODEV, FailureKind::Gone},   {ENXIO, FailureKind::Gone},     {ESHUTDOWN, FailureKind::Gone},
        {EIO, FailureKind::Gone},      {EBADF, FailureKind::BadHandle}, {ECANCELED, FailureKind::Aborted},
        {EPIPE, FailureKind::Other},   {ETIMEDOUT, FailureKind::Other}, {ENOTTY, FailureKind::Other},
        {EPROTO, FailureKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(hid::classify_errno(c.e), c.want) << c.e;
}

TEST(HidrawApi, FailsCleanlyWithoutDevices) {
    auto api = hid::make_hidraw_device_api();
    EXPECT_TRUE(api->enumerate());
    auto missing = api->open("/dev/hidraw-does-not-exist");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("No such file"), std::string::npos);
    // A node that is not hidraw opens, but its report calls fail without voiding.
    auto notraw = api->open("/dev/null");
    ASSERT_TRUE(notraw);
    hid::Report buf{1};
    auto got = notraw.value()->get_feature_report(buf);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().voids_connection());
    // With no hidraw node coming or going, asking for the change count neither blocks nor moves it.
    const auto before = api->interface_changes();
    EXPECT_EQ(api->interface_changes(), before);
}

// The change count follows hidraw nodes coming and going in the watched folder, and only those.
TEST(HidrawApi, ChangeCountFollowsTheHidrawNodes) {
    test_support::TempDir dir;
    const std::filesystem::path dev(dir.path());
    const auto make = [&](const char* name) { std::ofstream(dev / name).put('\n'); };
    make("hidraw0");
    auto api = hid::make_hidraw_device_api(dev.string());
    const auto start = api->interface_changes();
    ASSERT_TRUE(start);
    EXPECT_EQ(api->interface_changes(), start) << "nothing changed";
    make("ttyS9");
    EXPECT_EQ(api->interface_changes(), start) << "another node";
    make("hidraw3");
    EXPECT_EQ(api->interface_changes(), *start + 1) << "a node came";
    EXPECT_EQ(api->interface_changes(), *start + 1) << "counted once";
    std::filesystem::rename(dev / "hidraw3", dev / "hidraw4");
    EXPECT_EQ(api->interface_changes(), *start + 2) << "a node renamed";
    std::filesystem::remove(dev / "hidraw0");
    EXPECT_EQ(api->interface_changes(), *start + 3) << "a node went";
    // A waiter sees a change it has not counted yet.
    const auto seen = api->interface_changes();
    std::thread maker([&] { make("hidraw7"); });
    EXPECT_TRUE(api->wait_for_interface_change(*seen));
    maker.join();
    EXPECT_EQ(api->interface_changes(), *seen + 1);
}

// A waiter for interface changes returns at once for a count it has not seen, and otherwise
// sleeps until woken (a wake given before the wait counts too).
TEST(HidrawApi, ChangeWaitEndsOnAnUnseenCountOrAWake) {
    auto api = hid::make_hidraw_device_api();
    const auto seen = api->interface_changes();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(api->wait_for_interface_change(*seen + 1));
    api->wake_change_wait();
    EXPECT_TRUE(api->wait_for_interface_change(*seen));
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_TRUE(api->wait_for_interface_change(*seen));
        woke = true;
    });
    api->wake_change_wait();
    waiter.join();
    EXPECT_TRUE(woke);
}

}  // namespace
