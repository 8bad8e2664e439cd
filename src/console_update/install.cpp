#include "console_update/install.h"

#include <cmath>

#include "common/ascii.h"
#include "common/hex.h"
#include "signed_updates/manifest.h"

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
