#pragma once
// The pages' preset and game commands: games_state, games_bank, games_save, games_pause and
// preset_export.
#include <memory>

#include "common/commands.h"
#include "common/file_dialog.h"
#include "game_presets/games.h"

namespace game_presets {

inline constexpr const char* kBankModeInvalid = "固件模式无效";
inline constexpr const char* kBankChangedElsewhere = "预设已被其他窗口修改，请关闭并重新打开控制台";
inline constexpr const char* kRulesOutdated = "关联已更新，请刷新后重试";
inline constexpr const char* kRestorePresetUnavailable = "退出预设不可用：";

common::Status save_bank(Games& games, std::uint64_t mode, const std::optional<std::string>& expected,
                         const std::string& raw);
common::Status save_rules(Games& games, std::uint64_t mode, std::uint64_t revision, bool enabled,
                          std::vector<Rule> rules);

// games_state and games_pause run in the dispatcher; the others are tasks. Without a dialog the
// export refuses with the dialog's failure text.
void register_commands(common::CommandTable& table, std::shared_ptr<Games> games,
                       std::shared_ptr<common::FileDialog> dialog);

}  // namespace game_presets
