/*
 * Pins down how a receiver is recognised and named: which HID interfaces count, which identity and
 * address reports are believed, and how addresses and paths become keys. The checks are called
 * directly with literal values or with reports from the test builders, some altered by a byte. The
 * inventory test at the end joins the parts, running the filter and the connection keys over a
 * simulated bus.
 */
#include <gtest/gtest.h>

#include "hid/identity.h"
#include "support/fake_clock.h"
#include "support/sim_receiver.h"

namespace {

using namespace hid;
using test_support::Report;

TEST(Address, NormalisesOrRefuses) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"A4:C1:38:5E:7D:20", "a4c1385e7d20"},
        {"a4-c1-38-5e-7d-20", "a4c1385e7d20"},
        {"a5c1385e7d20", std::nullopt},        // multicast: first octet odd
        {"00-00-00-00-00-00", std::nullopt},
        {"FF:FF:FF:FF:FF:FF", std::nullopt},
        {"a4c1385e7d2", std::nullopt},         // 11 digits
        {"a4c1385e7d2g", std::nullopt},
        {"a4 c1385e7d20", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_address(c.text), c.want) << c.text;
}

// The digests are written out in full, so any change to the hash or to the text fed into it shows
// up here, even one that still keeps upper and lower case paths equal.
TEST(Keys, BoardAndConnectionKeys) {
    EXPECT_EQ(board_key(std::string("A4:C1:38:5E:7D:20")), std::string("61a6c8e2ec6bb757092a6a35f9228413fc7bf5d6c266db4e5f983187d52c1c36"));
    EXPECT_EQ(connection_key("/dev/HIDRAW3"), std::string("6f0b102fbcb710b6df8e9a6ee7f648808a8f302fe661810da52e7bff695eeee2"));
    EXPECT_EQ(board_key(std::nullopt), std::nullopt);
    // The first octet 01 is odd, so the address is refused as multicast and gets no key.
    EXPECT_EQ(board_key(std::string("010203040506")), std::nullopt);
    EXPECT_EQ(connection_key("/dev/HIDRAW3"), connection_key("/dev/hidraw3"));
    EXPECT_EQ(connection_key("/dev/hidraw3").size(), 64u);
    EXPECT_TRUE(same_path("/dev/HidRaw3", "/dev/hidraw3"));
    EXPECT_FALSE(same_path("/dev/hidraw3", "/dev/hidraw4"));
}

// The usage that counts depends on the vendor: 0x057E needs usage 2, while 0x054C and 0xCAFE need
// usage 1.
TEST(InterfaceFilter, TakesOnlyTheReceiversVendorInterface) {
    struct Case {
        std::uint16_t vendor, page, usage;
        bool want;
    } cases[] = {
        {0x054C, 0xFF00, 1, true},  {0xCAFE, 0xFF00, 1, true},  {0x057E, 0xFF00, 2, true},
        {0x057E, 0xFF00, 1, false}, {0x054C, 0xFF00, 2, false}, {0x054C, 0xFF01, 1, false},
        {0x1234, 0xFF00, 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_receiver_interface(c.vendor, c.page, c.usage), c.want) << c.vendor;
}

TEST(IdentityReport, ChecksMagicAndMarks) {
    using test_support::IdentityFields;
    auto ok = check_identity_report(test_support::identity_report({.display_switch = true}));
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.display_switch_supported);

    // With the QKUP magic, zero capabilities and a zero byte 7 are accepted, but the display
    // switch flag is then ignored.
    auto update_mode = test_support::identity_report({.magic = "QKUP", .capabilities = 0, .display_switch = true});
    update_mode[7] = 0;
    auto up = check_identity_report(update_mode);
    EXPECT_TRUE(up.ok);
    EXPECT_FALSE(up.display_switch_supported);

    // Zero capabilities are refused under the default magic, unlike under QKUP above.
    Report no_config = test_support::identity_report({.capabilities = 0});
    Report bad_magic = test_support::identity_report({.magic = "QKXX"});
    Report bad_length = test_support::identity_report();
    bad_length[6] = 62;
    Report bad_mark = test_support::identity_report();
    bad_mark[7] = 2;
    for (const Report& r : {no_config, bad_magic, bad_length, bad_mark}) {
        auto res = check_identity_report(r);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.error, kProbeMismatchText);
    }
    Report good = test_support::identity_report();
    // The content is good, but a report cut to 63 bytes is refused.
    EXPECT_FALSE(check_identity_report(std::span(good.data(), 63)).ok);
}

TEST(AddressReport, ValidatesCheckByteAndMarks) {
    EXPECT_EQ(address_from_report(test_support::address_report("a4c1385e7d20")), "a4c1385e7d20");
    EXPECT_EQ(address_from_report(test_support::address_report("a4c1385e7d20", true)), std::nullopt);
    auto r = test_support::address_report("a4c1385e7d20");
    r[55] = 1;
    EXPECT_EQ(address_from_report(r), std::nullopt);
    // The report is rebuilt before each change, so a single altered byte causes the refusal.
    r = test_support::address_report("a4c1385e7d20");
    r[56] = 0x4C;
    EXPECT_EQ(address_from_report(r), std::nullopt);
    EXPECT_EQ(address_from_report(test_support::address_report("a5c1385e7d20")), std::nullopt);  // multicast
}

TEST(DeviceInfoJson, KeepsKeyOrderAndNull) {
    DeviceInfo d{7, 0x054C, 0x0CE6, "Tovren Receiver", std::nullopt, "ab", true};
    // The dumped text is compared, not the parsed value, because only the text shows key order;
    // 0x054C prints as 1356.
    EXPECT_EQ(device_info_json(d).dump(),
              R"({"id":7,"vendorId":1356,"productId":3302,"productName":"Tovren Receiver","serialNumber":null,)"
              R"("connectionKey":"ab","displaySwitchSupported":true})");
    EXPECT_EQ(device_info_json(std::optional<DeviceInfo>()).dump(), "null");
}

TEST(Inventory, ListsReceiverInterfacesInOrder) {
    test_support::FakeClock clock;
    test_support::SimReceiver sim(clock);
    // This decoy has a receiver's vendor and page but usage 1, so it must not appear among the two
    // listed interfaces.
    sim.add_decoy(0x057E, 0xFF00, 1);
    auto a = sim.add_receiver({.usb_serial = std::string("SIM-1")});
    auto b = sim.add_receiver({.vendor_id = 0x057E, .usage = 2});
    auto inv = hid_inventory(sim);
    ASSERT_TRUE(inv.ok);
    ASSERT_EQ(inv.interfaces.size(), 2u);
    EXPECT_EQ(inv.interfaces[0]["serialNumber"], "SIM-1");
    EXPECT_EQ(inv.interfaces[0]["connectionKey"], connection_key(a));
    EXPECT_TRUE(inv.interfaces[1]["serialNumber"].is_null());
    EXPECT_EQ(inv.interfaces[1]["vendorId"], 0x057E);
    EXPECT_EQ(inv.interfaces[1]["connectionKey"], connection_key(b));
}

}  // namespace
