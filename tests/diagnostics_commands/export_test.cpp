#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "common/files_faults.h"
#include "common/json_write.h"
#include "diagnostics/redact.h"
#include "diagnostics_commands/export.h"
#include "support/fake_clock.h"
#include "support/fake_file_dialog.h"
#include "support/file_util.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"
#include "tovren_version.h"

namespace {

namespace fs = std::filesystem;
using namespace diagnostics;
using common::FileDialogAnswer;
using Json = nlohmann::json;
using test_support::slurp;
using test_support::spit;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        out.push_back(text.substr(start, lf - start));
    }
    EXPECT_EQ(start, text.size()) << "text must end with LF";
    return out;
}

hid::Report counters(std::initializer_list<std::pair<std::size_t, std::uint8_t>> payload_bytes) {
    hid::Report r = test_support::counters_report();
    for (auto [at, value] : payload_bytes) r[at + 1] = value;
    return r;
}

// ---- report 22 ----

TEST(ReceiverCounters, DecodesTheFullRecord) {
    hid::Report r = counters({{1, 3}, {4, 0x81}, {5, 0x0B}, {6, 0x03}, {12, 0xFF}, {13, 0xFF}, {14, 0xFF}, {15, 0xFF},
                              {16, 0x34}, {17, 0x12}, {58, 0xFE}, {59, 0xFF}, {62, 7}});
    auto t = decode_receiver_counters(r);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["usb_mode"], "tovren");
    EXPECT_EQ((*t)["usb_mode_code"], 3);
    EXPECT_EQ((*t)["uptime_ms"], 12345);
    EXPECT_TRUE((*t)["last_report_age_ms"].is_null());
    EXPECT_EQ((*t)["usb"]["mounted"], true);
    EXPECT_EQ((*t)["usb"]["tovren_hid_guard_active"], true);
    EXPECT_EQ((*t)["usb"]["suspended"], false);
    EXPECT_EQ((*t)["usb"]["idle_hide_enabled"], true);
    EXPECT_EQ((*t)["usb"]["suspend_count"], 0x1234);
    EXPECT_EQ((*t)["usb"]["mount_report_completed_capped"], 7);
    EXPECT_EQ((*t)["ble"]["state"], "connected");
    EXPECT_EQ((*t)["ble"]["state_code"], 3);
    EXPECT_EQ((*t)["ble"]["host_ready"], true);
    EXPECT_EQ((*t)["ble"]["host_switch_paused"], true);
    EXPECT_EQ((*t)["ble"]["last_connect_status"], -2);
    EXPECT_EQ((*t)["wake"].size(), 4u);
    EXPECT_EQ((*t)["tovren"].size(), 3u);
    EXPECT_EQ((*t)["usb"].size(), 17u);
    EXPECT_EQ((*t)["ble"].size(), 17u);

    // The payload alone decodes the same.
    EXPECT_EQ(decode_receiver_counters(std::span(r).subspan(1)), t);
}

TEST(ReceiverCounters, StateBitsLegacyAndInvalidForms) {
    auto state = decode_receiver_counters(counters({{5, 0x04}}));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["ble"]["state"], "unknown");
    EXPECT_EQ((*state)["ble"]["state_code"], 4);

    auto legacy = decode_receiver_counters(counters({{1, 2}, {3, 0}}));
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*legacy, (Json{{"schema", 0}, {"legacy", true}, {"usb_mode", "xinput"}, {"usb_mode_code", 2},
                             {"controller_connected", true}}));

    EXPECT_FALSE(decode_receiver_counters(counters({{0, 2}})));  // format 2
    hid::Report wrong_id = test_support::counters_report();
    wrong_id[0] = 21;
    EXPECT_FALSE(decode_receiver_counters(wrong_id));
    EXPECT_FALSE(decode_receiver_counters(std::span(wrong_id).subspan(0, 40)));
}

TEST(ReceiverIdentity, FirmwareTextAndIds) {
    hid::Report r = test_support::identity_report({.firmware = "2.1.0"});
    EXPECT_EQ(firmware_text(r), "2.1.0");
    r[9] = 0xFF;  // invalid UTF-8 is replaced, not refused
    EXPECT_EQ(firmware_text(r), "\xEF\xBF\xBD.1.0");
    EXPECT_FALSE(firmware_text(std::span(r).subspan(0, 40)));
    EXPECT_EQ(hex_id(0x054C), "054c");
    EXPECT_EQ(hex_id(0xCAFE), "cafe");
    EXPECT_EQ(hex_id(0x0001), "0001");
}

// ---- the receiver record ----

struct Receiver {
    test_support::FakeClock clock;
    test_support::SimReceiver sim{clock};
    std::shared_ptr<hid::SharedBackend> shared = std::make_shared<hid::SharedBackend>(sim, clock);
    std::string path;

    explicit Receiver(test_support::ReceiverSpec spec = {}) { path = sim.add_receiver(spec); }
    ~Receiver() { sim.release_hangs(); }
    void connect() { shared->lock_backend().value()->connect_blocking(); }
    Json record() { return read_receiver_record(shared.get(), clock); }
};

// Holds the backend lock on another thread until destroyed.
class LockHolder {
public:
    explicit LockHolder(hid::SharedBackend& shared) {
        std::promise<void> held;
        thread_ = std::thread([&shared, &held, gate = release_.get_future()] {
            auto lock = shared.lock_backend();
            held.set_value();
            gate.wait();
        });
        held.get_future().wait();
    }
    ~LockHolder() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::thread thread_;
};

TEST(ReceiverRecord, ConnectedReceiverGivesFirmwareAndCounters) {
    Receiver rx;
    rx.connect();
    const Json r = rx.record();
    EXPECT_EQ(r["connected"], true);
    EXPECT_EQ(r["vendor_id"], "054c");
    EXPECT_EQ(r["product_id"], "0ce6");
    EXPECT_EQ(r["firmware"], "1.0.0-sim");
    EXPECT_EQ(r["telemetry"]["uptime_ms"], 12345);
    EXPECT_FALSE(r.contains("error"));
}

TEST(ReceiverRecord, NoReceiverOrNoBackend) {
    Receiver rx;  // never connected
    EXPECT_EQ(rx.record(), (Json{{"connected", false}}));
    EXPECT_EQ(read_receiver_record(nullptr, rx.clock), (Json{{"connected", false}}));
}

TEST(ReceiverRecord, MaintenanceReceiverIsNotAsked) {
    test_support::ReceiverSpec spec;
    spec.vendor_id = hid::kVendorMaintenance;
    spec.product_id = hid::kProductMaintenance;
    Receiver rx(spec);
    rx.connect();
    const int gets_before = rx.sim.calls(test_support::SimOp::Get, hid::report_id::kStatusCounters);
    EXPECT_EQ(rx.record(), (Json{{"connected", true}, {"maintenance", true}, {"vendor_id", "cafe"},
                                 {"product_id", "4041"}, {"info_available", false}}));
    EXPECT_EQ(rx.sim.calls(test_support::SimOp::Get, hid::report_id::kStatusCounters), gets_before);
}

TEST(ReceiverRecord, BadOrFailedCountersAreRecorded) {
    Receiver rx;
    rx.connect();
    rx.sim.set_report(rx.path, hid::report_id::kStatusCounters, counters({{0, 2}}));
    Json r = rx.record();
    EXPECT_EQ(r["error"], kInvalidCounters);
    EXPECT_EQ(r["firmware"], "1.0.0-sim");

    rx.sim.inject({.kind = test_support::Fault::Kind::Error, .op = test_support::SimOp::Get,
                   .report = hid::report_id::kStatusCounters});
    r = rx.record();
    EXPECT_EQ(r["connected"], true);
    ASSERT_TRUE(r["error"].is_string());
    EXPECT_NE(r["error"], kInvalidCounters);
    EXPECT_FALSE(r.contains("telemetry"));
}

TEST(ReceiverRecord, HeldBackendLockGivesLockBusy) {
    Receiver rx;
    rx.connect();
    std::optional<LockHolder> holder;
    holder.emplace(*rx.shared);
    const long long slept_before = rx.clock.slept_ms();
    const Json r = rx.record();
    holder.reset();
    EXPECT_EQ(r, (Json{{"connected", false}, {"error", kHidLockBusy}}));
    // It waited out the whole attempt on its clock, in steps.
    EXPECT_EQ(rx.clock.slept_ms() - slept_before, kHidLockBudget.count());
    EXPECT_GE(rx.clock.sleeps(), kHidLockBudget.count() / kHidLockRetry.count());
}

// ---- the export ----

class ExportTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path logs = tmp / "logs";
    std::shared_ptr<Diagnostics> diag = Diagnostics::start(logs);
    test_support::FakeFileDialog dialog;
    test_support::FakeClock clock;

    void SetUp() override {
        tmp.use_for_xdg();
        diag->log(Level::Info, "app.start", {{"version", "t"}});
        diag->log(Level::Error, "hid.read.failed", {{"error", "boom"}});
        ASSERT_TRUE(diag->flush(std::chrono::seconds(5)));
        ASSERT_TRUE(fs::exists(log_file_path(logs, 0)));
    }
    common::Expected<std::optional<std::string>> run(const fs::path& target, hid::SharedBackend* backend = nullptr) {
        dialog.answer(FileDialogAnswer::chosen(target));
        return export_diagnostics(*diag, backend, dialog, clock);
    }
};

TEST_F(ExportTest, WritesHeaderHistoryAndReceiverLine) {
    Receiver rx;
    rx.connect();
    const fs::path out = tmp / "out.log";
    auto result = run(out, rx.shared.get());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), out.string());

    const auto lines = lines_of(slurp(out));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::string(R"({"dropped":0,"format":"tovren-diagnostics","schema":1,"version":")") +
                            tovren::kConsoleVersion + "\"}");
    EXPECT_EQ(std::string(tovren::kConsoleVersion), "0.4.38");
    EXPECT_NE(lines[1].find("\"event\":\"app.start\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"event\":\"hid.read.failed\""), std::string::npos);
    const Json last = Json::parse(lines[3]);
    EXPECT_EQ(last["session"], "export");
    EXPECT_EQ(last["level"], "info");
    EXPECT_EQ(last["event"], "receiver.firmware_diagnostics");
    EXPECT_EQ(last["data"]["firmware"], "1.0.0-sim");
    EXPECT_TRUE(last["data"]["telemetry"].is_object());
    EXPECT_EQ(lines[3].rfind(R"({"time_ms":)", 0), 0u);

    const auto asked = dialog.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "导出诊断日志");
    EXPECT_EQ(asked[0].default_name, "Tovren-diagnostics.log");
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0].label, "诊断日志 (*.log)");
    EXPECT_EQ(asked[0].filters[0].pattern, "*.log");
    EXPECT_EQ(asked[0].default_extension, "log");
}

TEST_F(ExportTest, LockBusyStillExports) {
    Receiver rx;
    rx.connect();
    std::optional<LockHolder> holder;
    holder.emplace(*rx.shared);
    auto result = run(tmp / "busy.log", rx.shared.get());
    holder.reset();
    ASSERT_TRUE(result) << result.error();
    const auto lines = lines_of(slurp(tmp / "busy.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Json::parse(lines.back())["data"], (Json{{"connected", false}, {"error", "hid_lock_busy"}}));
}

TEST_F(ExportTest, CancelAndDialogErrorWriteNothing) {
    dialog.answer(FileDialogAnswer::cancelled());
    auto cancelled = export_diagnostics(*diag, nullptr, dialog, clock);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled.value().has_value());

    dialog.answer(FileDialogAnswer::failed("保存文件选择失败：12"));
    auto failed = export_diagnostics(*diag, nullptr, dialog, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "保存文件选择失败：12");
    EXPECT_EQ(test_support::names_in(tmp.path()),
              (std::set<std::string>{"cache", "config", "data", "logs", "runtime", "state"}));
}

TEST_F(ExportTest, RefusesTheLiveLogInEveryDisguise) {
    ASSERT_TRUE(diag->flush(std::chrono::seconds(5)));
    spit(log_file_path(logs, 1), "old generation\n");
    const std::string live_before = slurp(log_file_path(logs, 0));
    fs::create_directories(tmp / "elsewhere");
    fs::create_symlink(log_file_path(logs, 0), tmp / "elsewhere" / "link.log");
    fs::create_symlink(logs, tmp / "logs-link");
    fs::create_directories(tmp / "other");
    fs::create_hard_link(log_file_path(logs, 1), tmp / "other" / "hard.log");
    fs::create_symlink(log_file_path(logs, 2), tmp / "elsewhere" / "dangling.log");

    const fs::path cases[] = {
        logs / "console.jsonl",
        logs / "CONSOLE.JSONL",           // other letter case, same folder
        logs / "Console.1.Jsonl",
        logs / "console.2.jsonl",         // not there yet, still the live name
        tmp / "logs-link" / "console.jsonl",  // the folder reached through a link
        tmp / "elsewhere" / "link.log",   // a link to the live file
        tmp / "other" / "hard.log",       // the same file under another name
        tmp / "elsewhere" / "dangling.log",  // a link to a generation not written yet
    };
    for (const fs::path& target : cases) {
        auto result = run(target);
        ASSERT_FALSE(result) << target;
        EXPECT_EQ(result.error(), "请导出到其他文件，不能覆盖正在记录的日志") << target;
    }
    EXPECT_EQ(slurp(log_file_path(logs, 0)), live_before);
    EXPECT_EQ(slurp(log_file_path(logs, 1)), "old generation\n");
    EXPECT_FALSE(fs::exists(log_file_path(logs, 2)));

    // The same name in another folder is an ordinary export.
    auto elsewhere = run(tmp / "other" / "console.jsonl");
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_EQ(lines_of(slurp(tmp / "other" / "console.jsonl")).size(), 4u);
}

TEST_F(ExportTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path out = tmp / "out" / "Tovren-diagnostics.log";
    fs::create_directories(out.parent_path());
    spit(out, "previous export\n");
    for (auto step : {common::FileStep::TempCreate, common::FileStep::Write, common::FileStep::Fsync,
                      common::FileStep::Rename}) {
        common::ScopedFileFault fault([step](common::FileStep s, const fs::path&) { return s == step ? ENOSPC : 0; });
        auto result = run(out);
        ASSERT_FALSE(result) << common::file_step_name(step);
        EXPECT_EQ(result.error(), common::system_error_text(ENOSPC));
        EXPECT_EQ(slurp(out), "previous export\n") << common::file_step_name(step);
        EXPECT_EQ(test_support::names_in(out.parent_path()), std::set<std::string>{"Tovren-diagnostics.log"});
    }
    // Without a fault the same target is replaced, its permissions kept.
    ::chmod(out.c_str(), 0640);
    auto ok = run(out);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_NE(slurp(out), "previous export\n");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ExportTest, LinkTargetIsWrittenThroughAndOddTargetsFail) {
    // A link the user chose elsewhere keeps pointing at the refreshed file.
    const fs::path real = tmp / "real.log";
    spit(real, "x");
    fs::create_symlink(real, tmp / "chosen.log");
    auto result = run(tmp / "chosen.log");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_symlink(tmp / "chosen.log"));
    EXPECT_EQ(lines_of(slurp(real)).size(), 4u);

    fs::create_directories(tmp / "a-folder.log");
    auto folder = run(tmp / "a-folder.log");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), kExportNotRegularFile);

    ASSERT_EQ(::mkfifo((tmp / "pipe.log").c_str(), 0600), 0);
    auto fifo = run(tmp / "pipe.log");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), kExportNotRegularFile);

    auto missing_dir = run(tmp / "no-such-dir" / "x.log");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error(), common::system_error_text(ENOENT));
}

TEST_F(ExportTest, HistoryErrorEndsTheExportBeforeWriting) {
    diag->stop();
    auto result = run(tmp / "never.log");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sending on a closed channel");
    EXPECT_FALSE(fs::exists(tmp / "never.log"));
}

// ---- records ----

TEST(StatusRecord, MembersAndOrder) {
    Status s;
    s.directory = "/x/logs";
    s.dropped = 3;
    EXPECT_EQ(common::json::write_compact(diagnostics_status_json(s)),
              R"({"directory":"/x/logs","dropped":3,"fileCount":3,"fileLimit":2097152,"lastError":null,"writeError":null})");
    s.last_error = Entry{7, "1-2", "error", "e", {{"error", "x"}}};
    s.write_error = "disk full";
    EXPECT_EQ(common::json::write_compact(diagnostics_status_json(s)),
              R"({"directory":"/x/logs","dropped":3,"fileCount":3,"fileLimit":2097152,)"
              R"("lastError":{"time_ms":7,"session":"1-2","level":"error","event":"e","data":{"error":"x"}},)"
              R"("writeError":"disk full"})");
}

TEST(DeviceRecord, HidesSerialAndKey) {
    EXPECT_TRUE(device_record_json(std::nullopt).is_null());
    hid::DeviceInfo info{5, 0x054C, 0x0CE6, "Receiver of /home/alice", std::string("SN1"), "abc", true};
    const auto j = device_record_json(info);
    EXPECT_EQ(j["id"], 5);
    EXPECT_EQ(j["vendorId"], 0x054C);
    EXPECT_TRUE(j["serialNumber"].is_null());
    EXPECT_EQ(j["connectionKey"], "");
    EXPECT_EQ(j["displaySwitchSupported"], true);
    EXPECT_EQ(j["productName"], redact_text("Receiver of /home/alice", 100));
}

}  // namespace
