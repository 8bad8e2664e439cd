/*
 * Builds the texts of the desktop notifications, delivers them through a Notifier and writes the
 * launcher entry that names the program to the desktop. Battery and receiver-update notices both
 * end in spawn_desktop_notification, which runs show on a short-lived thread and hands its outcome
 * back as an optional error text, where an empty optional means success. Text taken from command
 * arguments is first made valid UTF-8, then trimmed or normalised, and only then joined into a
 * body. Registration asks the service first and touches the launcher file afterwards, so a refused
 * registration leaves the file as it was.
 */
#include "app/notifications.h"

#include <exception>
#include <ostream>
#include <system_error>
#include <thread>

#include "app/autostart.h"
#include "app/linux/xdg_autostart.h"
#include "common/commands.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "diagnostics/log.h"

namespace app {
namespace {

namespace utf8 = common::utf8;

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view text) {
    // Both loops step over whole scalars, since a blank such as U+3000 takes three bytes. A text
    // of blanks alone moves begin to the end and gives an empty view. The result points into the
    // caller's text and must not outlive it.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!utf8::is_white_space(utf8::decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = utf8::previous(text, end);
        std::size_t len = 0;
        if (!utf8::is_white_space(utf8::decode(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool valid_firmware_version(std::string_view version) {
    if (version.empty() || version.size() > kFirmwareVersionMaxBytes) return false;
    for (unsigned char c : version)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// Control characters and blanks become one separator; runs of white space collapse to one blank.
std::string normalise_summary(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    // A blank is only remembered and is written just before the next visible character, so white
    // space at either end never reaches the output: " a \n b " becomes "a b", with chars at 3.
    bool pending_blank = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 0;
        char32_t c = utf8::decode(text, pos, len);
        if (c < 0x21 || c == 0x7F || utf8::is_white_space(c)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) {
                out += ' ';
                ++chars;
                pending_blank = false;
            }
            out.append(text.substr(pos, len));
            ++chars;
        }
        pos += len;
    }
    // The limit counts scalars, not bytes. A summary of 80 stays whole, while one of 81 is cut to
    // its first 79 and gets the ellipsis, which makes 80 again.
    if (chars > kUpdateSummaryMaxChars) {
        out = std::string(utf8::take_scalars(out, kUpdateSummaryKeptChars));
        out += "…";
    }
    return out;
}

// The key-file escape of the Exec value; line breaks never get this far.
std::string exec_value(const std::string& path) {
    std::string out;
    // The backslash is the escape character of key-file strings, so each one in the finished
    // command is doubled, including those that came from quoting an argument. A reader undoes this
    // layer first and the Exec quoting second.
    for (char c : desktop_exec_command(AutostartEntry{kNotificationDisplayName, path, {}})) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Going byte by byte is sound for UTF-8, because the bytes of a multi-byte character are all 0x80
// or above and match none of the cases. Escape a text once only: a second pass would escape the
// ampersands the first one wrote.
std::string escape_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::string> launcher_entry_text(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    // A line break would end the Exec line early and turn the rest of the path into a line of its
    // own in the file.
    for (char c : path)
        if (c == '\n' || c == '\r') return std::nullopt;
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += std::string("Name=") + kNotificationDisplayName + "\n";
    text += "Exec=" + exec_value(path) + "\n";
    text += std::string("Icon=") + common::kAppIdentifier + "\n";
    text += "Terminal=false\n";
    text += "Categories=Settings;HardwareSettings;\n";
    // The window's class is the program's name; this ties the running window to this entry.
    text += "StartupWMClass=tovren-console\n";
    text += "X-GNOME-UsesNotifications=true\n";
    return text;
}

std::optional<std::string> register_notification_identity(Notifier& notifier, const std::filesystem::path& executable,
                                                          const std::filesystem::path& applications_dir,
                                                          std::ostream& err) {
    if (auto e = notifier.register_app(common::kAppIdentifier, kNotificationDisplayName)) return e;
    std::error_code ec;
    std::filesystem::create_directories(applications_dir, ec);
    if (ec) return ec.message();
    // The launcher is rewritten at every start, so it follows the program when it moves.
    auto text = launcher_entry_text(executable);
    if (!text) {
        err << kShortcutFailedPrefix << "程序路径含有换行符" << '\n';
        return std::nullopt;
    }
    auto target = applications_dir / (std::string(common::kAppIdentifier) + kLauncherSuffix);
    auto written = common::write_update_file_atomic(target, *text);
    // A failed write is only reported on err. The function still returns success, so the caller
    // carries on with a registered notifier and no fresh launcher.
    if (!written) err << kShortcutFailedPrefix << written.error() << '\n';
    return std::nullopt;
}

std::optional<std::string> register_notification_identity(Notifier& notifier, std::ostream& err) {
    auto exe = running_executable();
    // Without a known executable path there is nothing to launch, so this returns before the
    // service is asked to register anything.
    if (!exe) return exe.error();
    // local_data_dir() is the data home with the identifier appended.
    auto applications = common::local_data_dir().parent_path() / "applications";
    return register_notification_identity(notifier, exe.value(), applications, err);
}

std::optional<std::string> spawn_desktop_notification(Notifier& notifier, const std::string& tag,
                                                      const std::string& title, const std::string& body) {
    // Its own thread, so the service call never runs inside the caller's main-loop context; the
    // caller still waits, which keeps one caller's notifications in order.
    std::optional<std::string> outcome;
    // Set only once show has returned. It stays false when show throws and when the thread cannot
    // be started, and both cases end in kToastThreadFailed.
    bool finished = false;
    try {
        std::thread toast([&] {
            // An exception that left the thread's function would terminate the process, so it is
            // swallowed here and shows only through finished.
            try {
                outcome = notifier.show(tag, title, body);
                finished = true;
            } catch (...) {
            }
        });
        // The join makes the captures by reference valid and orders the thread's writes before the
        // reads below, so outcome and finished need no lock.
        toast.join();
    } catch (const std::system_error&) {
    }
    if (!finished) return std::string(kToastThreadFailed);
    return outcome;
}

std::optional<std::string> show_test_notification(Notifier& notifier, NoticeKind kind, std::uint8_t level,
                                                   bool test) {
    // All three texts share the battery tag, so a new one replaces the one before. The level
    // appears only in the low text, where 2 reads as "2 / 7", and it is not checked against the
    // range.
    if (test) return spawn_desktop_notification(notifier, kBatteryTag, kBatteryTestTitle, kBatteryTestBody);
    if (kind == NoticeKind::Full)
        return spawn_desktop_notification(notifier, kBatteryTag, kBatteryFullTitle, kBatteryFullBody);
    return spawn_desktop_notification(notifier, kBatteryTag, kBatteryLowTitle,
                                      kBatteryLowBodyPrefix + std::to_string(level) + kBatteryLowBodySuffix);
}

std::optional<std::string> receiver_update_body(std::string_view version, const std::optional<std::string>& slot,
                                                const std::optional<std::string>& summary) {
    // The named local has to stay: trim returns a view into it, and a view into a temporary would
    // dangle on the next line.
    const std::string valid_version = utf8::make_valid(version);
    const std::string_view v = trim(valid_version);
    if (!valid_firmware_version(v)) return std::nullopt;
    std::string body = "已升级至 " + std::string(v) + " 并通过启动确认";
    if (slot) {
        const std::string valid_slot = utf8::make_valid(*slot);
        const std::string_view s = trim(valid_slot);
        // The slot is optional detail. Anything but a capital A or B after trimming leaves out the
        // bracket and the body is still built.
        if (s == "A" || s == "B") body += "（" + std::string(s) + " 槽）";
    }
    body += "，现在可以正常使用。";
    if (summary) {
        std::string text = normalise_summary(utf8::make_valid(*summary));
        // A summary of blanks alone normalises to an empty text and adds no line. Normalising also
        // removes line breaks, so the one written here is the only one in the body.
        if (!text.empty()) body += "\n更新内容：" + text;
    }
    return body;
}

void register_notification_commands(common::CommandTable& table, std::shared_ptr<Notifier> notifier) {
    table.add(kReceiverUpdateCommand, common::CommandKind::Task,
              [notifier](const common::Json& args, const common::CallContext&) {
                  common::Args a(kReceiverUpdateCommand, args);
                  const std::string version = a.text("version");
                  const std::optional<std::string> slot = a.optional_text("slot");
                  const std::optional<std::string> summary = a.optional_text("summary");
                  auto body = receiver_update_body(version, slot, summary);
                  if (!body) return common::Reply::fail(kInvalidFirmwareVersion);
                  auto error = spawn_desktop_notification(*notifier, kReceiverUpdateTag, kReceiverUpdateTitle, *body);
                  if (error) {
                      diagnostics::log_event(diagnostics::Level::Warn, "ota.receiver.notify_failed",
                                             {{"version", version}, {"error", *error}});
                      return common::Reply::fail(*error);
                  }
                  // The log gets the version and slot as they were sent, before trimming; a slot
                  // that was not sent is logged as null.
                  diagnostics::log_event(diagnostics::Level::Info, "ota.receiver.notified",
                                         {{"version", version}, {"slot", slot ? common::Json(*slot) : common::Json()}});
                  return common::Reply::null();
              });
}

}  // namespace app
