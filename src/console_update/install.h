#pragma once
// The install command's admission: the confirmed target's arguments, then the receiver update
// lock and the HID backend lock, both only tried, and the console update owner taken by
// compare-and-swap. The guard gives the owner back unless the hand-over succeeded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/expected.h"
#include "console_update/service.h"
#include "console_update/staging.h"

namespace console_update {

inline constexpr const char* kInstallArgsInvalidText = "安装目标参数不完整或无效，";
inline constexpr const char* kUpdateBusyText = "更新操作正在进行";
inline constexpr const char* kReceiverBusyText = "接收器正在操作";
inline constexpr const char* kInstallRunningText = "控制台正在更新，禁止重复安装";

// What the install needs of the HID backend: its lock and its console-update flag.
class BackendGate {
public:
    virtual ~BackendGate() = default;
    // Runs `body` holding the backend lock taken without waiting; false when held or poisoned.
    virtual bool try_with_lock(const std::function<void()>& body) = 0;
    // Runs `body` holding the backend lock; a poisoned lock runs nothing.
    virtual void with_lock(const std::function<void()>& body) = 0;
    // The backend's console-update flag; only inside a body above.
    virtual void set_console_update(bool on) = 0;
};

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
