/*
 * Manages the desktop file in the autostart folder that starts the program at login.
 * XdgAutostartStore::enable builds the text and replaces the file in one step, disable deletes it,
 * and status reads it back and looks for the keys that switch an entry off. The three find the
 * same file through file_for, so they must be given the same entry name. Nothing is cached: the
 * file itself is the state, and changes made by desktop tools are seen at the next status call.
 */
#include "app/linux/xdg_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/host/page_policy.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace app {
namespace {

// A desktop file is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::size_t kMaxDesktopFileBytes = 64 * 1024;
constexpr std::string_view kMainGroup = "[Desktop Entry]";
// Characters that make an Exec argument need quoting under the desktop-entry rules.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

// Takes the error number as an argument so that callers can save errno before a cleanup call
// changes it.
std::string system_error(int err, const std::filesystem::path& path) {
    return common::system_error_text(err) + ": " + path.string();
}

// An empty argument becomes "" because it would vanish without quotes. Inside quotes a$b turns
// into "a\$b", while 100% needs no quotes and becomes 100%%.
std::string quote_exec_argument(std::string_view arg, bool always) {
    std::string out;
    const bool quote = always || arg.empty() || arg.find_first_of(kReservedInExec) != std::string_view::npos;
    if (quote) out.push_back('"');
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
        if (c == '%') out.push_back('%');  // a literal percent, not a field code
        out.push_back(c);
    }
    if (quote) out.push_back('"');
    return out;
}

// The escapes of a key-file string value, applied after the Exec quoting.
std::string escape_key_value(std::string_view value) {
    // A backslash is escaped twice on its way into Exec: one in the program path becomes two
    // through the quoting and four here. Readers undo the two layers in the reverse order.
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A carriage return is dropped only at the end, which lets files with CRLF line ends parse. The
// result points into the input.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Writes a temporary file in the same folder and renames it over the target, so a reader finds
// either the old content or the whole new one. Returns nullopt on success and the error text
// otherwise.
std::optional<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp;
    common::UniqueFd fd;
    if (const int err = common::create_temp_beside(path, 0644, temp, fd)) return system_error(err, path);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno, so it is reported as EIO instead of looping
        // forever.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::unlink(temp.c_str());
            return system_error(err, temp);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data is flushed before the rename, so that a crash cannot leave the final name on a file
    // whose content never reached the disk. Closing can fail too and is checked as well.
    if (::fsync(fd.get()) != 0 || fd.reset() != 0) {
        // Saved first because unlink may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return system_error(err, temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return system_error(err, path);
    }
    return std::nullopt;
}

}  // namespace

std::string desktop_exec_command(const AutostartEntry& entry) {
    // The program is quoted even when it needs no quotes, the arguments only when they do:
    // "/usr/bin/app" --flag.
    std::string line = quote_exec_argument(entry.program, true);
    for (const auto& arg : entry.args) line += " " + quote_exec_argument(arg, false);
    return line;
}

// The whole file is written anew on each enable, so a Hidden=true or a disabled flag left in the
// old one does not survive.
std::string autostart_desktop_file(const AutostartEntry& entry) {
    std::string out;
    out += std::string(kMainGroup) + "\n";
    out += "Type=Application\n";
    out += "Name=" + escape_key_value(kMainWindowTitle) + "\n";
    out += "Exec=" + escape_key_value(desktop_exec_command(entry)) + "\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

bool desktop_file_switched_off(std::string_view content) {
    bool in_main = false;
    while (!content.empty()) {
        const std::size_t eol = content.find('\n');
        // On a last line without a newline eol is npos, and substr then takes the rest.
        std::string_view line = trim(content.substr(0, eol));
        content = eol == std::string_view::npos ? std::string_view() : content.substr(eol + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Keys count only in the main group; a Hidden=true under another heading is ignored.
            in_main = line == kMainGroup;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!in_main || eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
    }
    return false;
}

XdgAutostartStore::XdgAutostartStore(std::filesystem::path config_home) : dir_(std::move(config_home) / "autostart") {}

std::filesystem::path XdgAutostartStore::file_for(const AutostartEntry& entry) const {
    return dir_ / (entry.name + ".desktop");
}

std::optional<std::string> XdgAutostartStore::enable(const AutostartEntry& entry) {
    // A desktop file holds UTF-8 only; another path could not be started from it.
    if (!common::utf8::is_valid(entry.program)) {
        return "program path is not valid UTF-8: " + common::utf8::make_valid(entry.program);
    }
    std::error_code ec;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(dir_, ec);
    if (ec) return ec.message() + ": " + dir_.string();
    return write_atomic(file_for(entry), autostart_desktop_file(entry));
}

std::optional<std::string> XdgAutostartStore::disable(const AutostartEntry& entry) {
    const auto path = file_for(entry);
    // A missing file, or a parent that is not a folder, means there is no entry to remove, so
    // disabling twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return system_error(errno, path);
    return std::nullopt;
}

AutostartResult XdgAutostartStore::status(const AutostartEntry& entry) {
    const auto path = file_for(entry);
    // Without O_NONBLOCK, opening a FIFO of this name would hang until a writer came; the
    // regular-file check below then turns it down.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return common::Unexpected(system_error(errno, path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return common::Unexpected(system_error(errno, path));
    if (!S_ISREG(st.st_mode)) return common::Unexpected(system_error(EINVAL, path));
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::Unexpected(system_error(errno, path));
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        // Checked after each block, so content never grows past 64 KiB plus one 4096-byte buffer.
        if (content.size() > kMaxDesktopFileBytes) return common::Unexpected(system_error(EFBIG, path));
    }
    // A file that is there counts as on unless a key switches it off.
    return !desktop_file_switched_off(content);
}

// The config home is taken to be the folder right above the program's data folder, so moving that
// one moves the autostart folder too.
std::filesystem::path xdg_config_home() { return common::roaming_data_dir().parent_path(); }

common::Expected<std::string> running_executable() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return common::Unexpected(system_error(errno, "/proc/self/exe"));
    // readlink adds no terminating zero, so the string is built from the returned length.
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace app
