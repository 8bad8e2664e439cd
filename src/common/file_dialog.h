#pragma once
// The native file dialogs behind one seam: the save dialog of the exports and the open dialog of
// the game picker. The desktop build shows GTK choosers on the event-loop thread; tests answer
// with a fake.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace common {

struct FileFilter {
    std::string label;    // shown to the user: "诊断日志 (*.log)"
    std::string pattern;  // glob: "*.log"
};

struct FileDialogOptions {
    std::string title;
    std::string default_name;       // pre-filled file name (save dialog)
    std::vector<FileFilter> filters;
    std::string default_extension;  // without the dot; added to a chosen name that has none (save dialog)
};

// What the user did: chose a path, cancelled, or the dialog itself failed (with its text).
struct FileDialogAnswer {
    enum class Kind { Chosen, Cancelled, Failed };
    Kind kind = Kind::Cancelled;
    std::filesystem::path path;  // Chosen
    std::string error;           // Failed

    static FileDialogAnswer chosen(std::filesystem::path p) { return {Kind::Chosen, std::move(p), {}}; }
    static FileDialogAnswer cancelled() { return {Kind::Cancelled, {}, {}}; }
    static FileDialogAnswer failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
};

// Error text prefix of a save dialog that could not be shown or run.
inline constexpr const char* kSaveDialogFailed = "保存文件选择失败：";

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Both block the calling thread until the user answers. Call them from a blocking task,
    // never from the event-loop thread (the dialog runs there).
    virtual FileDialogAnswer save_file(const FileDialogOptions& options) = 0;
    virtual FileDialogAnswer open_file(const FileDialogOptions& options) = 0;
};

}  // namespace common
