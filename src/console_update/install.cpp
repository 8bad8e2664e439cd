#include "console_update/install.h"

#include <cmath>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/commands.h"
#include "signed_updates/manifest.h"
#include "signed_updates/update_service.h"

namespace console_update {

using common::Unexpected;

common::Expected<ConfirmedTarget> parse_install_target(const InstallArgs& args) {
    const auto refused = [] { return Unexpected(std::string(kInstallArgsInvalidText) + kTargetChangedText); };
    if (!args.version || !args.sequence || !args.sha256) return refused();
    if (!signed_updates::parse_semver(*args.version)) return refused();
    const double seq = *args.sequence;
    if (!(seq >= 1 && seq <= 4294967295.0) || std::floor(seq) != seq) return refused();
    std::string sha = *args.sha256;
    for (char& c : sha)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!common::is_nonzero_sha256_hex(sha)) return refused();
    // The digest goes on as sent; staging compares it without regard to case.
    return ConfirmedTarget{*args.version, static_cast<std::uint32_t>(seq), *args.sha256};
}

InstallGuard::~InstallGuard() {
    if (!flags_ || handed_over_) return;
    UpdateFlags& flags = *flags_;
    BackendGate& backend = *backend_;
    const std::uint64_t ticket = ticket_;
    backend.with_lock([&] {
        std::uint64_t mine = ticket;
        flags.console_install_word.compare_exchange_strong(mine, 0);
    });
}

common::Expected<InstallGuard> admit_console_install(UpdateFlags& flags, BackendGate& backend) {
    auto receiver = flags.receiver_update_lock.try_lock();
    if (!receiver) return Unexpected(kUpdateBusyText);
    if (flags.receiver_update_active.load()) return Unexpected(kReceiverBusyText);
    const std::uint64_t ticket = flags.take_ticket();
    bool owner_taken = false;
    const auto locked = backend.try_with_lock([&](bool) {
        std::uint64_t none = 0;
        owner_taken = flags.console_install_word.compare_exchange_strong(none, ticket);
    });
    if (locked != BackendGate::Try::Ran) return Unexpected(kReceiverBusyText);
    if (!owner_taken) return Unexpected(kInstallRunningText);
    return InstallGuard(flags, backend, ticket);
}

common::Status ensure_console_update_allowed(UpdateFlags& flags, const std::filesystem::path& update_dir,
                                             BackendGate& backend, const std::function<SerialLook()>& serial) {
    if (flags.receiver_update_active.load()) return Unexpected(kReceiverBusyText);
    if (auto s = ensure_no_pending_receiver_ota(update_dir); !s) return s;
    bool in_use = false;
    switch (backend.try_with_lock([&](bool receiver_in_use) { in_use = receiver_in_use; })) {
        case BackendGate::Try::Busy: return Unexpected(kWouldBlockText);
        case BackendGate::Try::Poisoned: return Unexpected(kPoisonedText);
        case BackendGate::Try::Ran: break;
    }
    if (in_use) return Unexpected(kReceiverInUseText);
    switch (serial ? serial() : SerialLook::Free) {
        case SerialLook::Busy: return Unexpected(kWouldBlockText);
        case SerialLook::PortOpen: return Unexpected(kSerialOpenText);
        case SerialLook::Free: break;
    }
    return {};
}

}  // namespace console_update

namespace console_update {

void emit_update_progress(common::EventSink& events, std::uint64_t task, std::string_view stage,
                          std::uint32_t source_index, std::uint32_t source_count, std::uint64_t downloaded,
                          std::uint64_t total) {
    nlohmann::ordered_json payload = {{"task", task},         {"stage", stage},
                                      {"sourceIndex", source_index}, {"sourceCount", source_count},
                                      {"downloaded", downloaded}, {"total", total}};
    try {
        events.emit_record("signed-update-progress", payload);
    } catch (...) {
        // The progress is a courtesy; the install goes on without it.
    }
}

common::Status run_console_install(signed_updates::Service& service, UpdateFlags& flags, const InstallWiring& wiring,
                                   const ConfirmedTarget& target, common::EventSink& events) {
    if (!wiring.backend) return Unexpected(kNoHandOverText);
    auto guard = admit_console_install(flags, *wiring.backend);
    if (!guard) return Unexpected(guard.error());

    auto snapshot = service.snapshot();
    if (!snapshot) return Unexpected(snapshot.error());
    const std::filesystem::path update_dir = snapshot->dir;
    const auto allowed = [&]() -> common::Status {
        auto copy = service.snapshot();
        if (!copy) return Unexpected(copy.error());
        return ensure_console_update_allowed(flags, copy->dir, *wiring.backend, wiring.serial);
    };
    if (auto s = ensure_console_update_allowed(flags, update_dir, *wiring.backend, wiring.serial); !s) return s;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kInstallBudgetSecs);
    bool handed_over = false;
    auto result = signed_updates::run_update_task(
        service, kInstallBudgetSecs, [&](signed_updates::ServiceState& copy) -> common::Expected<nlohmann::ordered_json> {
            StagingContext context = wiring.staging;
            context.builtin_sources = service.builtin_sources();
            const std::uint64_t task = copy.task_counter;
            context.progress = [&events, task](const signed_updates::PackageProgress& p) {
                emit_update_progress(events, task, p.stage, p.source, p.sources, p.bytes, p.total);
            };
            context.hand_over = [&](StagedInstall& staged) -> common::Status {
                HandOverContext handover;
                handover.deadline = deadline;
                handover.ensure_allowed = allowed;
                handover.unix_now = context.unix_now;
                const os::Command command = wiring.helper ? wiring.helper(staged) : helper_command(staged);
                auto s = precheck_update_helper(staged, handover, command);
                if (!s) return Unexpected(not_handed_over(s.error()));
                handed_over = true;
                return {};
            };
            if (auto s = install_console_update(copy, target, context); !s) return Unexpected(s.error());
            return nlohmann::ordered_json(nullptr);
        });
    if (handed_over) {
        // The helper run owns the update now: the owner stays set until the program ends.
        guard->mark_handed_over();
        if (wiring.exit_application) wiring.exit_application();
        return {};
    }
    if (!result) return Unexpected(result.error());
    return Unexpected(kNoHandOverText);
}

}  // namespace console_update
