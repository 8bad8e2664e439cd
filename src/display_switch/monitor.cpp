/*
 * Finds monitors through a MonitorApi and reads their input source with retries.
 * read_current_input resolves one saved identity, opens it and returns the current code;
 * probe_monitors reads each listed monitor and records failures per entry. Both depend on
 * enumerate_monitors for trimmed names, open_physical_monitors for handles and
 * read_input_with_retries for the value. Opened handles are owned by local vectors, so they are
 * released when the function or loop pass ends.
 */
#include "display_switch/monitor.h"

#include <cstdio>

#include "display_switch/config.h"

namespace display_switch {

nlohmann::ordered_json monitor_record(const MonitorEntry& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["deviceName"] = m.device_name;
    j["friendlyName"] = m.friendly_name;
    j["primary"] = m.primary;
    j["width"] = m.width;
    j["height"] = m.height;
    j["ddcSupported"] = m.ddc_supported;
    // Absent values are written as JSON null, so the key is present either way.
    j["currentInput"] = m.current_input ? nlohmann::ordered_json(*m.current_input) : nlohmann::ordered_json(nullptr);
    j["maxInput"] = m.max_input ? nlohmann::ordered_json(*m.max_input) : nlohmann::ordered_json(nullptr);
    j["error"] = m.error ? nlohmann::ordered_json(*m.error) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string hex_code(std::uint8_t code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", code);
    return buf;
}

std::string input_source_label(std::uint8_t code) {
    switch (code) {
        case 0x0F: return "DP1 (0x0F)";
        case 0x10: return "DP2 (0x10)";
        case 0x11: return "HDMI1 (0x11)";
        case 0x12: return "HDMI2 (0x12)";
        case 0x1B: return "USB-C (0x1B)";
        // Codes without a name show as hex alone: 0x03 gives "0x03".
        default: return hex_code(code);
    }
}

// The identity is preferred over the device name; find_target_monitor accepts either form back.
std::string monitor_entry_id(const DisplayMonitor& m) { return m.id_source.empty() ? m.device_name : m.id_source; }

bool same_id_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds A to Z only, so the result does not depend on the locale and other bytes must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

common::Expected<std::vector<DisplayMonitor>> enumerate_monitors(MonitorApi& api) {
    auto listed = api.enumerate();
    if (!listed) return common::Unexpected("枚举显示器失败（" + listed.error() + "）");
    for (auto& m : listed.value()) {
        m.device_name = trim_text(m.device_name);
        m.id_source = trim_text(m.id_source);
        m.description = trim_text(m.description);
    }
    return listed;
}

common::Expected<DisplayMonitor> find_target_monitor(MonitorApi& api, std::string_view monitor_id) {
    std::string id = trim_text(monitor_id);
    // An empty id is refused before listing, because it could otherwise match a monitor whose
    // device name is empty.
    if (id.empty()) return common::Unexpected(std::string("未指定目标显示器"));
    auto listed = enumerate_monitors(api);
    if (!listed) return common::Unexpected(listed.error());
    // The identity first; a connector name matches only when no identity does.
    for (const auto& m : listed.value())
        if (!m.id_source.empty() && same_id_ignoring_ascii_case(m.id_source, id)) return m;
    for (const auto& m : listed.value())
        if (same_id_ignoring_ascii_case(m.device_name, id)) return m;
    return common::Unexpected(std::string("未找到已选显示器（可能已断开或拔出）"));
}

common::Expected<std::vector<std::unique_ptr<PhysicalMonitor>>> open_physical_monitors(MonitorApi& api,
                                                                                       const DisplayMonitor& monitor) {
    auto opened = api.open_physical(monitor);
    if (!opened) return common::Unexpected("打开物理显示器失败：" + opened.error());
    // An empty list becomes an error, which is what lets callers use front() without a check.
    if (opened.value().empty()) return common::Unexpected(std::string("未找到物理显示器句柄"));
    return opened;
}

common::Expected<InputReading> read_input_with_retries(PhysicalMonitor& monitor, common::Clock& clock) {
    std::string last = "未知错误";
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Waits before each attempt, the first included: 100, 150 and 150 ms, so three failures
        // cost 400 ms plus the reads themselves. The last attempt's error is the one returned.
        clock.sleep_for(common::Millis(attempt == 0 ? 100 : 150));
        auto got = monitor.get_input_source();
        if (got) return got;
        last = got.error();
    }
    return common::Unexpected(last);
}

common::Expected<std::uint8_t> read_current_input(MonitorApi& api, common::Clock& clock, std::string_view monitor_id) {
    auto monitor = find_target_monitor(api, monitor_id);
    if (!monitor) return common::Unexpected(monitor.error());
    auto handles = open_physical_monitors(api, monitor.value());
    if (!handles) return common::Unexpected(handles.error());
    // Only the first handle is read, even if the monitor yields several.
    auto read = read_input_with_retries(*handles.value().front(), clock);
    if (!read)
        return common::Unexpected("读取当前信号源失败（该显示器可能不支持 DDC/CI 或正处于切换重连）：" + read.error());
    return read.value().current;
}

common::Expected<std::vector<MonitorEntry>> probe_monitors(MonitorApi& api, common::Clock& clock) {
    auto listed = enumerate_monitors(api);
    if (!listed) return common::Unexpected(listed.error());
    std::vector<MonitorEntry> out;
    for (const auto& m : listed.value()) {
        MonitorEntry e;
        e.id = monitor_entry_id(m);
        e.device_name = m.device_name;
        // enumerate_monitors leaves friendly_name untrimmed, so a name of blanks is trimmed here
        // and falls through to the description, then to the device name.
        std::string friendly = trim_text(m.friendly_name);
        e.friendly_name = !friendly.empty() ? friendly : !m.description.empty() ? m.description : m.device_name;
        e.primary = m.primary;
        e.width = m.width;
        e.height = m.height;
        auto handles = open_physical_monitors(api, m);
        // A failed open is turned into a failed read, so both end in the error field and the
        // monitor stays in the list.
        common::Expected<InputReading> read = handles ? read_input_with_retries(*handles.value().front(), clock)
                                                      : common::Expected<InputReading>(common::Unexpected(handles.error()));
        if (read) {
            e.ddc_supported = true;
            e.current_input = read.value().current;
            e.max_input = read.value().maximum;
        } else {
            e.error = read.error();
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace display_switch
