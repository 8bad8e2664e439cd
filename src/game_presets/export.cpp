/*
 * Turns one mode's preset bank into compact JSON text and saves it where the user chooses.
 * export_presets builds the text before it opens the dialog, so a bad mode, a failed configuration
 * load or an empty selection ends the export without asking for a path. The Games lock is held
 * only inside build_preset_export; the dialog and the disk write work on a private string, so a
 * slow user doesn't block other holders of the lock.
 */
#include "game_presets/export.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "common/json_write.h"

namespace game_presets {

std::string export_default_name(std::size_t mode) {
    return std::string("Tovren-") + kExportModeNames.at(mode) + "-presets.json";
}

common::FileDialogOptions export_dialog_options(std::size_t mode) {
    return {kExportTitle, export_default_name(mode), {{kExportFilterLabel, kExportFilterPattern}}, kExportExtension};
}

common::Expected<std::string> build_preset_export(Games& games, std::size_t mode,
                                                 const std::optional<std::string>& id) {
    using R = common::Expected<std::string>;
    if (mode >= kModeCount) return common::Unexpected(kExportModeInvalid);
    std::lock_guard lock(games.mutex());
    if (games.load_error()) return common::Unexpected(*games.load_error());
    const auto& bank_text = games.config().banks[mode];
    if (!bank_text) return common::Unexpected(kExportNoBank);
    // The loop below reads the validator's result, not the stored bank; get_ref throws if an id
    // isn't a string.
    auto bank = validate_preset_bank(*bank_text);
    if (!bank) return common::Unexpected(bank.error());
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : bank.value()["items"]) {
        if (!id || item["id"].get_ref<const std::string&>() == *id) items.push_back(item);
    }
    // Reached for an empty bank as well as for an id that matches no item.
    if (items.empty()) return common::Unexpected(kExportNothing);
    const nlohmann::json file = {{"format", kExportFormat}, {"items", std::move(items)}, {"mode", mode},
                                 {"modeName", kModeNames[mode]}, {"version", kExportVersion}};
    std::string text = common::json::write_compact(file);
    // Counts UTF-8 bytes, not characters: 1048576 bytes still pass, 1048577 are refused.
    if (text.size() > kExportMaxBytes) return common::Unexpected(kExportTooLarge);
    return R(std::move(text));
}

common::Status write_export_file(const std::filesystem::path& path, std::string_view text) {
    auto fail = [](int err) { return common::Unexpected(common::system_error_text(err)); };
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd.valid()) return fail(errno);
    // write may take fewer bytes than offered: if 4 of 10 go out, the next pass offers the
    // remaining 6. An interrupted call is repeated with nothing removed.
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // A successful write may only have reached the page cache, so a disk error can first show up
    // here.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed by hand because a close error would be lost in the destructor.
    if (const int err = fd.reset(); err != 0) return fail(err);
    return common::Status{};
}

common::Expected<std::optional<std::string>> export_presets(Games& games, std::size_t mode,
                                                           const std::optional<std::string>& id,
                                                           common::FileDialog& dialog) {
    using R = common::Expected<std::optional<std::string>>;
    auto text = build_preset_export(games, mode, id);
    if (!text) return common::Unexpected(text.error());
    const auto answer = dialog.save_file(export_dialog_options(mode));
    // Cancelling is a success without a path, so callers can tell it from a failure.
    if (answer.kind == common::FileDialogAnswer::Kind::Cancelled) return R(std::nullopt);
    if (answer.kind == common::FileDialogAnswer::Kind::Failed) return common::Unexpected(answer.error);
    if (auto written = write_export_file(answer.path, text.value()); !written) return common::Unexpected(written.error());
    return R(std::optional<std::string>(answer.path.string()));
}

}  // namespace game_presets
