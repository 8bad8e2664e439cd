// The diagnostics and native probes over the simulated receiver, and the probe modes of the real
// executable run as children in a temporary folder.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/probes.h"
#include "common/json_write.h"
#include "support/fake_clock.h"
#include "support/file_util.h"
#include "support/pulse_server.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"
#include "tovren_version.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::SimReceiver;

// Serves as the handler index, as the id given to set_report and as byte 0 of the stored report,
// so the three have to stay equal.
constexpr std::uint8_t kDeadZoneReport = 11;

// Starts from the default handlers and adds one entry. Its first callback answers with the stored
// report whose key is byte 0 of the request, and the second callback stays null.
SimReceiver::HandlerTable with_report_11() {
    auto t = SimReceiver::default_handlers();
    t[kDeadZoneReport] = {[](SimReceiver::Firmware& fw, const hid::Report& a) { return fw.reports.at(a[0]); },
                          nullptr};
    return t;
}

// Each line is parsed by itself, so a blank or cut-off line throws and fails the calling test. The
// helper thus also proves that the log is one whole JSON value per line.
std::vector<json> log_lines(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(test_support::slurp(file));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

// Returns the first match as a pointer into the given vector, so it is valid only while that
// vector lives. The contains check comes first because operator[] on a const json may not be used
// with a missing key; the header line of an export, for one, need not have an "event".
const json* find_event(const std::vector<json>& lines, const std::string& event) {
    for (const auto& l : lines)
        if (l.contains("event") && l["event"] == event) return &l;
    return nullptr;
}

int sends(const SimReceiver& sim) {
    int n = 0;
    // Calls are counted per report id, so the total needs a sum over 0 to 255. The counter is an
    // int because a std::uint8_t would wrap from 255 back to 0 and the loop would not end.
    for (int id = 0; id < 256; ++id) n += sim.calls(test_support::SimOp::Send, static_cast<std::uint8_t>(id));
    return n;
}

TEST(DiagnosticsProbe, ReportsTheReceiverAndExportsItsOwnLog) {
    test_support::TempDir dir;
    test_support::FakeClock clock;
    SimReceiver sim{clock, with_report_11()};
    const auto path = sim.add_receiver();
    hid::Report r11{};
    r11[0] = kDeadZoneReport;
    r11[1] = 0xAB;
    sim.set_report(path, kDeadZoneReport, r11);

    // The test does not create "out", so it passes only if the probe makes the report's parent
    // folder.
    const fs::path output = dir / "out" / "diag.json";
    EXPECT_EQ(app::run_diagnostics_probe(output, sim, clock), 0);
    const json report = json::parse(test_support::slurp(output));

    EXPECT_EQ(report["version"], tovren::kConsoleVersion);
    EXPECT_EQ(report["firmware"], "1.0.0-sim");
    EXPECT_EQ(report["export"], "diag.log");
    // The status names the folder by its last part alone; the absolute temporary path must not
    // appear here.
    EXPECT_EQ(report["status"]["directory"], "diagnostics-probe");
    EXPECT_EQ(report["status"]["dropped"], 0);
    EXPECT_TRUE(report["status"]["lastError"].is_null());
    EXPECT_EQ(report["receiver"]["vendorId"], 0x054C);
    EXPECT_EQ(report["receiver"]["productName"], "Tovren Receiver Sim");
    EXPECT_TRUE(report["receiver"]["serialNumber"].is_null());
    EXPECT_EQ(report["receiver"]["connectionKey"], "");
    // Members in byte order, pretty-printed.
    EXPECT_EQ(test_support::slurp(output).rfind("{\n  \"export\": \"diag.log\",\n  \"firmware\"", 0), 0u);

    // The probe's own log lies beside the report; its export carries the receiver counters.
    const auto logged = log_lines(dir / "out" / "diagnostics-probe" / "console.jsonl");
    // An ASSERT, since the next line dereferences the result and a missing event would otherwise
    // crash the test program.
    ASSERT_NE(find_event(logged, "probe.start"), nullptr);
    EXPECT_EQ((*find_event(logged, "probe.start"))["data"]["version"], tovren::kConsoleVersion);
    const json* read = find_event(logged, "probe.hid_read");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ((*read)["data"]["connected"], true);
    EXPECT_EQ((*read)["data"]["reason"], "read_only_probe");
    EXPECT_EQ((*read)["data"]["report"], 11);
    EXPECT_EQ((*read)["data"]["length"], 64);
    // The payload is lower-case hex with two digits per byte, so four characters cover the two
    // bytes set above: 11 gives "0b" and 0xAB gives "ab". The length of 64 counts bytes, not
    // digits.
    EXPECT_EQ((*read)["data"]["payload"].get<std::string>().substr(0, 4), "0bab");

    const auto exported = log_lines(dir / "out" / "diag.log");
    // Three lines are the least that can hold the header, the read event and the closing receiver
    // record. The ASSERT also guards front() and back(), which are undefined on an empty vector.
    ASSERT_GE(exported.size(), 3u);
    EXPECT_EQ(exported.front()["format"], "tovren-diagnostics");
    EXPECT_NE(find_event(exported, "probe.hid_read"), nullptr);
    EXPECT_EQ(exported.back()["event"], "receiver.firmware_diagnostics");
    // The same id takes two forms: the report holds the number 0x054C, which is 1356, while the
    // export holds four lower-case hex digits as text.
    EXPECT_EQ(exported.back()["data"]["vendor_id"], "054c");
    EXPECT_EQ(exported.back()["data"]["telemetry"]["uptime_ms"], 12345);

    EXPECT_EQ(sends(sim), 0);  // read-only
}

// A missing receiver is a normal result: the status stays 0, both receiver fields are null, the
// log gets a warning and the export ends without a firmware record.
TEST(DiagnosticsProbe, WithoutReceiver) {
    test_support::TempDir dir;
    test_support::FakeClock clock;
    SimReceiver sim{clock};
    const fs::path output = dir / "diag.json";
    EXPECT_EQ(app::run_diagnostics_probe(output, sim, clock), 0);
    const json report = json::parse(test_support::slurp(output));
    EXPECT_TRUE(report["receiver"].is_null());
    EXPECT_TRUE(report["firmware"].is_null());
    const auto logged = log_lines(dir / "diagnostics-probe" / "console.jsonl");
    const json* warn = find_event(logged, "probe.no_receiver");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ((*warn)["level"], "warn");
    EXPECT_EQ((*warn)["data"], json({{"connected", false}}));
    // The vector passed here is a temporary, so the returned pointer may only be compared with
    // nullptr, never read through.
    EXPECT_EQ(find_event(log_lines(dir / "diag.log"), "receiver.firmware_diagnostics"), nullptr);
}

TEST(DiagnosticsProbe, ErrorsBecomeTheReport) {
    test_support::TempDir dir;
    test_support::FakeClock clock;
    SimReceiver sim{clock};
    const std::string invalid = R"({"error":"诊断输出目录无效"})";
    // Neither path has a file name: filename() is empty for "/" as well as for an empty path.
    // Comparing the whole compact text also shows that "error" is the only key.
    for (const fs::path& bare : {fs::path("/"), fs::path()}) {
        EXPECT_EQ(common::json::write_compact(app::diagnostics_probe_report(bare, sim, clock)), invalid)
            << bare;
    }
    // The export's place is taken by a folder: its write error is the whole report.
    fs::create_directories(dir / "diag.log" / "inside");
    // The folder in the way holds another folder, so it is not empty and a plain remove could not
    // clear the place for the export either.
    const auto report = app::diagnostics_probe_report(dir / "diag.json", sim, clock);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(report.contains("error"));
    EXPECT_NE(report["error"].get<std::string>(), "");
}

TEST(NativeProbe, RecordsBothConnectsAndTheIdentityBytes) {
    test_support::FakeClock fake;
    test_support::HookedClock clock{fake, app::kNativeProbePause};
    SimReceiver sim{fake};
    const auto path = sim.add_receiver();
    // Kept in the type the probe returns. Converting it to the plain json alias would sort the
    // keys and make the check of the declared order below meaningless.
    auto report = app::native_probe_report(sim, clock);
    // "first" comes from the connect before the pause and "device" from the one after it, so they
    // are equal while the receiver stays plugged in.
    EXPECT_EQ(report["device"], report["first"]);
    EXPECT_EQ(report["first"]["id"], 1);
    EXPECT_EQ(report["first"]["productName"], "Tovren Receiver Sim");
    const hid::Report identity = sim.report(path, 1);
    // The identity report appears as an array of 64 numbers. The size is asserted first so that
    // the loop compares existing elements only.
    ASSERT_EQ(report["receiver"].size(), 64u);
    for (std::size_t i = 0; i < identity.size(); ++i) EXPECT_EQ(report["receiver"][i], identity[i]) << i;
    // The records keep their declared key order.
    EXPECT_EQ(report["device"].begin().key(), "id");
    EXPECT_EQ(sends(sim), 0);
}

TEST(NativeProbe, NoticesAReceiverLostDuringThePause) {
    test_support::FakeClock fake;
    test_support::HookedClock clock{fake, app::kNativeProbePause};
    SimReceiver sim{fake};
    const auto path = sim.add_receiver();
    // The hook runs inside the probe's own pause, which puts the loss exactly between the two
    // connects without real waiting. "first" is therefore filled, while "device" and "receiver",
    // which depend on the second connect, are null.
    clock.on_sleep = [&] { sim.unplug(path); };
    auto report = app::native_probe_report(sim, clock);
    EXPECT_EQ(report["first"]["id"], 1);
    EXPECT_TRUE(report["device"].is_null());
    EXPECT_TRUE(report["receiver"].is_null());

    SimReceiver empty{fake};
    auto none = app::native_probe_report(empty, clock);
    EXPECT_EQ(common::json::write_compact(none), R"({"device":null,"first":null,"receiver":null})");
}

// ---- The real executable ----

struct Child {
    // Holds the exit code of a child that ended by itself, 126 if its setup failed, 127 if the
    // program could not be started, and -1 if it was ended by a signal.
    int status = -1;
    std::string out, err;
};

// Runs the console in `cwd` with its standard output and error in files there.
Child run_console(const std::vector<std::string>& args, const fs::path& cwd) {
    const fs::path out = cwd / ".stdout", err = cwd / ".stderr";
    std::vector<std::string> storage{TOVREN_CONSOLE_EXE};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once storage has its final size. A later insert could move the
    // strings, and short ones keep their text inside the object, so argv would dangle. execv also
    // needs the closing null pointer.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Both vectors are complete before the fork, so the child only makes plain system calls and
    // allocates nothing. That matters when the test process has other threads, since one of them
    // could hold the allocator's lock at that moment.
    pid_t pid = ::fork();
    if (pid == 0) {
        // O_CLOEXEC closes this descriptor at the exec, while the copies that dup2 puts on 1 and 2
        // do not inherit the flag and stay open for the program.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // chdir comes last, so a relative output path still resolves from the parent's folder.
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // parent.
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Child c;
    // WEXITSTATUS has a meaning only when WIFEXITED is true, hence the check first.
    c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    c.out = test_support::slurp(out);
    c.err = test_support::slurp(err);
    // Both files go before returning, so the next run and checks of the folder's contents do not
    // meet them.
    fs::remove(out);
    fs::remove(err);
    return c;
}

TEST(ProbeModes, DiagnosticsProbeOfTheExecutable) {
    test_support::TempDir dir;
    // Has to come before the child starts, because execv passes on this process's environment. The
    // check of "data" below also needs that folder to exist, since fs::is_empty throws on a
    // missing path.
    dir.use_for_xdg();
    const fs::path output = dir / "reports" / "diag.json";
    fs::create_directories(output.parent_path());
    Child c = run_console({"--probe-diagnostics", "--probe-output=" + output.string()}, dir.path());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "");
    const json report = json::parse(test_support::slurp(output));
    EXPECT_EQ(report["version"], tovren::kConsoleVersion);
    EXPECT_EQ(report["export"], "diag.log");
    EXPECT_EQ(report["status"]["directory"], "diagnostics-probe");
    EXPECT_TRUE(fs::is_regular_file(dir / "reports" / "diag.log"));
    EXPECT_TRUE(fs::is_regular_file(dir / "reports" / "diagnostics-probe" / "console.jsonl"));
    // The user's own log folder is never touched.
    EXPECT_TRUE(fs::is_empty(dir / "data"));

    // With "/" there is no file that could hold even an error report, so the failure has to show
    // in the exit status and on standard error.
    Child root = run_console({"--probe-diagnostics", "--probe-output=/"}, dir.path());
    EXPECT_NE(root.status, 0);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The system's own wording after the prefix is left open.
    EXPECT_EQ(root.err.rfind("Cannot write the probe report /", 0), 0u) << root.err;
}

TEST(ProbeModes, NativeProbeWritesItsDefaultFile) {
    test_support::TempDir dir;
    dir.use_for_xdg();
    Child c = run_console({"--probe-native"}, dir.path());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "");
    // No output option is given, so the file lands under its default name in the child's working
    // folder.
    const json report = json::parse(test_support::slurp(dir / "native-probe.json"));
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    // Only the key names are checked, not the values. Parsing into the plain json type sorts them,
    // so their order in the file is not tested here.
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "first", "receiver"}));
}

TEST(ProbeModes, WebSyncProbeOfTheExecutable) {
    test_support::TempDir dir;
    dir.use_for_xdg();
    // The relative output path is taken from the child's working folder, and "out" does not exist
    // beforehand. The missing cache folder does not change the status: the recorded "Err" is the
    // expected result and the mode ends with 0.
    Child ok = run_console({"--probe-web-sync", "--offline", "--sync-cache=no-such-cache", "--sync-output=out/ws.json"},
                           dir.path());
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    const json record = json::parse(test_support::slurp(dir / "out" / "ws.json"));
    EXPECT_EQ(record["result"], json({{"Err", "Unsigned web sync permanently disabled"}}));
    EXPECT_EQ(record["disabled"], true);

    // A regular file stands where a parent folder is needed, so "blocker/ws.json" cannot be
    // created whatever the user's rights. This gives status 2.
    test_support::spit(dir / "blocker", "x");
    Child refused = run_console({"--probe-web-sync", "--sync-cache=c", "--sync-output=blocker/ws.json"}, dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("Web sync probe output refused: ", 0), 0u) << refused.err;
}

}  // namespace

namespace {

// Plain json walks an object in byte order, so the expected lists are written sorted. Comparing
// whole lists catches extra keys as well as missing ones.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(ProbeModes, GameAudioProbeCapturesTheDefaultDeviceAndListsTheHapticOutputs) {
    test_support::TempDir dir;
    dir.use_for_xdg();
    // "spk" is the stereo default that gets captured, and "haptic" is the four-channel one. The
    // report must list only the second under outputs and name the first in its status message.
    test_support::PulseServer pulse(dir / "pulse",
                                    {{"spk", 2, 48000, "float32le", "Desk Speakers", ""},
                                     {"haptic", 4, 48000, "s16le", "DualSense Wireless Controller",
                                      "front-left,front-right,rear-left,rear-right"}},
                                    "spk");
    ASSERT_TRUE(pulse.ready());
    std::vector<float> tone;
    // 4800 frames at 48000 Hz last 0.1 s and hold exactly 6 periods of 60 Hz, so the loop repeats
    // without a jump. Each value goes in twice, once per channel, giving 9600 floats.
    for (int i = 0; i < 4800; ++i) tone.insert(tone.end(), 2, 0.5f * std::sin(6.2831853f * 60 * i / 48000.0f));
    test_support::LoopPlayer player("spk", 2, 48000, tone);

    Child c = run_console({"--probe-game-audio"}, dir.path());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "");
    const json report = json::parse(test_support::slurp(dir / "game-audio-probe.json"));
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"hidWrites", "outputs", "renderWrites", "result", "status"}));
    EXPECT_EQ(report["hidWrites"], 0);
    EXPECT_EQ(report["renderWrites"], 0);
    EXPECT_EQ(report["outputs"], json::parse(R"({"Ok":[{"id":"haptic","name":"DualSense Wireless Controller"}]})"));
    EXPECT_EQ(report["result"], json::parse(R"({"Ok":null})"));
    const json& status = report["status"];
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"droppedFrames", "frames", "message", "params", "peak",
                                                         "recovering", "running"}));
    EXPECT_EQ(status["message"].get<std::string>().rfind("触觉声场：Desk Speakers · 环境滤震 · 48000 Hz", 0), 0u)
        << status["message"];
    EXPECT_GT(status["frames"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(status["params"], json::parse(R"({"ceilingDb":-2.0,"cutoffHz":145.0,"detail":0.25,"impact":0.75,)"
                                            R"("mixOrdinary":false,"mode":"impact","sensitivityDb":3.0,)"
                                            R"("suppression":0.9,"version":2})"));
    // 0.9 as a float is about 0.89999998 when widened to double. Finding "0.8999" in the text
    // would mean that the widened value was written instead of the short form.
    EXPECT_EQ(test_support::slurp(dir / "game-audio-probe.json").find("0.8999"), std::string::npos);

    // Without an audio service the probe keeps retrying until its timer ends it.
    const std::string server = pulse.server();
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    // The child inherits the address of a socket that does not exist. The saved address is put
    // back as soon as the child has ended.
    Child none = run_console({"--probe-game-audio", "--probe-output=" + (dir / "none.json").string()}, dir.path());
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_EQ(none.status, 0);
    const json failed = json::parse(test_support::slurp(dir / "none.json"));
    // Lost audio does not fail the probe: result stays Ok, and the trouble shows only in outputs
    // and in the recovering status.
    EXPECT_EQ(failed["result"], json::parse(R"({"Ok":null})"));
    EXPECT_TRUE(failed["outputs"].contains("Err"));
    EXPECT_EQ(failed["status"]["recovering"], true);
    EXPECT_EQ(failed["status"]["message"].get<std::string>().rfind("正在恢复音频转换（", 0), 0u);
}

}  // namespace
