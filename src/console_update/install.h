#pragma once
// The install command's admission: the confirmed target's arguments, then the receiver update
// lock and the HID backend lock, both only tried, and the console update owner taken by
// compare-and-swap. The guard gives the owner back unless the hand-over succeeded.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.h"
#include "console_update/handover.h"
#include "console_update/service.h"
#include "console_update/staging.h"

namespace console_update {

inline constexpr const char* kInstallArgsInvalidText = "安装目标参数不完整或无效，";
inline constexpr const char* kUpdateBusyText = "更新操作正在进行";
inline constexpr const char* kReceiverBusyText = "接收器正在操作";
inline constexpr const char* kInstallRunningText = "控制台正在更新，禁止重复安装";

inline constexpr const char* kWouldBlockText = "try_lock failed because the operation would block";
inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";
inline constexpr const char* kReceiverInUseText = "接收器正在操作，请完成后再更新控制台";
inline constexpr const char* kSerialOpenText = "烧录串口已打开，请先断开串口后再更新控制台";

// What the install needs of the HID backend: its lock, and whether the pages use the receiver.
// The backend refuses the firmware-upload report on its own while the console update owner is
// set; the owner changes only inside these bodies.
class BackendGate {
public:
    enum class Try { Ran, Busy, Poisoned };
    virtual ~BackendGate() = default;
    // Runs `body` holding the backend lock taken without waiting; `receiver_in_use` tells whether
    // the pages use the receiver.
    virtual Try try_with_lock(const std::function<void(bool receiver_in_use)>& body) = 0;
    // Runs `body` holding the backend lock; a poisoned lock runs it too.
    virtual void with_lock(const std::function<void()>& body) = 0;
};

// The install's guard set, run at the start and again during the hand-over: the receiver's
// activity and pending firmware record, the pages' use of the receiver, the serial port.
// `serial_in_use` never waits: Busy, PortOpen or Free as serial::Serial::look answers.
enum class SerialLook { Free, Busy, PortOpen };
common::Status ensure_console_update_allowed(UpdateFlags& flags, const std::filesystem::path& update_dir,
                                             BackendGate& backend, const std::function<SerialLook()>& serial);

// The three confirmed-target arguments as the pages sent them (absent when missing or of
// another JSON type).
struct InstallArgs {
    std::optional<std::string> version;
    std::optional<double> sequence;
    std::optional<std::string> sha256;
};

// The target, or the argument text followed by the changed-target text.
common::Expected<ConfirmedTarget> parse_install_target(const InstallArgs& args);

// Owns the console update for one install. Without a hand-over, dropping it clears the owner
// (only when it is still this ticket) and the backend's flag.
class InstallGuard {
public:
    InstallGuard(UpdateFlags& flags, BackendGate& backend, std::uint64_t ticket)
        : flags_(&flags), backend_(&backend), ticket_(ticket) {}
    InstallGuard(InstallGuard&& other) noexcept
        : flags_(other.flags_), backend_(other.backend_), ticket_(other.ticket_), handed_over_(other.handed_over_) {
        other.flags_ = nullptr;
    }
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    InstallGuard& operator=(InstallGuard&&) = delete;
    ~InstallGuard();

    std::uint64_t ticket() const { return ticket_; }
    void mark_handed_over() { handed_over_ = true; }

private:
    UpdateFlags* flags_;
    BackendGate* backend_;
    std::uint64_t ticket_;
    bool handed_over_ = false;
};

// The admission, never waiting for a lock: the guard, or the refusal's text.
common::Expected<InstallGuard> admit_console_install(UpdateFlags& flags, BackendGate& backend);

}  // namespace console_update

namespace common {
class EventSink;
}
namespace signed_updates {
class Service;
}

namespace console_update {

inline constexpr std::uint64_t kInstallBudgetSecs = 600;

// What the install command uses of the rest of the program.
struct InstallWiring {
    std::shared_ptr<BackendGate> backend;
    std::function<SerialLook()> serial;
    // Asks the shell to end the program with exit code 0 through its exit handling; runs only
    // once the helper run owns the update.
    std::function<void()> exit_application;
    // The helper command of a staged install; unset: its helper copy (helper_command).
    std::function<os::Command(const StagedInstall&)> helper;
    StagingContext staging;  // running version, download setup; the rest is filled in per install
};

// Emits "signed-update-progress"; a failure to emit is passed over.
void emit_update_progress(common::EventSink& events, std::uint64_t task, std::string_view stage,
                          std::uint32_t source_index, std::uint32_t source_count, std::uint64_t downloaded,
                          std::uint64_t total);

// The install command after its arguments: admission, the guard set, the 600 s install task with
// staging and the hand-over, then the program's exit. Ok only once handed over.
common::Status run_console_install(signed_updates::Service& service, UpdateFlags& flags, const InstallWiring& wiring,
                                   const ConfirmedTarget& target, common::EventSink& events);

}  // namespace console_update
