/*
 * Registers the preset and rule commands, and holds the save logic behind them. The save handlers
 * read their arguments first, then hold the games mutex across check, store and engine update, so
 * no other holder of the mutex sees a half-done save. save_bank and save_rules edit a copy of the
 * config and hand it to Games::store; they take no lock themselves, so the caller must hold it.
 * After a successful save the engine status is brought in line with the new data.
 */
#include "game_presets/commands.h"

#include <limits>

#include "common/json_write.h"
#include "game_presets/export.h"
#include "game_presets/process_list.h"

namespace game_presets {
namespace {

using common::Json;
using common::Reply;

std::uint8_t u8_arg(const common::Args& a, std::string_view key) {
    const std::uint64_t v = a.unsigned_integer(key);
    // The cast below keeps only the low byte, so without this test 256 would become mode 0. Values
    // from 4 to 255 pass here and are refused by the save functions.
    if (v > std::numeric_limits<std::uint8_t>::max()) {
        a.invalid(key, "invalid value: integer `" + std::to_string(v) + "`, expected u8");
    }
    return static_cast<std::uint8_t>(v);
}

// A string or null; an absent key reads as null.
std::optional<std::string> text_or_null(const common::Args& a, std::string_view key) {
    return a.optional_text(key);
}

std::vector<Rule> rules_arg(const common::Args& a) {
    const Json& list = a.array("rules");
    // Writing the array back to text lets the typed reader build the rules; the size limit is the
    // text's own length.
    const std::string text = common::json::write_compact(list);
    auto parsed = common::json::read<std::vector<Rule>>(text, {.max_bytes = text.size()});
    if (!parsed) a.invalid("rules", parsed.error());
    return std::move(parsed.value());
}

const Rule* find_rule(const std::vector<Rule>& rules, const std::string& id) {
    for (const Rule& r : rules) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

Reply reply_of(const common::Status& s) { return s ? Reply::null() : Reply::fail(s.error()); }

constexpr char kRuleGone[] = "关联已移除或停用，保留当前参数";

// A preset the pages applied by hand to `device` overtakes the engine's switch on it.
void note_manual_apply(EngineStatus& e, std::uint8_t mode, std::uint64_t device) {
    // Marks the pending switch and leaves it in place; device and mode must both match.
    if (e.pending && e.pending->device_id == device && e.mode == mode) e.pending->overtaken = true;
    if (e.active && e.active->device_id == device && e.active->mode == mode) {
        // The game stays active, but the engine no longer names a preset for it. Applied turns
        // into Kept; other origins stay as they are.
        e.active_preset_id.reset();
        if (e.active->origin == ActiveGame::Origin::Applied) e.active->origin = ActiveGame::Origin::Kept;
    }
}

// After a rules save the engine drops what referred to the old rules of the mode.
void forget_old_rules(EngineStatus& e, const Config& config, std::uint8_t mode) {
    std::erase_if(e.detected, [mode](const Detection& d) { return d.mode == mode; });
    if (e.pending && e.mode == mode) e.pending.reset();
    if (!e.active || e.active->mode != mode) return;
    // config is already the saved one, so this finds the new form of the rule by its id.
    const Rule* rule = find_rule(config.rules[mode], e.active->rule.id);
    // The game stays active only if its rule still exists, rule and mode are both enabled, and the
    // path is the same after normalizing.
    if (rule && rule->enabled && config.enabled[mode] &&
        normalize_process_path(rule->path) == normalize_process_path(e.active->rule.path)) {
        // Only the restore settings are taken over; a changed presetId isn't copied into the
        // active rule.
        e.active->rule.restore = rule->restore;
        e.active->rule.restorePresetId = rule->restorePresetId;
        return;
    }
    e.active.reset();
    e.pending.reset();
    e.active_game.reset();
    e.active_preset_id.reset();
    e.restored_preset_id.reset();
    // A refused recovery keeps both its state and its message; a pending one is dropped along with
    // the active game.
    if (e.recovery == "pending") e.recovery.reset();
    if (e.recovery != "refused") e.message = kRuleGone;
}

}  // namespace

common::Status save_bank(Games& games, std::uint64_t mode, const std::optional<std::string>& expected,
                         const std::string& raw) {
    using common::Status;
    if (mode >= kModeCount) return common::Unexpected(kBankModeInvalid);
    if (auto bank = validate_preset_bank(raw); !bank) return common::Unexpected(bank.error());
    const auto& stored = games.config().banks[mode];
    // Both sides are optional: an empty expected matches only a mode with no stored bank. A
    // mismatch means the caller worked from a different text, and saving would overwrite the
    // stored one unseen.
    if (expected != stored) return common::Unexpected(kBankChangedElsewhere);
    Config next = games.config();
    next.banks[mode] = raw;
    return games.store(std::move(next));
}

common::Status save_rules(Games& games, std::uint64_t mode, std::uint64_t revision, bool enabled,
                          std::vector<Rule> rules) {
    using common::Status;
    if (mode >= kModeCount || revision != games.config().revision) return common::Unexpected(kRulesOutdated);
    const auto& old_rules = games.config().rules[mode];
    const auto& banks = games.config().banks;
    // Only what the caller changed is looked up, so a rule whose preset went away can still be
    // saved as it is (or disabled).
    for (const Rule& r : rules) {
        const Rule* old = find_rule(old_rules, r.id);
        // True for a new rule and for one that was disabled before.
        const bool enabled_now = r.enabled && (!old || !old->enabled);
        // old can't be null in the second test: when r.enabled holds and enabled_now is false, an
        // enabled old rule was found.
        if (r.enabled && (enabled_now || old->presetId != r.presetId)) {
            if (auto found = find_full_preset(banks, mode, r.presetId); !found) return common::Unexpected(found.error());
        }
        // Unlike presetId, a new or changed restore preset is looked up even when the rule is
        // disabled.
        if (r.restorePresetId && (!old || enabled_now || old->restorePresetId != r.restorePresetId)) {
            if (auto found = find_full_preset(banks, mode, *r.restorePresetId); !found)
                return common::Unexpected(kRestorePresetUnavailable + found.error());
        }
    }
    Config next = games.config();
    next.enabled[mode] = enabled;
    next.rules[mode] = std::move(rules);
    return games.store(std::move(next));
}

void register_commands(common::CommandTable& table, std::shared_ptr<Games> games,
                       std::shared_ptr<common::FileDialog> dialog) {
    using common::CommandKind;

    table.add("games_state", CommandKind::Sync, [games](const Json&, const common::CallContext&) {
        std::lock_guard lock(games->mutex());
        if (games->load_error()) return Reply::fail(*games->load_error());
        return Reply::of_record(games->state_json());
    });

    table.add("games_bank", CommandKind::Task, [games](const Json& args, const common::CallContext&) {
        const common::Args a("games_bank", args);
        const std::uint8_t mode = u8_arg(a, "mode");
        const auto expected = text_or_null(a, "expected");
        const std::string raw = a.text("raw");
        // The connection a page applied a preset of this bank to. Only a running switch engine
        // has pending or active switches that it could overtake.
        std::optional<std::uint64_t> applied;
        if (a.has("appliedDevice")) applied = a.unsigned_integer("appliedDevice");
        std::lock_guard lock(games->mutex());
        auto saved = save_bank(*games, mode, expected, raw);
        if (saved && applied) note_manual_apply(games->engine(), mode, *applied);
        return reply_of(saved);
    });

    table.add("games_save", CommandKind::Task, [games](const Json& args, const common::CallContext&) {
        const common::Args a("games_save", args);
        const std::uint8_t mode = u8_arg(a, "mode");
        const std::uint64_t revision = a.unsigned_integer("revision");
        const bool enabled = a.boolean("enabled");
        std::vector<Rule> rules = rules_arg(a);
        std::lock_guard lock(games->mutex());
        auto saved = save_rules(*games, mode, revision, enabled, std::move(rules));
        // Needs the stored config and the same lock: run before the save, it would compare against
        // the old rules.
        if (saved) forget_old_rules(games->engine(), games->config(), mode);
        return reply_of(saved);
    });

    table.add("games_pause", CommandKind::Sync, [games](const Json& args, const common::CallContext&) {
        const common::Args a("games_pause", args);
        const bool paused = a.boolean("paused");
        std::lock_guard lock(games->mutex());
        games->set_paused(paused);
        return Reply::null();
    });

    table.add("preset_export", CommandKind::Task, [games, dialog](const Json& args, const common::CallContext&) {
        const common::Args a("preset_export", args);
        const std::uint8_t mode = u8_arg(a, "mode");
        const auto id = text_or_null(a, "id");
        // Tested at call time, so the command is registered even without a dialog.
        if (!dialog) return Reply::fail(std::string(common::kSaveDialogFailed) + "没有可用的文件选择窗口");
        auto result = export_presets(*games, mode, id, *dialog);
        if (!result) return Reply::fail(result.error());
        return result.value() ? Reply::of(*result.value()) : Reply::null();
    });
}

}  // namespace game_presets
