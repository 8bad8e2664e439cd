#pragma once
// Release notes: the signed "notes.json" of a channel, bound to exactly that channel file, its
// content limits, the local copies kept one per channel sequence in the update folder, and the
// lookup behind signed_update_notes.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "common/json.h"
#include "signed_updates/envelope.h"
#include "signed_updates/proxy.h"
#include "signed_updates/manifest.h"
#include "signed_updates/state.h"

namespace signed_updates {

struct ReleaseNoteEntry {
    std::optional<std::string> title;
    std::vector<std::string> items;
};

struct SharedReleaseNote {
    std::string id;
    std::optional<std::string> console;
    std::optional<std::string> firmware;
    std::optional<std::string> title;
    std::vector<std::string> items;
};

struct NotesManifest {
    std::string product;
    std::uint32_t schema = 0;
    std::string scope;
    std::uint32_t sequence = 0;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    std::string channel_sha256;
    std::map<std::string, ReleaseNoteEntry> console;  // version -> entry; a repeated version: the later wins
    std::map<std::string, ReleaseNoteEntry> firmware;
    std::vector<SharedReleaseNote> shared;
};

inline const common::json::Record<ReleaseNoteEntry>& json_record(std::type_identity<ReleaseNoteEntry>) {
    static const auto r = common::json::Record<ReleaseNoteEntry>("ReleaseNoteEntry")
                              .array_form()
                              .field("title", &ReleaseNoteEntry::title)
                              .field("items", &ReleaseNoteEntry::items);
    return r;
}

inline const common::json::Record<SharedReleaseNote>& json_record(std::type_identity<SharedReleaseNote>) {
    static const auto r = common::json::Record<SharedReleaseNote>("SharedReleaseNote")
                              .array_form()
                              .field("id", &SharedReleaseNote::id)
                              .field("console", &SharedReleaseNote::console)
                              .field("firmware", &SharedReleaseNote::firmware)
                              .field("title", &SharedReleaseNote::title)
                              .field("items", &SharedReleaseNote::items);
    return r;
}

inline const common::json::Record<NotesManifest>& json_record(std::type_identity<NotesManifest>) {
    static const auto r = common::json::Record<NotesManifest>("NotesManifest")
                              .array_form()
                              .field("product", &NotesManifest::product)
                              .field("schema", &NotesManifest::schema)
                              .field("scope", &NotesManifest::scope)
                              .field("sequence", &NotesManifest::sequence)
                              .field("issued", &NotesManifest::issued)
                              .field("expires", &NotesManifest::expires)
                              .field("channel_sha256", &NotesManifest::channel_sha256)
                              .field("console", &NotesManifest::console)
                              .field("firmware", &NotesManifest::firmware)
                              .field("shared", &NotesManifest::shared);
    return r;
}

inline constexpr std::uint64_t kNotesBudgetSecs = 60;
inline constexpr std::uint64_t kNotesFileMax = 262144;
inline constexpr std::uint64_t kNotesCopyMax = 524288;
inline constexpr std::size_t kNotesPayloadHexMax = 131072;
inline constexpr std::size_t kNotesEntriesMax = 32;
inline constexpr std::size_t kNoteItemsMax = 12;
inline constexpr std::size_t kNoteTitleChars = 80;
inline constexpr std::size_t kNoteItemChars = 200;
inline constexpr std::size_t kSharedNoteIdChars = 64;

inline constexpr const char* kInvalidNotesEnvelopeText = "Invalid notes envelope";
inline constexpr const char* kNotesSignatureText = "Notes manifest signature failed";
inline constexpr const char* kInvalidNotesFieldsText = "Invalid notes manifest fields";
inline constexpr const char* kNotesBindingText = "Notes/channel/expiry binding mismatch";
inline constexpr const char* kNotesBoundsText = "Release notes exceed entry bounds";
inline constexpr const char* kConsoleNoteVersionText = "Invalid console release note version";
inline constexpr const char* kFirmwareNoteVersionText = "Invalid firmware release note version";
inline constexpr const char* kSharedNoteIdText = "Invalid or duplicate shared release note id";
inline constexpr const char* kSharedConsoleVersionText = "Invalid shared console version";
inline constexpr const char* kSharedFirmwareVersionText = "Invalid shared firmware version";
inline constexpr const char* kSharedNoTargetText = "Shared release note missing version target";
inline constexpr const char* kSharedTitleText = "Invalid shared release note title";
inline constexpr const char* kSharedItemsText = "Invalid shared release note items";
inline constexpr const char* kNoteTitleText = "Invalid release note title";
inline constexpr const char* kNoteItemCountText = "Invalid release note item count";
inline constexpr const char* kNoteItemText = "Invalid release note item text";
inline constexpr const char* kNotesUnavailablePrefix = "更新说明不可用：";
inline constexpr const char* kNotesErrorSeparator = "; ";
inline constexpr const char* kNotesWorkerFailed = "Release notes lookup worker failed";

// Not empty, no Unicode white space at either end, at most `max_chars` scalar values, nothing below
// U+0020 and no U+007F. `text` is valid UTF-8 (the JSON reader checked it).
bool is_clean_text(std::string_view text, std::size_t max_chars);

// The notes payload read strictly, except that a version repeated inside `console` or `firmware`
// keeps its later entry.
common::Expected<NotesManifest> read_notes_manifest(std::string_view payload);

// Every content limit, in order; the first failure's text.
common::Status check_notes_content(const NotesManifest& notes);

// Shape, signature, fields, binding to the channel (with `check_expiry` also the time) and content.
common::Expected<NotesManifest> verify_notes_envelope(const Envelope& envelope, const Manifest& channel,
                                                      std::string_view channel_sha256,
                                                      std::span<const std::uint8_t> update_key, bool check_expiry,
                                                      std::uint64_t now);

// The same with the linked trust's key, after verifying the channel envelope with the same flag.
common::Expected<NotesManifest> verify_notes_manifest_under_channel(const Envelope& notes, const Envelope& channel,
                                                                    bool check_expiry, std::uint64_t now);

// Compact record order: the table's keys, versions ascending, absent optional values left out.
nlohmann::ordered_json notes_json(const NotesManifest& notes);

// "notes-" + sequence + "-" + SHA-256 of the notes envelope's payloadHex text + ".json".
std::string notes_copy_name(std::uint32_t sequence, const Envelope& notes);

// The body of signed_update_notes on a task's copy of the state: the notes as JSON, or null when
// there are none.
common::Expected<nlohmann::ordered_json> look_up_release_notes(const ServiceState& copy,
                                                               const std::vector<std::string>& builtin_sources,
                                                               const DownloadSetup& setup, std::uint64_t now);

}  // namespace signed_updates
