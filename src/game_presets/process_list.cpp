/*
 * Turns process paths into a comparable form and serves the pages' game commands.
 * normalize_process_path does the comparison work: sort_entries builds its sort keys with it, and
 * launcher_path expects text already in that lower-case, backslash form. The commands hold shared
 * ownership of the process table and the dialog, so both live as long as the registered handlers
 * do. The page gets each path as it was reported; the normalised key stays inside the sort.
 */
#include "game_presets/process_list.h"

#include <algorithm>
#include <glib.h>

namespace game_presets {

namespace {

constexpr std::string_view kUncPrefix = "\\\\?\\unc\\";
constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kLauncherDir = "\\binaries\\win64\\";
constexpr std::string_view kShippingSuffix = "-win64-shipping.exe";

// The result is a view into the caller's buffer, so it must not outlive that buffer. Text made up
// of white space alone comes back empty.
std::string_view trim_spaces(std::string_view s) {
    // Unicode white space at both ends; s is valid UTF-8 here.
    while (!s.empty()) {
        const gunichar c = g_utf8_get_char(s.data());
        if (!g_unichar_isspace(c)) break;
        s.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(s.data()) - s.data()));
    }
    while (!s.empty()) {
        const char* end = s.data() + s.size();
        const char* last = g_utf8_find_prev_char(s.data(), end);
        // UTF-8 characters vary in length, so the end is walked back to the start of the last
        // character and the whole character is cut off.
        if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
        s.remove_suffix(static_cast<std::size_t>(end - last));
    }
    return s;
}

}  // namespace

std::string normalize_process_path(std::string_view path) {
    // The GLib calls below need valid UTF-8, and a path may hold arbitrary bytes, so invalid ones
    // are replaced first. The returned copy belongs to this function and is freed once it is in a
    // std::string.
    gchar* valid = g_utf8_make_valid(path.data(), static_cast<gssize>(path.size()));
    std::string text(valid);
    g_free(valid);

    // Spaces go before quotes, so blanks outside the quotes are dropped while blanks inside them
    // stay part of the path.
    std::string_view s = trim_spaces(text);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    std::string slashed(s);
    std::replace(slashed.begin(), slashed.end(), '/', '\\');

    gchar* lower = g_utf8_strdown(slashed.data(), static_cast<gssize>(slashed.size()));
    std::string out(lower);
    g_free(lower);

    if (out.starts_with(kUncPrefix)) {
        out.replace(0, kUncPrefix.size(), "\\\\");
    } else if (out.starts_with(kLongPrefix)) {
        out.erase(0, kLongPrefix.size());
    }
    return out;
}

// Takes a normalised path. For d:\g\abc\binaries\win64\abc-win64-shipping.exe, dir is 8, prefix is
// d:\g\abc, name is abc and file is the last part, which gives d:\g\abc.exe. A prefix without a
// backslash has no parent folder and gives none.
std::optional<std::string> launcher_path(std::string_view p) {
    const std::size_t dir = p.rfind(kLauncherDir);
    if (dir == std::string_view::npos) return std::nullopt;
    const std::string_view file = p.substr(dir + kLauncherDir.size());
    const std::string_view prefix = p.substr(0, dir);
    const std::size_t sep = prefix.rfind('\\');
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view name = prefix.substr(sep + 1);
    if (name.empty() || name == "." || name == ".." || name == "engine") return std::nullopt;
    // The length test makes the two affix tests mean exact equality: abc needs 3 + 19 = 22
    // characters, so neither extra text nor a further subfolder can sit between name and suffix.
    if (file.size() != name.size() + kShippingSuffix.size() || !file.starts_with(name) ||
        !file.ends_with(kShippingSuffix)) {
        return std::nullopt;
    }
    return std::string(prefix) + ".exe";
}

void sort_entries(std::vector<ProcessEntry>& entries) {
    struct Keyed {
        std::string key;
        ProcessEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    // Keys are built once per entry, not once per comparison. Braced initialisers run left to
    // right, so the path is read before the entry is moved away.
    for (auto& e : entries) keyed.push_back({normalize_process_path(e.path), std::move(e)});
    // std::string compares bytes, then length: the order the engine relies on.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Several instances of one program share a key; the pid then decides, so pid 40 comes
        // before pid 812 on every run.
        if (a.key != b.key) return a.key < b.key;
        return a.entry.pid < b.entry.pid;
    });
    entries.clear();
    for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

void register_game_process_commands(common::CommandTable& table, std::shared_ptr<ProcessTable> processes,
                                    std::shared_ptr<common::FileDialog> dialog) {
    table.add("game_processes", common::CommandKind::Task,
              [processes](const common::Json&, const common::CallContext&) {
                  auto list = processes->list_processes();
                  if (!list) return common::Reply::fail(list.error());
                  nlohmann::ordered_json out = nlohmann::ordered_json::array();
                  for (const auto& e : list->entries) {
                      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
                      entry["pid"] = e.pid;
                      entry["started"] = e.started;
                      entry["path"] = e.path;
                      out.push_back(std::move(entry));
                  }
                  return common::Reply::of_record(std::move(out));
              });
    table.add("game_choose_exe", common::CommandKind::Task,
              [dialog](const common::Json&, const common::CallContext&) {
                  common::FileDialogOptions options;
                  options.title = kChooseExeTitle;
                  options.filters.push_back({kChooseExeLabel, kChooseExePattern});
                  const auto answer = dialog->open_file(options);
                  switch (answer.kind) {
                      case common::FileDialogAnswer::Kind::Chosen:
                          return common::Reply::of(answer.path.string());
                      // Cancelling is answered with null and not as a failure, so the page can
                      // tell it from a dialog that broke.
                      case common::FileDialogAnswer::Kind::Cancelled:
                          return common::Reply::null();
                      case common::FileDialogAnswer::Kind::Failed:
                          break;
                  }
                  // The dialog seam words its failures for the save dialog; keep only the cause.
                  std::string_view cause = answer.error;
                  if (cause.starts_with(common::kSaveDialogFailed)) {
                      cause.remove_prefix(std::string_view(common::kSaveDialogFailed).size());
                  }
                  return common::Reply::fail(kChooseExeFailed + std::string(cause));
              });
    // No launcher library is read on this platform.
    table.add("game_installed_steam", common::CommandKind::Task,
              [](const common::Json&, const common::CallContext&) {
                  return common::Reply::of(common::Json::array());
              });
}

}  // namespace game_presets
