/*
 * Converts the display switch settings between bytes, JSON and Config, and words the standing
 * status line. A file passes the strict reader, then the trimming, then the checks; a page
 * argument passes only the reader, so whoever calls config_from_json must do the other two steps,
 * as Service::save does. Both readers rely on the one field table, and the writer has to use the
 * same keys.
 */
#include "display_switch/config.h"

#include <stdexcept>

#include "common/json.h"
#include "common/json_write.h"

namespace display_switch {

// Built once, on the first call, and shared afterwards. A key changed here must change in
// config_record too, or a saved file would no longer read back.
inline const common::json::Record<Config>& json_record(std::type_identity<Config>) {
    static const auto r = common::json::Record<Config>("Config")
                              .field("enabled", &Config::enabled)
                              .field("monitorId", &Config::monitor_id)
                              .field("pcInput", &Config::pc_input)
                              .field("qkvInput", &Config::qkv_input)
                              .field("switchToQkv", &Config::switch_to_qkv)
                              .field("sleepPcOnQkvSwitch", &Config::sleep_pc_on_qkv_switch)
                              .field("switchToPc", &Config::switch_to_pc)
                              .field("restoreOnPcWake", &Config::restore_on_pc_wake);
    return r;
}

std::string trim_text(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    // Blank text must leave here, since npos would spoil the length computed below.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    // For "  a b " first is 2 and last is 4, so 3 characters remain: "a b", with the inner space
    // kept.
    return std::string(text.substr(first, last - first + 1));
}

Config normalize_display_config(Config config) {
    config.monitor_id = trim_text(config.monitor_id);
    return config;
}

// The first failing check supplies the text. The length counts bytes, not characters, and a zero
// input code is refused even while the feature is off.
std::optional<std::string> validate_display_config(const Config& c) {
    if (c.monitor_id.size() > kMonitorIdMaxBytes) return std::string("显示器标识长度超出限制");
    if (c.pc_input == 0 || c.qkv_input == 0) return std::string("信号源编码应为 1–255（例如 0x0F / 0x11）");
    // Equal codes are tolerated while the switch is off or no monitor is chosen, so unfinished
    // settings can still be stored.
    if (c.enabled && !c.monitor_id.empty() && c.pc_input == c.qkv_input)
        return std::string("PC 与 QKV 的信号源编码不能相同");
    return std::nullopt;
}

Config parse_display_config(std::string_view bytes) {
    auto read = common::json::read<Config>(bytes, {.max_bytes = kSettingsMaxBytes});
    if (!read) throw std::runtime_error(read.error());
    // Trimming comes before the checks, so surrounding white space does not count towards the
    // length limit.
    Config config = normalize_display_config(std::move(read.value()));
    if (auto refused = validate_display_config(config)) throw std::runtime_error(*refused);
    return config;
}

common::Expected<Config> config_from_json(const nlohmann::json& value) {
    // Through the strict reader, so the argument obeys the same key rules as the file.
    return common::json::read<Config>(value.dump(), {.max_bytes = kSettingsMaxBytes});
}

// The ordered type keeps this insertion order in the file. Service::build_status adds "generation"
// to its own copy, so that key never reaches the file. Input codes become plain numbers: 0x0F is
// written as 15.
nlohmann::ordered_json config_record(const Config& c) {
    nlohmann::ordered_json j;
    j["enabled"] = c.enabled;
    j["monitorId"] = c.monitor_id;
    j["pcInput"] = c.pc_input;
    j["qkvInput"] = c.qkv_input;
    j["switchToQkv"] = c.switch_to_qkv;
    j["sleepPcOnQkvSwitch"] = c.sleep_pc_on_qkv_switch;
    j["switchToPc"] = c.switch_to_pc;
    j["restoreOnPcWake"] = c.restore_on_pc_wake;
    return j;
}

std::string config_file_text(const Config& config) { return common::json::write_pretty(config_record(config)); }

// The tests run from the most basic need upwards and the first unmet one decides the line; the
// firmware flag only matters once a receiver is connected.
std::string display_switch_message(const Config& c, bool receiver_connected, bool firmware_supported) {
    if (!c.enabled) return "已关闭 · 开启后可配置目标显示器与信号源";
    if (trim_text(c.monitor_id).empty()) return "已开启 · 请先选择目标显示器（选择前不会触发切屏）";
    if (!receiver_connected) return "已开启 · 等待连接接收器";
    if (firmware_supported) return "已开启 · 双主机切换将自动联动显示器";
    return "已开启 · 当前接收器固件暂不支持切屏事件（仅电脑唤醒恢复可用），请更新固件";
}

}  // namespace display_switch
