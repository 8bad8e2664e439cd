/*
 * Runs the probe modes, which exercise the receiver, the audio system or the web sync once and
 * write what they found as a JSON report. The report functions do the work and return the JSON;
 * the run functions around them write it and give the exit code. For the diagnostics, native and
 * game audio probes that code is 0 whatever the report says, so failures must be read from the
 * report itself. add_probe_modes creates the real device and audio objects, while the report
 * functions take them by reference and work with other implementations too.
 */
#include "app/probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <atomic>

#include "app/battery.h"
#include "app/command_line.h"
#include "app/service_probes.h"
#include "app/web_sync.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics_commands/export.h"
#include "diagnostics/redact.h"
#include "game_audio/commands.h"
#include "game_audio/linux/pulse_audio_system.h"
#include "game_audio/params.h"
#include "game_audio/session.h"
#include "hid/backend.h"
#include "hid/identity.h"
#include "hid/linux/hidraw_device_api.h"
#include "tovren_version.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// Building the request and carrying it out can each fail. Both failures give nothing and drop the
// error, so callers can only treat the report as absent.
std::optional<hid::Report> read_report(hid::Backend& backend, std::uint64_t device_id, std::uint8_t report) {
    auto request = backend.make_read_request(device_id, report);
    if (!request) return std::nullopt;
    auto reply = hid::transact_read(request.value());
    if (!reply) return std::nullopt;
    return reply.value();
}

Json byte_array(const hid::Report& r) {
    Json a = Json::array();
    for (auto b : r) a.push_back(b);
    return a;
}

// A bare root (or nothing at all) has no folder to put the log and the export in.
bool has_parent(const fs::path& p) { return !p.empty() && p.has_relative_path(); }

// A bare file name has an empty parent: "probe.json" gives ".", which puts the log folder and the
// export into the current folder.
fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

Ordered error_report(const std::string& text) {
    Ordered r = Ordered::object();
    r["error"] = text;
    return r;
}

// What one pass over the receiver yielded. Without an identity the other two stay empty; with one,
// firmware and counters are read separately and either may be missing.
struct ReceiverReading {
    std::optional<hid::DeviceInfo> identity;
    std::optional<std::string> firmware;
    std::optional<Json> counters_record;  // set when report 22 was read
};

ReceiverReading read_receiver(hid::Backend& backend, diagnostics::Diagnostics& log) {
    ReceiverReading out;
    out.identity = backend.live_identity();
    // A missing receiver is a finding and not an error: it is logged, and the caller still writes
    // the export and the report.
    if (!out.identity) {
        log.log(diagnostics::Level::Warn, "probe.no_receiver", {{"connected", false}});
        return out;
    }
    const auto id = out.identity->id;
    // The export's reading of the text: the NUL padding after a short version is not part of it.
    if (auto r1 = read_report(backend, id, hid::report_id::kIdentity)) out.firmware = diagnostics::firmware_text(*r1);
    // Stays null in the log both when report 22 cannot be read and when it cannot be decoded. The
    // counters record tells the two apart: the first leaves it unset, the second gives it an error
    // member.
    Json telemetry = nullptr;
    const std::string vendor = diagnostics::hex_id(out.identity->vendor_id);
    const std::string product = diagnostics::hex_id(out.identity->product_id);
    if (auto r22 = read_report(backend, id, hid::report_id::kStatusCounters)) {
        auto decoded = diagnostics::decode_receiver_counters(*r22);
        Json record{{"connected", true}, {"vendor_id", vendor}, {"product_id", product},
                    {"firmware", out.firmware ? Json(*out.firmware) : Json(nullptr)}};
        if (decoded) {
            telemetry = *decoded;
            record["telemetry"] = *decoded;
        } else {
            record["error"] = diagnostics::kInvalidCounters;
        }
        out.counters_record = std::move(record);
    }
    Json data{{"connected", true},
              {"vendor_id", vendor},
              {"product_id", product},
              {"firmware", out.firmware ? Json(*out.firmware) : Json(nullptr)},
              {"telemetry", telemetry},
              {"reason", kDiagnosticsReadReason}};
    // This report goes into the log alone. When it cannot be read, its three members are left out
    // and the rest is still logged. The length counts bytes, so the hex text is twice as long.
    if (auto r11 = read_report(backend, id, kDiagnosticsExtraReport)) {
        data["report"] = kDiagnosticsExtraReport;
        data["length"] = r11->size();
        data["payload"] = common::encode_hex(*r11);  // text, so the log keeps it
    }
    log.log(diagnostics::Level::Info, "probe.hid_read", data);
    return out;
}

}  // namespace

Ordered diagnostics_probe_report(const fs::path& output, hid::DeviceApi& api, common::Clock& clock) {
    if (!has_parent(output)) return error_report(kDiagnosticsOutputInvalid);
    const fs::path folder = folder_of(output);

    auto log = diagnostics::start_diagnostics(folder / kDiagnosticsProbeLogDir);
    // Stops the log on every way out, including the early error returns. It is declared after the
    // log pointer and so destroyed before it, which keeps the reference valid. The order inside
    // matters as well: the writer is asked to stop before its end is awaited.
    struct StopLog {
        diagnostics::Diagnostics& d;
        ~StopLog() {
            d.stop();
            d.wait_writer_ended(diagnostics::kHistoryWait);
        }
    } stop_log{*log};
    log->log(diagnostics::Level::Info, "probe.start", {{"version", tovren::kConsoleVersion}});

    ReceiverReading reading;
    {
        // The backend lives only inside this block and is gone before the export is rendered;
        // reading carries the results out.
        hid::Backend backend(api, clock);
        backend.poll(true);
        backend.finish_connect(true);
        reading = read_receiver(backend, *log);
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::path export_path = output;
    // The export lies beside the report under the same stem, with only the extension exchanged.
    export_path.replace_extension(kDiagnosticsExportExtension);
    auto text = diagnostics::render_diagnostics_export(*log);
    if (!text) return error_report(text.error());
    std::string body = std::move(text).value();
    // An undecodable report 22 still gets its entry, since its record then carries the error. Only
    // an unread one adds nothing to the export.
    if (reading.counters_record)
        diagnostics::firmware_diagnostics_entry(body, *reading.counters_record,
                                                static_cast<std::uint64_t>(common::unix_now_ms()));
    if (auto written = diagnostics::write_export_file(export_path, body); !written)
        return error_report(written.error());

    Ordered status = diagnostics::diagnostics_status_json(log->status());
    // The fixed folder name stands here in place of a full path, so this member does not depend on
    // where the output lies.
    status["directory"] = kDiagnosticsProbeLogDir;
    const std::string name = export_path.filename().string();

    // Members in byte order, as every assembled value; the records inside keep their own order.
    Ordered report = Ordered::object();
    // A Linux file name may be any bytes, but the JSON writer needs valid UTF-8, so a name that is
    // not becomes null.
    report["export"] = common::utf8::is_valid(name)
                           ? Ordered(diagnostics::redact_text(name, kDiagnosticsExportNameLimit))
                           : Ordered(nullptr);
    report["firmware"] = reading.firmware ? Ordered(*reading.firmware) : Ordered(nullptr);
    report["receiver"] = diagnostics::device_record_json(reading.identity);
    report["status"] = std::move(status);
    report["version"] = tovren::kConsoleVersion;
    return report;
}

int run_diagnostics_probe(const fs::path& output, hid::DeviceApi& api, common::Clock& clock) {
    write_probe_report(output, diagnostics_probe_report(output, api, clock));
    return 0;
}

Ordered native_probe_report(hid::DeviceApi& api, common::Clock& clock) {
    hid::Backend backend(api, clock);
    backend.connect_blocking();
    // Copied before the pause. "first" holds the identity after the first connect and "device" the
    // one after the second, so a receiver that came, went or changed in between shows as a
    // difference.
    const std::optional<hid::DeviceInfo> first = backend.identity();
    clock.sleep_for(kNativeProbePause);
    backend.connect_blocking();
    Ordered receiver = nullptr;
    // The report bytes need a live receiver. With none, or with a failed read, "receiver" stays
    // null while "device" is still filled from identity().
    if (auto live = backend.live_identity()) {
        if (auto r1 = read_report(backend, live->id, hid::report_id::kIdentity)) receiver = byte_array(*r1);
    }
    Ordered report = Ordered::object();
    report["device"] = hid::device_info_json(backend.identity());
    report["first"] = hid::device_info_json(first);
    report["receiver"] = std::move(receiver);
    return report;
}

int run_native_probe(const fs::path& output, hid::DeviceApi& api, common::Clock& clock) {
    write_probe_report(output, native_probe_report(api, clock));
    return 0;
}

Json game_audio_probe_report(game_audio::AudioSystem& audio, common::Millis run) {
    auto status = std::make_shared<game_audio::Locked<game_audio::CaptureStatus>>();
    auto params = std::make_shared<game_audio::Locked<game_audio::Params>>();
    std::atomic<bool> stop{false};
    // The sessions run on the calling thread, so the time limit needs a thread of its own. It sets
    // the stop flag that run_sessions is given.
    std::thread timer([&stop, run] {
        std::this_thread::sleep_for(run);
        stop.store(true);
    });
    std::optional<std::string> failure;
    // Called on the same thread that then runs the sessions. When it fails the sessions are
    // skipped, and its error becomes the report's result.
    if (auto init = audio.init_thread(); !init) {
        failure = init.error();
    } else {
        game_audio::SessionInputs in;
        in.audio = &audio;
        in.stop = &stop;
        in.params = params;
        in.status = status;
        failure = game_audio::run_sessions(in);
    }
    // The timer refers to the local stop flag and must end before this function does. The join
    // therefore waits out the whole run time even when the audio set-up failed at once.
    timer.join();

    // Wraps an outcome as an object with the single member "Err" or "Ok". A success without a
    // value carries null, so a clean run gives "Ok" with null.
    auto result_form = [](const std::optional<std::string>& error, Json ok) {
        return error ? Json{{"Err", *error}} : Json{{"Ok", std::move(ok)}};
    };
    auto outputs = game_audio::enumerate_audio_devices(audio, true);
    game_audio::CaptureStatus s;
    {
        // The status is copied under its lock and formatted from the copy, so the lock is not held
        // while the JSON is built.
        std::lock_guard lock(status->m);
        s = status->value;
    }
    Json peak = Json::array();
    for (float p : s.peak) peak.push_back(Json(game_audio::float_json(p)));
    Json report = Json::object();
    // This count and "renderWrites" are constants of the report, not measured values.
    report["hidWrites"] = 0;
    report["outputs"] = outputs ? result_form(std::nullopt, Json(game_audio::devices_json(outputs.value())))
                                : result_form(outputs.error(), nullptr);
    report["renderWrites"] = 0;
    report["result"] = result_form(failure, nullptr);
    report["status"] = Json{{"running", s.running},
                            {"recovering", s.recovering},
                            {"message", s.message},
                            {"frames", s.frames},
                            {"peak", peak},
                            {"droppedFrames", s.dropped_frames},
                            {"params", Json(game_audio::params_json(s.params))}};
    return report;
}

int run_game_audio_probe(const fs::path& output, game_audio::AudioSystem& audio) {
    write_probe_report(output, game_audio_probe_report(audio));
    return 0;
}

int run_web_sync_probe(const std::string& cache_dir, const std::string& output, bool offline, std::ostream& err) {
    // The outcome of the sync itself is only in the record. Exit code 0 says that the record was
    // written, not that the sync succeeded.
    const Ordered record = web_sync::probe_web_sync(cache_dir, offline);
    std::error_code ec;
    fs::path target = fs::absolute(fs::path(output), ec);
    // When the absolute path cannot be worked out, the path is used as it was given.
    if (ec) target = fs::path(output);
    auto written = common::write_update_file_atomic(target, common::json::write_pretty(record));
    if (!written) {
        err << kWebSyncOutputRefused << written.error() << '\n';
        return kWebSyncOutputRefusedExit;
    }
    return 0;
}

std::function<int(const CommandLine&, bool battery)> notification_probe_mode() { return run_notification_probe; }

void add_probe_modes(ProbeModes& modes) {
    modes.diagnostics = [](const CommandLine&, const fs::path& output) {
        // The handler owns the device API for the whole run, because the probe below it takes only
        // a reference. The native and game audio handlers do the same.
        auto api = hid::make_hidraw_device_api();
        return run_diagnostics_probe(output, *api, common::system_clock());
    };
    modes.web_sync = [](const CommandLine& line, const std::string& cache, const std::string& output) {
        return run_web_sync_probe(cache, output, has_offline_flag(line), std::cerr);
    };
    modes.native = [](const CommandLine& line) {
        auto api = hid::make_hidraw_device_api();
        // Without an output on the command line the probe writes to its default file, as the game
        // audio probe does with its own.
        const fs::path output = probe_output_text(line).value_or(kNativeProbeDefaultOutput);
        return run_native_probe(output, *api, common::system_clock());
    };
    modes.notification = notification_probe_mode();
    modes.game_audio = [](const CommandLine& line) {
        auto audio = game_audio::make_pulse_audio_system();
        const fs::path output = probe_output_text(line).value_or(kGameAudioProbeDefaultOutput);
        return run_game_audio_probe(output, *audio);
    };
}

}  // namespace app
