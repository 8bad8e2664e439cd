/*
 * Runs the HID and platform commands against a simulated receiver and lets a test drive it with
 * one-line texts. The constructor registers the commands, starts the status thread on the shared
 * backend and may plug the receiver; control() then parses a line and changes the simulator, the
 * fake permission system or the plug state. path_ names the receiver: it is empty until the first
 * plug and kept after an unplug, so most verbs also accept an unplugged receiver. control()
 * returns "ok" or a text saying what was wrong, and checks arguments before it changes anything.
 */
#include "support/sim_host.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

#include "app/platform_commands.h"
#include "hid/commands.h"
#include "hid/report_table.h"
#include "hid/status_thread.h"

namespace test_support {
namespace {

std::vector<std::string> words(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The whole text must be a decimal number: "12x", "+5", an empty text and values beyond long long
// all give nullopt. A minus sign is accepted, so callers check the range themselves.
std::optional<long long> number(const std::string& text) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The range is checked before the cast, which would turn 256 into 0.
std::optional<std::uint8_t> report_number(const std::string& text) {
    auto v = number(text);
    if (!v || *v < 1 || *v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

SimOp op_named(std::string_view name) {
    if (name == "send") return SimOp::Send;
    if (name == "get") return SimOp::Get;
    if (name == "open") return SimOp::Open;
    throw common::CommandFailure("op must be send, get or open");
}

}  // namespace

SimHost::SimHost(common::CommandTable& commands, common::EventSink& events, bool plugged,
                 std::shared_ptr<display_switch::DisplaySwitch> display)
    : backend_(std::make_shared<hid::SharedBackend>(sim_, clock_)) {
    hid::register_commands(commands, backend_, sim_, clock_, [] { return false; });
    app::register_platform_commands(commands, permissions_);
    // A repair that succeeds lifts the block and the receiver appears, as after the udev trigger.
    permissions_->set_on_repaired([this] {
        (void)control("permission-clear");
        (void)control("plug");
    });
    // test_host_permission_repairs {}: how often the permission helper was run.
    commands.add("test_host_permission_repairs", common::CommandKind::Sync,
                 [this](const common::Json&, const common::CallContext&) {
                     return common::Reply::of(permissions_->helper_runs());
                 });

    // test_host_sim_calls {op, report}: calls of that kind that reached the receiver.
    commands.add("test_host_sim_calls", common::CommandKind::Sync,
                 [this](const common::Json& json, const common::CallContext&) {
                     common::Args args("test_host_sim_calls", json);
                     auto report = args.unsigned_integer("report");
                     // Without this the cast below would wrap, and 302 would be counted as report
                     // 46.
                     if (report > 255) args.invalid("report", "expected u8");
                     return common::Reply::of(sim_.calls(op_named(args.text("op")), static_cast<std::uint8_t>(report)));
                 });
    // test_host_sim_report {report}: the 64 bytes the receiver holds for that report.
    commands.add("test_host_sim_report", common::CommandKind::Sync,
                 [this](const common::Json& json, const common::CallContext&) {
                     common::Args args("test_host_sim_report", json);
                     auto report = args.unsigned_integer("report");
                     if (report > 255) args.invalid("report", "expected u8");
                     // Empty only before the first plug; after an unplug the last path is still
                     // asked.
                     if (path_.empty()) return common::Reply::fail("no simulated receiver");
                     auto bytes = sim_.report(path_, static_cast<std::uint8_t>(report));
                     return common::Reply::of(common::Json(std::vector<int>(bytes.begin(), bytes.end())));
                 });

    hid::StatusThreadDeps deps;
    deps.backend = backend_;
    // clock_ and events are passed as plain pointers, so both must outlive the status thread.
    deps.clock = &clock_;
    deps.events = &events;
    deps.display = std::move(display);
    hid::start_status_thread(runtime_, std::move(deps));
    // Comes last, so the receiver is added after the commands and the status thread are set up.
    if (plugged) control("plug");
}

// Hung calls are released first, since a thread stuck in one could not finish and would use up the
// 2000 ms wait. The backend is marked as shut down last, and only if its lock can be had.
SimHost::~SimHost() {
    sim_.release_hangs();
    runtime_.begin_shutdown();
    runtime_.await_tracked(clock_, common::Millis(2000));
    if (auto l = backend_->lock_backend()) l.value()->set_shutdown();
}

// The lock covers the whole line, so path_ and plugged_ change together; the repair callback
// enters here as well. Most conditions include the word count: "caps" alone falls through to
// "unknown sim line", while "caps 300" gets the usage text.
std::string SimHost::control(std::string_view line) {
    std::lock_guard lock(control_mutex_);
    auto w = words(line);
    if (w.empty()) return "empty sim line";
    const std::string& verb = w[0];
    if (verb == "plug") {
        if (plugged_) return "already plugged";
        // add_receiver is for the first plug only; later ones bring the known receiver back. The
        // path is stored again because replug returns the one to use from then on.
        path_ = path_.empty() ? sim_.add_receiver() : sim_.replug(path_);
        plugged_ = true;
        return "ok";
    }
    if (verb == "unplug" || verb == "replug") {
        if (!plugged_) return "no receiver plugged";
        if (verb == "unplug") {
            sim_.unplug(path_);
            plugged_ = false;
        } else {
            path_ = sim_.replug(path_);
        }
        return "ok";
    }
    if (verb == "release") {
        sim_.release_hangs();
        return "ok";
    }
    // hang-report holds up sends of the report, hang-read gets. Neither needs a receiver, so the
    // fault can be set before the first plug.
    if ((verb == "hang-report" || verb == "hang-read") && w.size() == 2) {
        auto id = report_number(w[1]);
        if (!id) return "report must be 1-255";
        Fault f;
        f.kind = Fault::Kind::Hang;
        f.op = verb == "hang-report" ? SimOp::Send : SimOp::Get;
        f.report = *id;
        sim_.inject(f);
        return "ok";
    }
    // bad-read N [SKIP]: after SKIP more gets of report N, the next one answers another report id.
    if (verb == "bad-read" && (w.size() == 2 || w.size() == 3)) {
        auto id = report_number(w[1]);
        auto skip = w.size() == 3 ? number(w[2]) : std::optional<long long>(0);
        if (!id || !skip || *skip < 0 || *skip > 1000) return "bad-read REPORT [SKIP]";
        Fault f;
        f.kind = Fault::Kind::WrongId;
        f.op = SimOp::Get;
        f.report = *id;
        f.skip = static_cast<int>(*skip);
        sim_.inject(f);
        return "ok";
    }
    if (verb == "save-error" && w.size() == 3) {
        auto id = report_number(w[1]);
        auto code = number(w[2]);
        // The code is an unsigned 32-bit value: -1 is refused and has to be written as 4294967295.
        if (!id || !code || *code < 0 || *code > 0xFFFFFFFFll) return "save-error REPORT CODE";
        if (path_.empty()) return "no simulated receiver";
        sim_.fail_next_save(path_, *id, static_cast<std::uint32_t>(*code));
        return "ok";
    }
    // caps BYTE7 [EXT42 [EXT47 [EXT40]]]: the capability bytes report 1 answers (payload bytes 7,
    // 42, 47 and 40). EXT42 left out reads 0; EXT47 and EXT40 left out keep their value.
    if (verb == "caps" && w.size() >= 2 && w.size() <= 5) {
        static constexpr std::size_t kCapsAt[] = {7, 42, 47, 40};  // payload offsets, in line order
        std::uint8_t values[4] = {};
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto v = number(w[i]);
            if (!v || *v < 0 || *v > 255) return "caps BYTE7 [EXT42 [EXT47 [EXT40]]]";
            values[i - 1] = static_cast<std::uint8_t>(*v);
        }
        if (path_.empty()) return "no simulated receiver";
        // The report is read, changed and written back, so the bytes this verb does not name keep
        // their values.
        auto r = sim_.report(path_, hid::report_id::kIdentity);
        for (std::size_t i = 0; i < 4; ++i) {
            // Indexes 0 and 1 are written in any case, 2 and 3 only if given: "caps 3 1 5" has
            // four words, so i = 2 passes (3 < 4), i = 3 does not, and byte 40 stays. The + 1
            // skips the report id in r[0]: payload byte 7 is r[8].
            if (i < 2 || i + 1 < w.size()) r[kCapsAt[i] + 1] = values[i];
        }
        sim_.set_report(path_, hid::report_id::kIdentity, r);
        return "ok";
    }
    // setup FLAGS [RESULT [CLEANUP]]: report 1 announces setup support with these setup fields
    // (payload bytes 43 = 1, 44 = FLAGS, 45 = RESULT, 46 = CLEANUP).
    if (verb == "setup" && w.size() >= 2 && w.size() <= 4) {
        std::uint8_t values[3] = {};
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto v = number(w[i]);
            if (!v || *v < 0 || *v > 255) return "setup FLAGS [RESULT [CLEANUP]]";
            values[i - 1] = static_cast<std::uint8_t>(*v);
        }
        if (path_.empty()) return "no simulated receiver";
        auto r = sim_.report(path_, hid::report_id::kIdentity);
        r[1 + 43] = 1;
        // Unlike EXT47 and EXT40 of caps, fields left out are written as 0: "setup 5" puts 5, 0, 0
        // into r[45] to r[47] and so clears an earlier RESULT.
        for (std::size_t i = 0; i < 3; ++i) r[1 + 44 + i] = values[i];
        sim_.set_report(path_, hid::report_id::kIdentity, r);
        return "ok";
    }
    // input-live: report 13 shows live controller input (both flag bits, input age 0); its clock
    // and frame counter move on at every read.
    if (verb == "input-live" && w.size() == 1) {
        if (path_.empty()) return "no simulated receiver";
        // Starts from zeros, not from the old report, so whatever is not set below reads 0.
        Report r{};
        r[0] = kInputStatusReport;
        r[kInputSchemaByte] = 1;
        r[kInputFlagsByte] = 0x03;
        r[kInputClockByte] = 0x10;
        r[kInputFramesByte] = 1;
        sim_.set_report(path_, kInputStatusReport, r);
        return "ok";
    }
    // calibration PHASE VALID: report 12 shows that phase and validity with a stored calibration
    // (session 7, generation 3, centers 2048 2050 2047 2049).
    if (verb == "calibration" && w.size() == 3) {
        auto phase = number(w[1]), valid = number(w[2]);
        if (!phase || !valid || *phase < 0 || *phase > 6 || *valid < 0 || *valid > 1) return "calibration PHASE VALID";
        if (path_.empty()) return "no simulated receiver";
        Report r{};
        r[0] = kCalibrationReport;
        r[kCalibrationSchemaByte] = 1;
        r[kCalibrationPhaseByte] = static_cast<std::uint8_t>(*phase);
        r[kCalibrationValidByte] = static_cast<std::uint8_t>(*valid);
        r[kCalibrationSessionByte] = 7;
        r[kCalibrationGenerationByte] = 3;
        const std::uint16_t centers[4] = {2048, 2050, 2047, 2049};
        for (std::size_t i = 0; i < 4; ++i) {
            // Low byte first: 2050 = 0x0802 becomes 02 08, and 2047 = 0x07FF becomes FF 07.
            r[kCalibrationCentersByte + 2 * i] = static_cast<std::uint8_t>(centers[i] & 0xFF);
            r[kCalibrationCentersByte + 2 * i + 1] = static_cast<std::uint8_t>(centers[i] >> 8);
        }
        r[kCalibrationSectorsByte] = 32;
        sim_.set_report(path_, kCalibrationReport, r);
        return "ok";
    }
    // switch-events: the receiver announces switch events (identity bit), read again on a replug.
    if (verb == "switch-events" && w.size() == 1) {
        // Being plugged matters here, unlike for the other report verbs: the replug below would
        // bring an unplugged receiver back while plugged_ still said false.
        if (path_.empty() || !plugged_) return "no receiver plugged";
        auto r = sim_.report(path_, hid::report_id::kIdentity);
        r[hid::report_table::kR1Get_QKCF_Ext47 + 1] |= 0x04;
        sim_.set_report(path_, hid::report_id::kIdentity, r);
        path_ = sim_.replug(path_);
        return "ok";
    }
    // switch-event SEQ ACTION REASON AGE_MS: what report 46 shows from now on.
    if (verb == "switch-event" && w.size() == 5) {
        auto seq = number(w[1]), action = number(w[2]), reason = number(w[3]), age = number(w[4]);
        if (!seq || !action || !reason || !age || *seq < 0 || *action < 0 || *action > 255 || *reason < 0 ||
            *reason > 255 || *age < 0)
            return "switch-event SEQ ACTION REASON AGE_MS";
        if (path_.empty()) return "no simulated receiver";
        // A fixed base time. The report gets 1000 and 1000 + AGE_MS, so an age of 250 gives 1000
        // and 1250, and only the difference carries the age.
        const auto t = static_cast<std::uint32_t>(1000);
        sim_.set_report(path_, hid::report_id::kSwitchEvents,
                        switch_event_report(static_cast<std::uint32_t>(*seq), static_cast<std::uint8_t>(*action),
                                            static_cast<std::uint8_t>(*reason), t,
                                            t + static_cast<std::uint32_t>(*age)));
        return "ok";
    }
    // loopback-corrupt N: the echo of the N-th next report-2 write is spoilt.
    if (verb == "loopback-corrupt" && w.size() == 2) {
        auto round = number(w[1]);
        if (!round || *round < 0 || *round > 1000) return "loopback-corrupt N";
        if (path_.empty()) return "no simulated receiver";
        sim_.corrupt_loopback(path_, static_cast<int>(*round));
        return "ok";
    }
    // full-config STATE ERROR [MODE]: the status that report 25 answers.
    if (verb == "full-config" && (w.size() == 3 || w.size() == 4)) {
        auto state = number(w[1]);
        auto error = number(w[2]);
        auto mode = w.size() == 4 ? number(w[3]) : std::optional<long long>(0);
        // ERROR is signed, so unlike in save-error a negative code is valid. MODE left out is set
        // to 0, not kept.
        if (!state || !error || !mode || *state < 0 || *state > 255 || *mode < 0 || *mode > 255 ||
            *error < INT32_MIN || *error > INT32_MAX)
            return "full-config STATE ERROR [MODE]";
        if (path_.empty()) return "no simulated receiver";
        auto model = sim_.full_config(path_);
        if (!model) return "no simulated receiver";
        // The model has its own mutex besides control_mutex_. Setting the three fields under one
        // lock keeps a reader that takes it from seeing a new state with an old error.
        std::lock_guard lock(model->m);
        model->state = static_cast<std::uint8_t>(*state);
        model->mode = static_cast<std::uint8_t>(*mode);
        model->error = static_cast<std::int32_t>(*error);
        return "ok";
    }
    // permission-block [installed]: a receiver node that refuses this user, with or without the
    // rule in effect; permission-clear ends the block.
    if (verb == "permission-block" && (w.size() == 1 || (w.size() == 2 && w[1] == "installed"))) {
        permissions_->set({FakePermissionSystem::receiver_node("/dev/hidraw-sim")}, {{"/dev/hidraw-sim", EACCES}});
        // Set on each block, so an earlier "installed" does not carry over to a plain
        // permission-block. The condition above has already checked the second word, so the count
        // is enough.
        permissions_->set_rule_installed(w.size() == 2);
        return "ok";
    }
    // A successful repair also runs this verb, through the callback set in the constructor, and
    // then plug; if the receiver is already plugged, that answer is dropped.
    if (verb == "permission-clear" && w.size() == 1) {
        permissions_->set({}, {});
        return "ok";
    }
    // repair-result CODE [TEXT...]: the exit status and output of the next helper runs.
    if (verb == "repair-result" && w.size() >= 2) {
        auto code = number(w[1]);
        if (!code || *code < 0 || *code > 255) return "repair-result CODE [TEXT...]";
        std::string text;
        // The words are joined with single spaces, so runs of blanks in the line shrink to one;
        // without TEXT the output is empty.
        for (std::size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
        permissions_->set_helper_result({true, static_cast<int>(*code), text});
        return "ok";
    }
    return "unknown sim line";
}

}  // namespace test_support
