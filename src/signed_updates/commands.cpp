// The page commands of the update service, the Offline helpers and the service's construction.
#include <stdexcept>

#include "common/commands.h"
#include "common/files.h"
#include "common/state_registry.h"
#include "signed_updates/envelope.h"
#include "signed_updates/notes.h"
#include "signed_updates/package_probe.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/online_check.h"
#include "signed_updates/service.h"
#include "signed_updates/sources.h"
#include "signed_updates/start_entry.h"
#include "signed_updates/status.h"
#include "signed_updates/trust.h"
#include "signed_updates/update_service.h"
#include "signed_updates/url.h"

namespace signed_updates {

namespace {

// The answer of a page command when the registry holds no Service; the four handlers below test
// for it before they touch the service.
constexpr const char* kServiceMissing = "更新服务不可用";

// Loads the embedded trust record anew at each call and keeps just its source list; both ways of
// constructing the service below pass this list on.
std::vector<std::string> embedded_update_sources() { return load_embedded_trust().sources; }

// Bridges the two error styles: the common functions return a Status, while the Offline overrides
// report failure by throwing. The Status text becomes the exception's message unchanged.
void ok_or_throw(const common::Status& s) {
    if (!s) throw std::runtime_error(s.error());
}

// Implements Offline on top of the free functions of the same purpose. It holds no state, and a
// failure in one of those functions surfaces as std::runtime_error with that function's own text.
class FileHelpers final : public Offline {
public:
    void check_update_path(const std::filesystem::path& path) override { ok_or_throw(common::check_update_path(path)); }
    void create_private_update_dir(const std::filesystem::path& dir) override {
        ok_or_throw(common::create_private_update_dir(dir));
    }
    std::vector<std::uint8_t> read_update_file(const std::filesystem::path& path, std::uint64_t cap) override {
        auto bytes = common::read_update_file(path, cap);
        if (!bytes) throw std::runtime_error(bytes.error());
        // The text read is copied byte by byte into the vector. The braces pick the range
        // constructor here, because string iterators do not convert to bytes.
        return {bytes->begin(), bytes->end()};
    }
    void write_new_update_file(const std::filesystem::path& path, std::string_view bytes) override {
        ok_or_throw(common::write_new_update_file(path, bytes));
    }
    void write_update_file_atomic(const std::filesystem::path& target, std::string_view bytes) override {
        ok_or_throw(common::write_update_file_atomic(target, bytes));
    }
    std::filesystem::path join_owned_path(const std::filesystem::path& dir, const std::filesystem::path& name) override {
        // One plain name inside the folder: no separator, no "." or "..", nothing absolute.
        const std::string n = name.string();
        // An embedded NUL is refused as well, because system calls stop reading a path there:
        // "a\0b" would be checked as three characters but opened as "a". Likewise "x/y" fails on
        // the slash and ".." on the exact comparison, while "..x" passes as a plain name.
        if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
            throw std::runtime_error(common::kUnsafeUpdatePath);
        auto joined = dir / name;
        // The plain-name test looks at the text alone; the joined path still has to pass the
        // common path check before the caller gets it.
        ok_or_throw(common::check_update_path(joined));
        return joined;
    }
    std::string check_source_url(std::string_view text) override {
        // The namespace must be spelled out: inside this member an unqualified check_source_url
        // finds the member itself and would not reach the free function. The same holds for
        // probe_signed_package below.
        auto checked = signed_updates::check_source_url(text);
        if (!checked) throw std::runtime_error(checked.error());
        return *checked;
    }
    nlohmann::ordered_json probe_signed_package(const std::filesystem::path& dir) override {
        auto report = signed_updates::probe_signed_package(dir);
        if (!report) throw std::runtime_error(report.error());
        return std::move(*report);
    }
};

// Maps a task result to a page reply: the JSON record on success, the error text on failure.
common::Reply answer(const common::Expected<nlohmann::ordered_json>& result) {
    return result ? common::Reply::of_record(*result) : common::Reply::fail(result.error());
}

}  // namespace

std::shared_ptr<Offline> make_offline() { return std::make_shared<FileHelpers>(); }

// Opens the service in the kStateDir folder beneath the given data directory and hands it to the
// caller without registering it.
std::shared_ptr<Service> build_service(const std::filesystem::path& local_data_dir) {
    return open_update_service(local_data_dir / kStateDir, embedded_update_sources(), load_accepted_at_start);
}

// Unlike build_service, this takes dir as the state folder itself, appends nothing to it, and
// stores the service in the registry where the commands look it up.
void put_service(const std::filesystem::path& dir, common::StateRegistry& state) {
    state.put(open_update_service(dir, embedded_update_sources(), load_accepted_at_start));
}

// Adds the four page commands. Their handlers hold a reference to the registry through service_of,
// so the registry must outlive the table's use of them.
void register_commands(common::CommandTable& table, common::StateRegistry& state, common::EventSink&) {
    // The lookup happens at each command call, not at registration, so the commands may be
    // registered before put_service has run.
    auto service_of = [&state]() -> std::shared_ptr<Service> { return state.get<Service>(); };

    table.add("signed_update_status", common::CommandKind::Task,
              [service_of](const common::Json&, const common::CallContext&) {
                  auto service = service_of();
                  if (!service) return common::Reply::fail(kServiceMissing);
                  // Status is built from a snapshot and starts no update task, so it has no time
                  // budget of its own.
                  auto copy = service->snapshot();
                  if (!copy) return common::Reply::fail(copy.error());
                  return common::Reply::of_record(build_update_status(*copy, service->builtin_sources()));
              });

    table.add("signed_update_check", common::CommandKind::Task,
              [service_of](const common::Json&, const common::CallContext&) {
                  auto service = service_of();
                  if (!service) return common::Reply::fail(kServiceMissing);
                  const auto builtin = service->builtin_sources();
                  // The body works on the ServiceState that run_update_task hands it, not on the
                  // service directly; the built-in sources are fetched beforehand and passed in by
                  // reference.
                  return answer(run_update_task(*service, kCheckBudgetSecs, [&builtin](ServiceState& copy) {
                      return check_online_updates(copy, builtin);
                  }));
              });

    table.add("signed_update_notes", common::CommandKind::Task,
              [service_of](const common::Json&, const common::CallContext&) {
                  auto service = service_of();
                  if (!service) return common::Reply::fail(kServiceMissing);
                  const auto builtin = service->builtin_sources();
                  try {
                      return answer(run_update_task(*service, kNotesBudgetSecs, [&](ServiceState& copy) {
                          // The clock is read inside the body, so the time used is that of the
                          // running task rather than of the page's request.
                          return look_up_release_notes(copy, builtin, {}, unix_now_secs());
                      }));
                  } catch (...) {
                      // The frame itself failed (the body's own failures are answered above).
                      return common::Reply::fail(kNotesWorkerFailed);
                  }
              });

    table.add("signed_update_source", common::CommandKind::Task,
              [service_of](const common::Json& args, const common::CallContext&) {
                  // The argument is read before the service lookup, so a bad argument is reported
                  // the same way whether or not a service is present.
                  const std::string text = common::Args("signed_update_source", args).text("source");
                  auto service = service_of();
                  if (!service) return common::Reply::fail(kServiceMissing);
                  // Refused before any task starts.
                  auto normalised = check_source_url(text);
                  if (!normalised) return common::Reply::fail(normalised.error());
                  const auto builtin = service->builtin_sources();
                  return answer(run_update_task(
                      *service, kSourceBudgetSecs,
                      [&](ServiceState& copy) -> common::Expected<nlohmann::ordered_json> {
                          // The file is written first and the in-memory fields change afterwards.
                          // If the write fails, copy.source and copy.latest keep their values and
                          // still agree with the file on disk.
                          auto written = common::write_update_file_atomic(copy.dir / kSourceFile, *normalised);
                          if (!written) return common::Unexpected(written.error());
                          copy.source = *normalised;
                          // The latest result was obtained under the previous source, so it is
                          // dropped together with it; the status built next reflects the new
                          // source without that result.
                          copy.latest.reset();
                          return build_update_status(copy, builtin);
                      }));
              });
}

}  // namespace signed_updates
