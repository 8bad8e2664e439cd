#pragma once
// Desktop notifications: the program's identity towards the notification service, one
// notification with its outcome, the battery and test texts, and the receiver-update notice.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {
class CommandTable;
}

namespace app {

inline constexpr char kNotificationDisplayName[] = "Tovren Console";
// The launcher entry that names the program to the desktop (and to the notification service
// through the desktop-entry hint): "<application identifier>.desktop" under "applications".
inline constexpr char kLauncherSuffix[] = ".desktop";

inline constexpr char kToastThreadFailed[] = "桌面通知线程异常退出";
inline constexpr char kShortcutFailedPrefix[] = "通知快捷方式注册失败：";

// Step labels of a failed notification: the label, ": ", then the system's text.
inline constexpr char kStepToastNotification[] = "ToastNotification";
inline constexpr char kStepToastNotifier[] = "ToastNotifier";
inline constexpr char kStepShow[] = "Show";

inline constexpr char kBatteryTag[] = "battery";
inline constexpr char kBatteryTestTitle[] = "Tovren 电量通知测试";
inline constexpr char kBatteryTestBody[] = "Windows 通知通道测试，不代表当前手柄电量。";
inline constexpr char kBatteryFullTitle[] = "Tovren 手柄电量已充满";
inline constexpr char kBatteryFullBody[] = "当前电量为 7 / 7 档。";
inline constexpr char kBatteryLowTitle[] = "Tovren 手柄电量即将用尽";
inline constexpr char kBatteryLowBodyPrefix[] = "当前电量为 ";
inline constexpr char kBatteryLowBodySuffix[] = " / 7 档，请及时充电。";

inline constexpr char kReceiverUpdateTag[] = "receiver-update";
inline constexpr char kReceiverUpdateTitle[] = "Tovren 接收器固件更新完成";
inline constexpr char kInvalidFirmwareVersion[] = "无效的固件版本号，未发送通知";
inline constexpr std::size_t kFirmwareVersionMaxBytes = 32;
inline constexpr std::size_t kUpdateSummaryMaxChars = 80;
inline constexpr std::size_t kUpdateSummaryKeptChars = 79;
inline constexpr char kReceiverUpdateCommand[] = "notify_receiver_update_complete";

// The notification service of the desktop. Implementations serialise their own calls.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Makes the program known under its identifier and display name; an error text on failure.
    virtual std::optional<std::string> register_app(std::string_view app_id, std::string_view display_name) = 0;
    // Shows one notification and returns once the service took it; a later one with the same
    // tag replaces it. Title and body are plain text. An error text ("<step>: <reason>") on failure.
    virtual std::optional<std::string> show(const std::string& tag, const std::string& title,
                                            const std::string& body) = 0;
};

// The libnotify notifier of this platform, one per process.
std::shared_ptr<Notifier> desktop_notifier();

// "&", "<", ">", '"' and "'" as entities; every other character unchanged.
std::string escape_xml_text(std::string_view text);

// Registers with the service, then (re)writes the launcher entry for `executable` in
// `applications_dir`. Only the registration can fail; a launcher that cannot be written is one
// line on `err`.
std::optional<std::string> register_notification_identity(Notifier& notifier, const std::filesystem::path& executable,
                                                          const std::filesystem::path& applications_dir,
                                                          std::ostream& err);
// The same for the running program and the user's data folder.
std::optional<std::string> register_notification_identity(Notifier& notifier, std::ostream& err);

// The launcher entry's text; nothing when the path cannot be written into one (a line break).
// The installed launcher is this text for the installed executable: the same id and contents, so
// the per-user copy written at every start shadows it without changing the menu entry.
std::optional<std::string> launcher_entry_text(const std::filesystem::path& executable);

// Shows one notification and returns its outcome; a later one with the same tag replaces it.
std::optional<std::string> spawn_desktop_notification(Notifier& notifier, const std::string& tag,
                                                      const std::string& title, const std::string& body);

enum class NoticeKind : std::uint8_t { Low = 1, Full = 2 };

// The battery toasts: test wins over kind; Full gives the full toast, anything else the low one.
std::optional<std::string> show_test_notification(Notifier& notifier, NoticeKind kind, std::uint8_t level,
                                                   bool test);

// The receiver-update notice's body, or nothing when the version is refused.
std::optional<std::string> receiver_update_body(std::string_view version, const std::optional<std::string>& slot,
                                                const std::optional<std::string>& summary);

// notify_receiver_update_complete (task).
void register_notification_commands(common::CommandTable& table, std::shared_ptr<Notifier> notifier);

}  // namespace app
