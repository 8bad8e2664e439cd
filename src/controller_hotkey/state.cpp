#include "controller_hotkey/state.h"

#include <array>
#include <utility>

#include "common/commands.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/settings_file.h"
#include "controller_hotkey/start_entry.h"

namespace controller_hotkey {

const common::json::Record<Config>& json_record(std::type_identity<Config>) {
    static const auto r = common::json::Record<Config>("Config")
                              .field("enabled", &Config::enabled)
                              .field("buttons", &Config::buttons)
                              .field("holdMs", &Config::hold_ms);
    return r;
}

namespace {

struct ButtonName {
    std::string_view name;
    std::size_t index;
};
constexpr std::array<ButtonName, 10> kButtonNames{{{"a", 1},
                                                   {"b", 0},
                                                   {"x", 3},
                                                   {"y", 2},
                                                   {"l", 4},
                                                   {"r", 5},
                                                   {"minus", 8},
                                                   {"plus", 9},
                                                   {"lstick", 10},
                                                   {"rstick", 11}}};

// Settings files are read whole by the start; the same cap here keeps a direct read bounded.
constexpr std::size_t kConfigReadCap = 52428800;

}  // namespace

std::optional<std::size_t> button_index(std::string_view name) {
    for (const ButtonName& b : kButtonNames)
        if (b.name == name) return b.index;
    return std::nullopt;
}

std::optional<std::string> validate_hotkey_config(const Config& config) {
    const auto& names = config.buttons;
    bool buttons_ok = !names.empty() && names.size() <= 2;
    for (const std::string& n : names) buttons_ok = buttons_ok && button_index(n).has_value();
    if (buttons_ok && names.size() == 2 && names[0] == names[1]) buttons_ok = false;
    if (!buttons_ok) return std::string(kBadButtons);
    if (config.hold_ms < kMinHoldMs || config.hold_ms > kMaxHoldMs) return std::string(kBadHoldTime);
    return std::nullopt;
}

Config parse_hotkey_config(std::string_view bytes) {
    auto parsed = common::json::read<Config>(bytes, {.max_bytes = kConfigReadCap});
    if (!parsed) throw std::runtime_error(parsed.error());
    if (auto refused = validate_hotkey_config(parsed.value())) throw std::runtime_error(*refused);
    return std::move(parsed.value());
}

nlohmann::ordered_json config_record(const Config& config) {
    nlohmann::ordered_json out;
    out["enabled"] = config.enabled;
    out["buttons"] = config.buttons;
    out["holdMs"] = config.hold_ms;
    return out;
}

std::string hotkey_config_file_text(const Config& config) {
    return common::json::write_pretty(config_record(config));
}

nlohmann::ordered_json status_record(const Status& status) {
    nlohmann::ordered_json out;
    out["config"] = config_record(status.config);
    out["generation"] = status.generation;
    out["supported"] = status.supported;
    out["connected"] = status.connected;
    out["message"] = status.message;
    return out;
}

void ControllerHotkey::set_change_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

void ControllerHotkey::changed() const {
    std::function<void()> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
    }
    if (listener) listener();
}

common::Expected<Status> save_hotkey_config(ControllerHotkey& hotkey, const Config& config,
                                            std::uint64_t expected_generation, common::EventSink* events,
                                            common::Clock& clock) {
    if (auto refused = validate_hotkey_config(config)) return common::Unexpected(*refused);
    Status saved;
    bool changed = false;
    {
        std::lock_guard lock(hotkey.mutex());
        Status& status = hotkey.status();
        if (expected_generation != status.generation) return common::Unexpected(std::string(kGenerationMoved));
        if (config != status.config) {
            // Two saves are strictly ordered: the lock is held through the write.
            auto written =
                common::write_user_file(hotkey.user_dir(), kSettingsFile, hotkey_config_file_text(config), clock);
            if (!written) return common::Unexpected(written.error());
            status.config = config;
            ++status.generation;
            status.connected = false;
            status.message = config.enabled ? kWaitingForInterfaces : kSwitchedOff;
            changed = true;
        }
        saved = status;
    }
    if (changed) hotkey.changed();
    if (events) events->emit_record(kStatusEvent, status_record(saved));
    return saved;
}

namespace {

Config config_arg(const common::Args& args) {
    const common::Json& object = args.object("config");
    const std::string text = common::json::write_compact(object);
    auto parsed = common::json::read<Config>(text, {.max_bytes = text.size()});
    if (!parsed) args.invalid("config", parsed.error());
    return std::move(parsed.value());
}

}  // namespace

void register_commands(common::CommandTable& table, std::shared_ptr<ControllerHotkey> hotkey,
                       common::EventSink* events) {
    using common::CommandKind;
    using common::Json;
    using common::Reply;
    table.add("controller_hotkey_status", CommandKind::Sync,
              [hotkey](const Json&, const common::CallContext&) {
                  return Reply::of_record(status_record(hotkey->snapshot()));
              });
    table.add("controller_hotkey_save", CommandKind::Task,
              [hotkey, events](const Json& raw, const common::CallContext&) {
                  common::Args args("controller_hotkey_save", raw);
                  Config config = config_arg(args);
                  const std::uint64_t expected = args.unsigned_integer("expectedGeneration");
                  auto saved = save_hotkey_config(*hotkey, config, expected, events);
                  if (!saved) return Reply::fail(saved.error());
                  return Reply::of_record(status_record(saved.value()));
              });
}

}  // namespace controller_hotkey
