#pragma once
// The hotkey settings and their status line: the managed `ControllerHotkey`, the settings file
// `controller-hotkey-v1.json`, the status record and the two commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/expected.h"
#include "controller_hotkey/service.h"
#include "controller_hotkey/start_entry.h"

namespace common {
class CommandTable;
class EventSink;
}  // namespace common

namespace controller_hotkey {

inline constexpr char kStatusEvent[] = "controller-hotkey-status";
inline constexpr char kBadButtons[] = "不支持此快捷键按键";
inline constexpr char kBadHoldTime[] = "长按时间应为 300–5000 毫秒";
inline constexpr char kGenerationMoved[] = "快捷键设置已改变，请重新读取后重试";
inline constexpr char kSwitchedOff[] = "已关闭";
inline constexpr std::uint64_t kMinHoldMs = 300;
inline constexpr std::uint64_t kMaxHoldMs = 5000;

// The standard button index of a hotkey button name; none for a name not offered.
std::optional<std::size_t> button_index(std::string_view name);

// The settings file's content: exactly the three keys, checked. Throws with the refusal text.
Config parse_hotkey_config(std::string_view bytes);
// Pretty, two-space indentation, keys enabled, buttons, holdMs; no trailing newline.
std::string hotkey_config_file_text(const Config& config);
nlohmann::ordered_json config_record(const Config& config);

struct Status {
    Config config;
    std::string message;
    std::uint64_t generation = 0;
    bool supported = true;
    bool connected = false;
    // The combination is watched only where the desktop tells which window is in front.
    bool enabled_for_hotkey() const { return supported && config.enabled; }
};
// {config, generation, supported, connected, message}
nlohmann::ordered_json status_record(const Status& status);

class ControllerHotkey {
public:
    ControllerHotkey(std::filesystem::path user_dir, Status status)
        : user_dir_(std::move(user_dir)), status_(std::move(status)) {}

    const std::filesystem::path& user_dir() const { return user_dir_; }
    // The one lock over the status; the loop and the window task also take it.
    std::mutex& mutex() const { return mutex_; }
    Status& status() { return status_; }  // under mutex()
    Status snapshot() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // Called after a save changed the settings (not under mutex()).
    void set_change_listener(std::function<void()> listener);
    void changed() const;

private:
    std::filesystem::path user_dir_;
    mutable std::mutex mutex_;
    Status status_;
    mutable std::mutex listener_mutex_;
    std::function<void()> listener_;
};

// controller_hotkey_save: validates, then under the lock checks the generation, writes the file
// (unless nothing changed) and updates the status; the new status or the refusal text. The
// status event goes out on success.
common::Expected<Status> save_hotkey_config(ControllerHotkey& hotkey, const Config& config,
                                            std::uint64_t expected_generation, common::EventSink* events,
                                            common::Clock& clock = common::system_clock());

void register_commands(common::CommandTable& table, std::shared_ptr<ControllerHotkey> hotkey,
                       common::EventSink* events);

}  // namespace controller_hotkey
