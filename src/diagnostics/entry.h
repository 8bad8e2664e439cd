#pragma once
// The log record and its cleaning rules: level, event name and the allow-listed data,
// and the compact line form used on disk and in every reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.h"

namespace diagnostics {

inline constexpr std::size_t kEventNameInputLimit = 128;
inline constexpr std::size_t kEventNameLimit = 64;
inline constexpr std::size_t kDataTextLimit = 1200;

struct Entry {
    std::uint64_t time_ms = 0;
    std::string session;
    std::string level;  // "info", "warn" or "error"
    std::string event;
    nlohmann::json data = nlohmann::json::object();
};

std::string_view level_text(Level level);
// "info", "warn", "error" exactly; anything else is Info.
Level level_from_text(std::string_view text);

std::string sanitize_event_name(std::string_view event);
// Always an object: only allowed keys, with their per-key rules; texts redacted.
nlohmann::json sanitize_event_data(const nlohmann::json& data);

// sanitize_event_data in two halves, so that the log call scans no text: the member selection
// (allowed keys and their per-key rules; texts are copied, a text past the redactor's input
// size cut to one byte more, which redacts the same) and, later, the redaction of the texts.
// SelectedData::of(d).redacted() equals sanitize_event_data(d).
class SelectedData {
public:
    static SelectedData of(const nlohmann::json& data);
    nlohmann::json redacted() const;
    // The bytes of the selected texts, as copied.
    std::size_t text_bytes() const { return texts_.size(); }

private:
    struct Member {
        std::uint8_t key = 0;          // index in the allowed keys
        bool redact = false;           // a text that still needs redaction
        nlohmann::json scalar;         // a boolean or number; null for a text
        std::uint32_t offset = 0;      // a text's bytes in texts_
        std::uint32_t size = 0;
    };
    std::vector<Member> members_;
    std::string texts_;
};

// Compact JSON in the member order time_ms, session, level, event, data (no LF).
std::string write_entry_line(const Entry& entry);
// The same record as an order-keeping JSON value, for replies.
nlohmann::ordered_json entry_json(const Entry& entry);

// One history line read back as an Entry; none when it is not one.
std::optional<Entry> parse_entry_line(std::string_view line);
// Re-cleans an entry read from a file or memory; returns its line.
std::string normalize_entry(const Entry& entry);

}  // namespace diagnostics
