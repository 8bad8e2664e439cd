// The native side under the pages' HID bridge: the simulated receiver's stored-setting model and
// native report layouts against the pages' table.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_switch/display_switch.h"

#include "hid/identity.h"
#include "hid/report.h"
#include "hid/report_table.h"
#include "hid/status_thread.h"
#include "support/fake_clock.h"
#include "support/sim_receiver.h"

namespace {

using hid::Report;
namespace rt = hid::report_table;

std::uint32_t u32_at(const Report& r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
           static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}
void put_u32(Report& r, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- Stored-setting model ----
// Layouts written out here in report bytes, independently of the table the model reads.

struct Layout {
    std::uint8_t id;
    std::size_t value, token_get, generation_get;
    int save_get, error_get;  // -1: the report has none
    std::size_t token_set, generation_set, value_set;
};
// Report 45 idle hide, 33 HD reserve ratio (no save state), 29 automatic stand-by (enabled).
const Layout kIdleHide{45, 2, 4, 5, 3, 9, 3, 4, 2};
const Layout kReserve{33, 2, 3, 4, -1, -1, 3, 4, 2};
const Layout kStandby{29, 2, 5, 9, 4, 13, 3, 4, 2};

class StoredSettingTest : public ::testing::Test {
protected:
    test_support::FakeClock clock;
    test_support::SimReceiver sim{clock};
    std::string path = sim.add_receiver();
    std::unique_ptr<hid::Device> dev = std::move(sim.open(path).value());

    Report get(std::uint8_t id) {
        Report r{};
        r[0] = id;
        EXPECT_EQ(dev->get_feature_report(r).value(), hid::kReportSize);
        return r;
    }
    // A set in the report's own layout: schema 1, the value, token and generation.
    Report write(const Layout& l, std::uint8_t value, std::uint8_t token, std::uint32_t generation) {
        Report s{};
        s[0] = l.id;
        s[1] = 1;
        s[l.value_set] = value;
        s[l.token_set] = token;
        put_u32(s, l.generation_set, generation);
        if (l.id == 29) s[8] = 10;  // minutes, 1-120
        return s;
    }
    void send(const Report& s) { EXPECT_TRUE(dev->send_feature_report(s)); }
};

TEST_F(StoredSettingTest, FreshReportsAreValidWithTheirSchemaAndLowestValues) {
    for (auto id : test_support::kStoredSettingReports) {
        auto r = get(id);
        EXPECT_EQ(r[0], id);
        EXPECT_EQ(r[1], 1) << "schema of report " << int(id);
    }
    EXPECT_EQ(get(29)[21], 1) << "stand-by minutes start at their lowest allowed value";
}

TEST_F(StoredSettingTest, AcceptedChangeEchoesTokenAdvancesGenerationAndSaves) {
    for (const Layout& l : {kIdleHide, kStandby}) {
        send(write(l, 1, 0x5A, 0));
        auto first = get(l.id);
        EXPECT_EQ(first[l.value], 1);
        EXPECT_EQ(first[l.token_get], 0x5A);
        EXPECT_EQ(u32_at(first, l.generation_get), 1u);
        EXPECT_EQ(first[l.save_get], 1) << "saving on the first read";
        for (int i = 0; i < 2; ++i) {
            auto later = get(l.id);
            EXPECT_EQ(later[l.save_get], 2);
            EXPECT_EQ(u32_at(later, l.error_get), 0u);
        }
        send(write(l, 0, 0x5B, 1));
        auto again = get(l.id);
        EXPECT_EQ(again[l.value], 0);
        EXPECT_EQ(u32_at(again, l.generation_get), 2u);
    }
    {  // report 33 keeps no save state: the change shows at once
        send(write(kReserve, 100, 7, 0));
        auto r = get(33);
        EXPECT_EQ(r[kReserve.value], 100);
        EXPECT_EQ(r[kReserve.token_get], 7);
        EXPECT_EQ(u32_at(r, kReserve.generation_get), 1u);
    }
}

TEST_F(StoredSettingTest, RefusedWritesChangeNothingButTheToken) {
    struct Case {
        const char* what;
        Layout l;
        std::function<void(Report&)> spoil;
    };
    const std::vector<Case> cases{
        {"stale generation", kIdleHide, [](Report& s) { put_u32(s, kIdleHide.generation_set, 7); }},
        {"enabled above 1", kIdleHide, [](Report& s) { s[2] = 2; }},
        {"unknown schema", kIdleHide, [](Report& s) { s[1] = 2; }},
        {"minutes 0", kStandby, [](Report& s) { s[8] = 0; }},
        {"minutes 121", kStandby, [](Report& s) { s[8] = 121; }},
        {"lights 2", kStandby, [](Report& s) { s[10] = 2; }},
        {"percent 101", kReserve, [](Report& s) { s[2] = 101; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Report before = get(c.l.id);
        Report s = write(c.l, 1, 0x33, u32_at(before, c.l.generation_get));
        c.spoil(s);
        send(s);
        Report after = get(c.l.id);
        EXPECT_EQ(after[c.l.token_get], 0x33) << "the token is echoed";
        EXPECT_EQ(after[c.l.value], before[c.l.value]);
        EXPECT_EQ(u32_at(after, c.l.generation_get), u32_at(before, c.l.generation_get));
        if (c.l.save_get >= 0) {
            EXPECT_EQ(after[c.l.save_get], 3);
            EXPECT_EQ(u32_at(after, c.l.error_get), test_support::kSettingRefusedCode);
        }
        if (c.l.id == 29) {
            EXPECT_EQ(after[21], before[21]) << "minutes unchanged";
        }
    }
}

TEST_F(StoredSettingTest, InjectedSaveErrorEndsTheNextSaveFailedOnce) {
    sim.fail_next_save(path, 45, 0x1234);
    send(write(kIdleHide, 1, 1, 0));
    EXPECT_EQ(get(45)[kIdleHide.save_get], 1);
    auto failed = get(45);
    EXPECT_EQ(failed[kIdleHide.save_get], 3);
    EXPECT_EQ(u32_at(failed, kIdleHide.error_get), 0x1234u);
    EXPECT_EQ(failed[kIdleHide.value], 1) << "the value itself was taken";
    send(write(kIdleHide, 0, 2, 1));
    get(45);
    auto saved = get(45);
    EXPECT_EQ(saved[kIdleHide.save_get], 2);
    EXPECT_EQ(u32_at(saved, kIdleHide.error_get), 0u);
}

TEST_F(StoredSettingTest, GenerationWrapsAtTwoToThe32) {
    Report r = get(45);
    put_u32(r, kIdleHide.generation_get, 0xFFFFFFFFu);
    sim.set_report(path, 45, r);
    send(write(kIdleHide, 1, 9, 0xFFFFFFFFu));
    EXPECT_EQ(u32_at(get(45), kIdleHide.generation_get), 0u);
}

// ---- Native report layouts against the pages' table ----

static_assert(hid::kReportSize == rt::kReportLength);
static_assert(hid::kPayloadSize == rt::kPayloadLength);
static_assert(hid::report_id::kIdentity == rt::kReport1);
static_assert(hid::report_id::kRuntimeStatus == rt::kReport9);
static_assert(hid::report_id::kStatusCounters == rt::kReport22);
static_assert(hid::report_id::kAddress == rt::kReport42);
static_assert(hid::report_id::kSwitchEvents == rt::kReport46);
static_assert(hid::kVendorMaintenance == rt::kMaintenanceVendorId);
static_assert(hid::kProductMaintenance == rt::kMaintenanceProductId);

// Report byte of a payload offset.
constexpr std::size_t at(std::size_t payload_offset) { return payload_offset + 1; }

TEST(NativeReportLayout, IdentityProbeReadsTheTablesOffsets) {
    Report r{};
    r[0] = rt::kReport1;
    std::memcpy(&r[at(rt::kR1Get_QKCF_Magic)], rt::kMagicConfig, rt::kR1Get_QKCF_MagicSize);
    r[at(rt::kR1Get_QKCF_Version)] = rt::kR1Get_QKCF_VersionValue;
    r[at(rt::kR1Get_QKCF_PayloadLength)] = rt::kR1Get_QKCF_PayloadLengthValue;
    r[at(rt::kR1Get_QKCF_Kind)] = rt::kR1Get_QKCF_KindValue;
    r[at(rt::kR1Get_QKCF_Capabilities)] = 0x01;
    auto plain = hid::check_identity_report(r);
    EXPECT_TRUE(plain.ok);
    EXPECT_FALSE(plain.display_switch_supported);
    r[at(rt::kR1Get_QKCF_Ext47)] = 0x04;  // display-switch events
    EXPECT_TRUE(hid::check_identity_report(r).display_switch_supported);
    r[at(rt::kR1Get_QKCF_Version)] = 2;
    EXPECT_FALSE(hid::check_identity_report(r).ok);

    Report update{};
    update[0] = rt::kReport1;
    std::memcpy(&update[at(rt::kR1Get_QKUP_Magic)], rt::kMagicUpdate, rt::kR1Get_QKUP_MagicSize);
    update[at(rt::kR1Get_QKCF_Version)] = 1;
    update[at(rt::kR1Get_QKCF_PayloadLength)] = 63;
    EXPECT_TRUE(hid::check_identity_report(update).ok);
}

TEST(NativeReportLayout, SimulatorReportsPutEveryFieldWhereTheTableSays) {
    test_support::IdentityFields f;
    f.capabilities = 0x81;
    f.display_switch = true;
    auto id = test_support::identity_report(f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[at(rt::kR1Get_QKCF_Magic)]), 4), rt::kMagicConfig);
    EXPECT_EQ(id[at(rt::kR1Get_QKCF_Version)], rt::kR1Get_QKCF_VersionValue);
    EXPECT_EQ(id[at(rt::kR1Get_QKCF_PayloadLength)], rt::kR1Get_QKCF_PayloadLengthValue);
    EXPECT_EQ(id[at(rt::kR1Get_QKCF_Kind)], rt::kR1Get_QKCF_KindValue);
    EXPECT_EQ(id[at(rt::kR1Get_QKCF_Capabilities)], 0x81);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[at(rt::kR1Get_QKCF_Firmware)])), f.firmware);
    EXPECT_EQ(id[at(rt::kR1Get_QKCF_Ext47)], 0x04);

    auto status = test_support::runtime_status_report(6, true, true);
    EXPECT_EQ(status[at(rt::kR9Get_Schema)], rt::kR9Get_SchemaValue);
    EXPECT_EQ(status[at(rt::kR9Get_Connected)], 1);
    EXPECT_EQ(status[at(rt::kR9Get_LevelValid)], 1);
    EXPECT_EQ(status[at(rt::kR9Get_Level)], 6);
    EXPECT_EQ(status[at(rt::kR9Get_ChargingKnown)], 1);
    EXPECT_EQ(status[at(rt::kR9Get_Charging)], 1);
    EXPECT_NE(status[at(rt::kR9Get_ChargeComplete)], 0);
    EXPECT_EQ(u32_at(status, at(rt::kR9Get_LevelAgeMs)), 0xFFFFFFFFu);

    auto counters = test_support::counters_report(2, 777);
    EXPECT_EQ(counters[at(rt::kR22Get_Format)], rt::kR22Get_FormatValue);
    EXPECT_EQ(counters[at(rt::kR22Get_UsbModeCode)], 2);
    EXPECT_EQ(counters[at(rt::kR22Get_ControllerConnected)], 1);
    EXPECT_EQ(u32_at(counters, at(rt::kR22Get_UptimeMs)), 777u);

    auto address = test_support::address_report("a4c1385e7d20");
    EXPECT_EQ(address[at(rt::kR42Get_Format)], rt::kR42Get_FormatValue);
    EXPECT_EQ(address[at(rt::kR42Get_AddressMarker0)], 0);
    EXPECT_EQ(address[at(rt::kR42Get_Address)], 0xA4);
    EXPECT_EQ(address[at(rt::kR42Get_Address) + rt::kR42Get_AddressSize - 1], 0x20);
    EXPECT_EQ(hid::address_from_report(address), "a4c1385e7d20");
    address[at(rt::kR42Get_AddressCheck)] ^= 1;
    EXPECT_EQ(hid::address_from_report(address), std::nullopt);

    auto event = test_support::switch_event_report(41, 2, 1, 1500, 90000);
    EXPECT_EQ(event[at(rt::kR46Get_Schema)], rt::kR46Get_SchemaValue);
    EXPECT_EQ(event[at(rt::kR46Get_Action)], 2);
    EXPECT_EQ(event[at(rt::kR46Get_Reason)], 1);
    EXPECT_EQ(u32_at(event, at(rt::kR46Get_Sequence)), 41u);
    EXPECT_EQ(u32_at(event, at(rt::kR46Get_T1)), 1500u);
    EXPECT_EQ(u32_at(event, at(rt::kR46Get_T2)), 90000u);
    auto decoded = display_switch::decode_switch_event(event);
    ASSERT_TRUE(decoded.has_value());
    const auto& e = decoded.value();
    EXPECT_EQ(e.sequence, 41u);
    EXPECT_EQ(e.action, 2);
    EXPECT_EQ(e.reason, 1);
    EXPECT_EQ(e.event_time, 1500u);
    EXPECT_EQ(e.report_time, 90000u);
}

}  // namespace
