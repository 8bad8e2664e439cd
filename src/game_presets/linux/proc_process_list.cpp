/*
 * Turns a proc tree into a process list: the numeric folder names become `enumerated`, and those
 * owned by the calling user, with a readable image and start time, also become `entries`. The
 * parsers return nothing on text they cannot use, so a process that ends halfway through is left
 * out of `entries` while the call still succeeds. For a Wine loader the image is looked up in the
 * mappings text. Boot time and clock rate are read once per call and shared by all entries.
 */
#include "game_presets/linux/proc_process_list.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace game_presets {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochGapSeconds = 11644473600ULL;
// Start times are counted in 100 ns units since 1601, the scale of a Windows FILETIME.
constexpr std::uint64_t kTicksPerSecond100ns = 10000000ULL;

// Reads in pieces up to end of file, since proc files report no useful size up front. An
// interrupted read is repeated; any other failure drops the partial text, so callers never parse
// half a file. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_small(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Takes the number at the start of `s` and ignores what follows: `1000 1000` gives 1000. Leading
// blanks are not skipped, and they, an empty text or an overflow give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view s) {
    T v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> real_uid(const std::string& status) {
    // The newline ties the match to the start of a line; the first number there is the real uid,
    // ahead of the effective one.
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    return parse_number<std::uint32_t>(std::string_view(status).substr(i));
}

// Field 22 of stat: start time in clock ticks after boot.
std::optional<std::uint64_t> start_ticks(const std::string& stat) {
    // The command stands in parentheses and may itself hold blanks and `)`, as in `7 (a) b) S 1`,
    // so counting starts after the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // After the command come fields 3 onwards; field 22 is the 20th of them.
    for (int field = 3; field < 22; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    return parse_number<std::uint64_t>(rest.substr(start));
}

std::optional<std::uint64_t> boot_seconds(const std::filesystem::path& root) {
    const auto stat = read_small(root / "stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("btime ");
    if (at == std::string::npos) return std::nullopt;
    return parse_number<std::uint64_t>(std::string_view(*stat).substr(at + 6));
}

bool is_wine_loader(const std::string& exe) {
    const auto slash = exe.rfind('/');
    const std::string_view name = std::string_view(exe).substr(slash == std::string::npos ? 0 : slash + 1);
    return name == "wine-preloader" || name == "wine64-preloader" || name == "wine" || name == "wine64";
}

bool ends_with_exe(std::string_view s) {
    if (s.size() < 4) return false;
    const std::string_view ext = s.substr(s.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

}  // namespace

std::optional<std::string> exe_image_from_maps(std::string_view maps) {
    while (!maps.empty()) {
        const auto nl = maps.find('\n');
        std::string_view line = maps.substr(0, nl);
        maps = nl == std::string_view::npos ? std::string_view{} : maps.substr(nl + 1);
        // address perms offset dev inode, then the path (which may hold blanks).
        std::size_t i = 0;
        // Only five fields are stepped over, which keeps a path such as `/g/My Game/a.exe` whole.
        // A line that ends with its inode has no path and is skipped.
        for (int field = 0; field < 5 && i != std::string_view::npos; ++field) {
            i = line.find_first_not_of(' ', i);
            if (i == std::string_view::npos) break;
            i = line.find(' ', i);
        }
        if (i == std::string_view::npos) continue;
        i = line.find_first_not_of(' ', i);
        if (i == std::string_view::npos) continue;
        const std::string_view path = line.substr(i);
        if (path.starts_with("/") && ends_with_exe(path)) return std::string(path);
    }
    return std::nullopt;
}

ProcProcessList::ProcProcessList(std::filesystem::path root) : root_(std::move(root)) {}

common::Expected<ProcessList> ProcProcessList::list_processes() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);  // glibc: close-on-exec
    if (!dir) return common::Unexpected(std::strerror(errno));
    const std::uint32_t own_uid = ::getuid();
    const auto boot = boot_seconds(root_);
    const long hz = ::sysconf(_SC_CLK_TCK);

    ProcessList list;
    std::vector<std::uint32_t> ids;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    while (dirent* d = ::readdir(dir.get())) {
        const auto pid = parse_number<std::uint32_t>(d->d_name);
        // parse_number accepts a numeric prefix, so comparing the text back rejects names like
        // `12a` or `007`.
        if (pid && std::to_string(*pid) == d->d_name) ids.push_back(*pid);
    }
    if (errno != 0) return common::Unexpected(std::strerror(errno));

    for (const std::uint32_t pid : ids) {
        list.enumerated.push_back(pid);
        const auto base = root_ / std::to_string(pid);
        const auto status = read_small(base / "status");
        const auto uid = status ? real_uid(*status) : std::nullopt;
        if (!uid || *uid != own_uid) continue;
        std::error_code ec;
        std::string image = std::filesystem::read_symlink(base / "exe", ec).string();
        if (ec || image.empty()) continue;
        if (is_wine_loader(image)) {
            const auto maps = read_small(base / "maps");
            const auto real = maps ? exe_image_from_maps(*maps) : std::nullopt;
            if (real) image = *real;
        }
        const auto stat = read_small(base / "stat");
        const auto ticks = stat ? start_ticks(*stat) : std::nullopt;
        if (!ticks || !boot || hz <= 0) continue;
        const auto hz64 = static_cast<std::uint64_t>(hz);
        // Whole seconds and leftover ticks are scaled apart, which keeps the fraction. With hz
        // 100, 12345 ticks give 123 s plus 45 * 10000000 / 100 = 4500000 units, so 123.45 s after
        // boot.
        const std::uint64_t started = (kEpochGapSeconds + *boot + *ticks / hz64) * kTicksPerSecond100ns +
                                      (*ticks % hz64) * kTicksPerSecond100ns / hz64;
        list.entries.push_back({pid, started, std::move(image)});
    }
    std::sort(list.enumerated.begin(), list.enumerated.end());
    sort_entries(list.entries);
    return list;
}

}  // namespace game_presets
