#include "app/setup_commands.h"

#include <optional>
#include <system_error>

#include "common/json_write.h"
#include "hid/report.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace setup_check;

bool framed(std::span<const std::uint8_t> reply, std::uint8_t report) {
    return reply.size() == hid::kReportSize && reply[0] == report;
}

std::uint32_t u32_le(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

// Builds the read under the lock and runs it after the lock is released.
common::Expected<hid::Report> read_bound(hid::SharedBackend& shared, std::uint64_t device_id, std::uint8_t report) {
    std::optional<hid::Request> request;
    {
        auto lock = shared.lock_backend();
        if (!lock) return common::Unexpected(lock.error());
        auto made = lock.value()->make_read_request(device_id, report);
        if (!made) return common::Unexpected(made.error());
        request = std::move(made.value());
    }
    return hid::transact_read(*request);
}

std::string completion_record(bool dual) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["dual"] = dual;
    j["schema"] = kSetupCompleteSchema;
    return common::json::write_compact(j);
}

}  // namespace

bool identity_ready(std::span<const std::uint8_t> r, bool dual) {
    if (!framed(r, kIdentityReport)) return false;
    if (r[kIdentityReady] != 1) return false;
    if ((r[kIdentityPairing] & kPairingMask) != kPairingExpected) return false;
    const std::uint8_t host = r[kIdentityHostState];
    if (host != 0 && host != 1 && host != 3) return false;
    if (r[kIdentityReserved] != 0) return false;
    return !dual || (r[kIdentityPairing] & kDualHostBits) == kDualHostBits;
}

bool input_ready(std::span<const std::uint8_t> r) {
    if (!framed(r, kInputReport)) return false;
    if (r[kInputSchema] != 1) return false;
    if ((r[kInputFlags] & kInputReadyBits) != kInputReadyBits) return false;
    return u32_le(r, kInputAge) < kInputAgeLimit;
}

bool calibration_saved(std::span<const std::uint8_t> r) {
    if (!framed(r, kCalibrationReport)) return false;
    if (r[kCalibrationSchema] != 1 || r[kCalibrationValid] != 1) return false;
    return r[kCalibrationPhase] == 0 || r[kCalibrationPhase] == 5;
}

bool setup_complete(const fs::path& user_data_dir) {
    std::error_code ec;
    return fs::is_regular_file(user_data_dir / kSetupCompleteFile, ec);
}

common::Status setup_finish(const SetupCommandDeps& deps, bool enabled, bool dual) {
    using common::Status;
    if (!deps.backend) return common::Unexpected(kSetupReceiverGone);
    hid::SharedBackend& shared = *deps.backend;

    std::uint64_t device_id = 0;
    {
        auto lock = shared.lock_backend();
        if (!lock) return common::Unexpected(lock.error());
        auto identity = lock.value()->live_identity();
        if (!identity) return common::Unexpected(kSetupReceiverGone);
        device_id = identity->id;
    }

    auto identity = read_bound(shared, device_id, kIdentityReport);
    if (!identity) return common::Unexpected(identity.error());
    auto input = read_bound(shared, device_id, kInputReport);
    if (!input) return common::Unexpected(input.error());
    if (!identity_ready(identity.value(), dual)) return common::Unexpected(kSetupPairingUnconfirmed);
    if (!input_ready(input.value())) return common::Unexpected(kSetupInputNotReady);

    auto calibration = read_bound(shared, device_id, kCalibrationReport);
    if (!calibration) return common::Unexpected(calibration.error());
    if (!calibration_saved(calibration.value())) return common::Unexpected(kSetupCalibrationMissing);

    {
        auto lock = shared.lock_backend();
        if (!lock) return common::Unexpected(lock.error());
        auto now = lock.value()->live_identity();
        if (!now || now->id != device_id) return common::Unexpected(kSetupReceiverChanged);
    }

    if (!deps.set_autostart) return common::Unexpected(kSetupAutostartNotSaved);
    const auto state = deps.set_autostart(enabled);
    if (!state) return common::Unexpected(state.error());
    if (state.value() != enabled) return common::Unexpected(kSetupAutostartNotSaved);

    return common::write_update_file_atomic(deps.user_data_dir / kSetupCompleteFile, completion_record(dual));
}

void register_setup_commands(common::CommandTable& table, SetupCommandDeps deps) {
    auto shared = std::make_shared<SetupCommandDeps>(std::move(deps));
    table.add("setup_status", common::CommandKind::Sync,
              [shared](const common::Json&, const common::CallContext&) {
                  return common::Reply::of(setup_complete(shared->user_data_dir));
              });
    table.add("setup_finish", common::CommandKind::Task,
              [shared](const common::Json& args, const common::CallContext&) {
                  common::Args a("setup_finish", args);
                  const bool enabled = a.boolean("enabled");
                  const bool dual = a.boolean("dual");
                  auto done = setup_finish(*shared, enabled, dual);
                  return done ? common::Reply::null() : common::Reply::fail(done.error());
              });
}

}  // namespace app
