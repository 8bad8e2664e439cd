/*
 * Turns the data of a log call or a stored history line into a cleaned record, and writes that
 * record as one line of JSON. For a new entry, SelectedData::of picks the allow-listed members and
 * copies their raw texts without scanning them; redacted() does the costlier text redaction later,
 * from that copy. A history line takes the way back: parse_entry_line checks its shape, then
 * normalize_entry puts it through the same cleaning and writes it again. Texts may therefore be
 * redacted more than once.
 */
#include "diagnostics/entry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "common/utf8.h"
#include "diagnostics/redact.h"

namespace diagnostics {
namespace {

using Json = nlohmann::json;

// SelectedData stores a key as its position here in one byte, so the table must not grow past 256
// keys. The output carries the names, so reordering does not affect files already written.
constexpr std::string_view kAllowedDataKeys[] = {
    "stage", "report", "length", "payload", "reason", "error", "name", "firmware", "mode",
    "capabilities", "extensions", "version", "slot", "revision", "direction", "device_id",
    "connected", "focusConfirmed", "api", "enabled", "save", "generation", "outcome",
    "gamepadDriver", "gamepadHidraw", "gamepadAccessible", "gamepadHasAcl", "configDriver",
    "configHidraw", "ignoreSpecialDrivers", "steamRunning", "steamContainerUdevDisabled",
    "steamHidapiDriver", "steamPermissionDenied", "steamRelease", "steamUsingHidapi",
    "steamHasMisc1", "steamOpenHidraw", "steamOpenEvdev", "steamTovrenHidapiDriver",
    "steamOpenUsbfs", "tovrenIf0Driver", "tovrenIf1Driver", "tovrenIf2Driver", "otaElapsedMs",
    "otaSleepCount", "otaSleepOvershootCount", "otaSleepOvershootTotalMs", "otaSetCount",
    "otaSetP50Ms", "otaSetP95Ms", "otaSetP99Ms", "otaGetCount", "otaGetP50Ms", "otaGetP95Ms",
    "otaGetP99Ms"};
static_assert(std::size(kAllowedDataKeys) == 56);

// Reports whose raw payload may be logged.
constexpr std::array<std::uint64_t, 9> kPayloadReports{1, 10, 11, 12, 14, 16, 25, 26, 29};

constexpr std::string_view kPermissionDenied = "Permission denied";
constexpr std::size_t kHistorySessionMaxBytes = 48;
constexpr std::string_view kHistorySession = "history";

std::optional<std::uint8_t> allowed_key_index(std::string_view key) {
    const auto it = std::find(std::begin(kAllowedDataKeys), std::end(kAllowedDataKeys), key);
    if (it == std::end(kAllowedDataKeys)) return std::nullopt;
    return static_cast<std::uint8_t>(it - std::begin(kAllowedDataKeys));
}

bool is_finite_number(const Json& v) {
    return v.is_number() && (!v.is_number_float() || std::isfinite(v.get<double>()));
}

// Both integer checks are needed: the JSON library keeps a parsed 5 as unsigned but a value built
// from a C++ int as signed. Booleans and texts fall through to false.
bool non_negative_number(const Json& v) {
    if (v.is_number_unsigned()) return true;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return std::isfinite(d) && d >= 0.0;  // -0.0 >= 0.0 holds
    }
    return false;
}

// Decides whether a payload may be kept, judged by its sibling "report". That must be a
// non-negative integer from kPayloadReports: 10 passes, while 13, 10.0 and "10" do not.
bool payload_report(const Json& data) {
    const auto it = data.find("report");
    if (it == data.end()) return false;
    std::uint64_t report = 0;
    if (it->is_number_unsigned()) {
        report = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        report = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
        return false;
    }
    return std::find(kPayloadReports.begin(), kPayloadReports.end(), report) != kPayloadReports.end();
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Warn: return "warn";
        case Level::Error: return "error";
        case Level::Info: break;
    }
    return "info";
}

Level level_from_text(std::string_view text) {
    if (text == "warn") return Level::Warn;
    if (text == "error") return Level::Error;
    return Level::Info;
}

// Redaction runs before the filter, since the filter removes the slashes, colons and spaces that
// redaction recognises private parts by. "open /home/ann/x" becomes "open /home/[user]/x" and then
// "openhomeuserx". The result is empty when no character qualifies.
std::string sanitize_event_name(std::string_view event) {
    const std::string redacted = redact_text(event, kEventNameInputLimit);
    std::string out;
    for (char c : redacted) {
        if (out.size() == kEventNameLimit) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (keep) out.push_back(c);
    }
    return out;
}

// Null, array and object values end in the last branch and are dropped. For null this is
// essential: redacted() reads a null scalar as the sign of a text member, so a null must not be
// stored as a value.
SelectedData SelectedData::of(const Json& data) {
    SelectedData out;
    if (!data.is_object()) return out;
    out.members_.reserve(data.size());
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        const auto index = allowed_key_index(key);
        if (!index) continue;
        Member m;
        m.key = *index;
        // Tested before the type branches, so a boolean or text under an "ota" key is dropped
        // instead of being stored.
        if (key.starts_with("ota")) {
            if (!non_negative_number(value)) continue;
            m.scalar = value;
        } else if (key == "payload" && !payload_report(data)) {
            continue;
        } else if (value.is_boolean()) {
            m.scalar = value;
        } else if (value.is_number()) {
            // A NaN or infinity has no JSON form; it would come out as null, which is dropped.
            if (!is_finite_number(value)) continue;
            m.scalar = value;
        } else if (value.is_string()) {
            if (key == "device_id") continue;
            // Any text under steamPermissionDenied is replaced by this fixed phrase, so it needs
            // no redaction and m.redact stays false.
            std::string_view text = kPermissionDenied;
            if (key != "steamPermissionDenied") {
                // Anything past the redactor's input size redacts to the same oversize mark.
                text = std::string_view(value.get_ref<const std::string&>()).substr(0, kRedactMaxInputBytes + 1);
                m.redact = true;
            }
            // Offsets are kept instead of views because append may move the buffer. The offset
            // must be read before the append: with 10 bytes stored, a 4-byte text gets offset 10
            // and size 4.
            m.offset = static_cast<std::uint32_t>(out.texts_.size());
            m.size = static_cast<std::uint32_t>(text.size());
            out.texts_.append(text);
        } else {
            continue;
        }
        out.members_.push_back(std::move(m));
    }
    return out;
}

Json SelectedData::redacted() const {
    Json out = Json::object();
    for (const Member& m : members_) {
        const std::string key(kAllowedDataKeys[m.key]);
        if (!m.scalar.is_null()) {
            out[key] = m.scalar;
            continue;
        }
        const std::string_view text = std::string_view(texts_).substr(m.offset, m.size);
        out[key] = m.redact ? redact_text(text, kDataTextLimit) : std::string(text);
    }
    return out;
}

Json sanitize_event_data(const Json& data) { return SelectedData::of(data).redacted(); }

// Built by hand to fix the member order, which the library's default object would sort by name.
// The texts go through dump for quoting and escaping, so a line feed inside a value is escaped and
// the record stays on one line.
std::string write_entry_line(const Entry& e) {
    std::string line = "{\"time_ms\":";
    line += std::to_string(e.time_ms);
    line += ",\"session\":";
    line += dump(Json(common::utf8::make_valid(e.session)));
    line += ",\"level\":";
    line += dump(Json(common::utf8::make_valid(e.level)));
    line += ",\"event\":";
    line += dump(Json(common::utf8::make_valid(e.event)));
    line += ",\"data\":";
    line += e.data.is_object() ? dump(e.data) : "{}";
    line += '}';
    return line;
}

nlohmann::ordered_json entry_json(const Entry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["time_ms"] = e.time_ms;
    j["session"] = e.session;
    j["level"] = e.level;
    j["event"] = e.event;
    j["data"] = nlohmann::ordered_json::parse(e.data.is_object() ? dump(e.data) : "{}");
    return j;
}

std::optional<Entry> parse_entry_line(std::string_view line) {
    // Top-level duplicates make a line invalid, as a strict record reader would have it.
    std::set<std::string> seen;
    bool duplicate = false;
    // Depth 1 is the outermost object, so a key repeated inside "data" does not count. Returning
    // true keeps the parsed values.
    const Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // ends in none below.
    Json j = Json::parse(line.begin(), line.end(), cb, /*allow_exceptions=*/false);
    if (duplicate || !j.is_object()) return std::nullopt;
    const auto field = [&](const char* name) -> Json* {
        const auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    const Json* time = field("time_ms");
    const Json* session = field("session");
    const Json* level = field("level");
    const Json* event = field("event");
    Json* data = field("data");
    if (!time || !session || !level || !event || !data) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so a time_ms of -1 or 5.0 is refused
    // here. Extra top-level members are ignored.
    if (!time->is_number_unsigned() || !session->is_string() || !level->is_string() || !event->is_string() ||
        !data->is_object()) {
        return std::nullopt;
    }
    Entry e;
    e.time_ms = time->get<std::uint64_t>();
    e.session = session->get<std::string>();
    e.level = level->get<std::string>();
    e.event = event->get<std::string>();
    // Moved, not copied: copying a deeply nested value recurses once per level and can
    // exhaust the writer's stack on a crafted line.
    e.data = std::move(*data);
    return e;
}

std::string normalize_entry(const Entry& entry) {
    Entry e;
    e.time_ms = entry.time_ms;
    e.level = std::string(level_text(level_from_text(entry.level)));
    // An empty session passes, since all_of holds on no characters. "1700-2" is kept, while "ab12"
    // or a run of 49 digits becomes "history".
    const bool session_ok = entry.session.size() <= kHistorySessionMaxBytes &&
                            std::all_of(entry.session.begin(), entry.session.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    e.session = session_ok ? entry.session : std::string(kHistorySession);
    e.event = sanitize_event_name(entry.event);
    e.data = sanitize_event_data(entry.data);
    return write_entry_line(e);
}

}  // namespace diagnostics
