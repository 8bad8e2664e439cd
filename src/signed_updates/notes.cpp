/*
 * Finds the release notes that belong to a verified update channel, checks them and returns them
 * as JSON. look_up_release_notes tries the copies on disk, then asks the update sources in turn;
 * the first envelope that verifies is stored next to the channel envelope it was checked under,
 * and copies of older sequences are removed. Both paths end in verify_notes_envelope. The folder
 * of copies is the state that lasts between calls, and a copy read from it is verified again
 * before use.
 */
#include "signed_updates/notes.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_write.h"
#include "signed_updates/child_manifests.h"
#include "signed_updates/fetch.h"
#include "signed_updates/sources.h"

namespace signed_updates {

namespace {

namespace fs = std::filesystem;

// The local copy of one channel's notes: the channel file it was verified under and the notes.
struct NotesCopy {
    // On reading, only its payload text is compared with the caller's channel; the notes are then
    // verified under the caller's envelope, not this one.
    Envelope channel;
    Envelope manifest;
};

const common::json::Record<NotesCopy>& json_record(std::type_identity<NotesCopy>) {
    static const auto r = common::json::Record<NotesCopy>("DeviceReceipt")
                              .array_form()
                              .field("channel", &NotesCopy::channel)
                              .field("manifest", &NotesCopy::manifest);
    return r;
}

// Decodes one UTF-8 scalar value at `i` (the text is already valid UTF-8) and moves past it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow. E4 BD A0 has two and gives 4 << 12 | 3D << 6 |
    // 20, which is U+4F60.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
}

// Works on code points, since isspace sees one byte at a time and depends on the locale. U+3000 is
// the full-width space of Chinese text; the zero-width U+200B is not counted.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_note_id(std::string_view id) {
    if (id.empty() || id.size() > kSharedNoteIdChars) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

common::Status check_entry(const ReleaseNoteEntry& e) {
    if (e.title && !is_clean_text(*e.title, kNoteTitleChars)) return common::Unexpected(kNoteTitleText);
    if (e.items.empty() || e.items.size() > kNoteItemsMax) return common::Unexpected(kNoteItemCountText);
    for (const std::string& item : e.items) {
        if (!is_clean_text(item, kNoteItemChars)) return common::Unexpected(kNoteItemText);
    }
    return {};
}

// The caller's text is used only for a bad version key; a bad entry gets the same text for console
// and firmware. An empty map passes.
common::Status check_entries(const std::map<std::string, ReleaseNoteEntry>& entries, const char* version_text) {
    for (const auto& [version, entry] : entries) {  // ascending key order
        if (!is_plain_version(version)) return common::Unexpected(version_text);
        if (common::Status ok = check_entry(entry); !ok) return ok;
    }
    return {};
}

// Stops at the largest value, as a wrapped sum would be small and make valid notes look as if they
// came from the future.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

nlohmann::ordered_json entry_json(const ReleaseNoteEntry& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (e.title) out["title"] = *e.title;
    out["items"] = e.items;
    return out;
}

nlohmann::ordered_json entries_json(const std::map<std::string, ReleaseNoteEntry>& entries) {
    // An explicit object, so that an empty map is written as {}; a default-built value would be
    // written as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [version, entry] : entries) out[version] = entry_json(entry);
    return out;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Local copies in `dir` whose names start with `prefix`, in directory order: the first one whose
// channel is `channel` and whose notes verify under it with `check_expiry`. Damaged or foreign
// copies are passed over.
std::optional<NotesManifest> find_local_copy(const fs::path& dir, std::string_view prefix, const VerifiedChannel& channel,
                                             bool check_expiry, std::uint64_t now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !ends_with(name, ".json")) continue;
        std::error_code size_ec;
        const auto size = fs::file_size(it->path(), size_ec);
        if (size_ec || size > kNotesCopyMax) continue;
        const auto bytes = common::read_update_file(it->path(), kNotesCopyMax);
        if (!bytes) continue;
        const auto copy = common::json::read<NotesCopy>(*bytes, {.max_bytes = kNotesCopyMax});
        // The cheap text comparison comes before the signature work, so copies of other channels
        // cost little.
        if (!copy || copy->channel.payloadHex != channel.envelope.payloadHex) continue;
        auto notes = verify_notes_manifest_under_channel(copy->manifest, channel.envelope, check_expiry, now);
        if (!notes || notes->sequence != channel.manifest.sequence) continue;
        return std::move(*notes);
    }
    return std::nullopt;
}

// "notes-" + a decimal u32 + "-" ... ".json": that number.
std::optional<std::uint32_t> copy_sequence(std::string_view name) {
    constexpr std::string_view start = "notes-";
    if (name.rfind(start, 0) != 0 || !ends_with(name, ".json")) return std::nullopt;
    const std::string_view rest = name.substr(start.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::uint32_t n = 0;
    const auto [ptr, err] = std::from_chars(rest.data(), rest.data() + dash, n);
    // from_chars stops at the first character that is not a digit, so "notes-12a-x.json" ends
    // before the dash and is refused. 4294967296 sets err, as it does not fit 32 bits.
    if (err != std::errc() || ptr != rest.data() + dash) return std::nullopt;
    return n;
}

// Older channels' copies go once a newer one is stored; failures are left for the next time.
void prune_older_copies(const fs::path& dir, std::uint32_t sequence) {
    std::error_code ec;
    // Names are gathered first and removed after the walk, as it is unspecified whether an open
    // directory iterator sees such changes.
    std::vector<fs::path> old;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto n = copy_sequence(it->path().filename().string());
        // Strictly lower only: copies of the same sequence stay, and a name without a readable
        // number is never removed.
        if (n && *n < sequence) old.push_back(it->path());
    }
    for (const fs::path& p : old) fs::remove(p, ec);
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // Looks at the link itself, so a link whose target is gone still counts as an existing name;
    // fs::exists(p) would say no.
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Counts characters, not bytes: "你好" is 2 characters in 6 bytes. Characters below 0x20, line
// breaks and tabs among them, and 0x7F are refused anywhere, other white space only at the two
// ends. The text must already be valid UTF-8, because next_scalar does not check it.
bool is_clean_text(std::string_view text, std::size_t max_chars) {
    if (text.empty()) return false;
    std::size_t count = 0;
    char32_t first = 0;
    char32_t last = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        if (c < 0x20 || c == 0x7F) return false;
        if (count == 0) first = c;
        last = c;
        if (++count > max_chars) return false;
    }
    return !is_unicode_space(first) && !is_unicode_space(last);
}

common::Expected<NotesManifest> read_notes_manifest(std::string_view payload) {
    // `console` and `firmware` by key in the object form, by position in the array form.
    static const common::json::LaterKeyWins version_maps{{"console", "firmware"}, {7, 8}};
    // The cap is half the hex limit because two hex digits make one byte.
    return common::json::read<NotesManifest>(payload,
                                             {.max_bytes = kNotesPayloadHexMax / 2, .later_key_wins = &version_maps});
}

common::Status check_notes_content(const NotesManifest& n) {
    if (n.console.size() > kNotesEntriesMax || n.firmware.size() > kNotesEntriesMax ||
        n.shared.size() > kNotesEntriesMax) {
        return common::Unexpected(kNotesBoundsText);
    }
    if (common::Status ok = check_entries(n.console, kConsoleNoteVersionText); !ok) return ok;
    if (common::Status ok = check_entries(n.firmware, kFirmwareNoteVersionText); !ok) return ok;
    std::set<std::string, std::less<>> ids;
    for (const SharedReleaseNote& s : n.shared) {
        // insert gives false for an id already seen, so a repeated id and a malformed one get the
        // same text.
        if (!is_note_id(s.id) || !ids.insert(s.id).second) return common::Unexpected(kSharedNoteIdText);
        if (s.console && !is_plain_version(*s.console)) return common::Unexpected(kSharedConsoleVersionText);
        if (s.firmware && !is_plain_version(*s.firmware)) return common::Unexpected(kSharedFirmwareVersionText);
        if (!s.console && !s.firmware) return common::Unexpected(kSharedNoTargetText);
        if (s.title && !is_clean_text(*s.title, kNoteTitleChars)) return common::Unexpected(kSharedTitleText);
        if (s.items.empty() || s.items.size() > kNoteItemsMax) return common::Unexpected(kSharedItemsText);
        for (const std::string& item : s.items) {
            if (!is_clean_text(item, kNoteItemChars)) return common::Unexpected(kSharedItemsText);
        }
    }
    return {};
}

// Goes from the outside in: sizes, hex, signature, fields, tie to the channel, content. The
// payload must not be parsed before its signature holds, or unsigned bytes would reach the JSON
// reader. The channel, its digest and update_key are taken as given, so the caller must have
// verified the channel first.
common::Expected<NotesManifest> verify_notes_envelope(const Envelope& envelope, const Manifest& channel,
                                                      std::string_view channel_sha256,
                                                      std::span<const std::uint8_t> update_key, bool check_expiry,
                                                      std::uint64_t now) {
    if (envelope.schema != 1 || envelope.payloadHex.size() > kNotesPayloadHexMax ||
        envelope.signatureHex.size() != kSignatureHexDigits) {
        return common::Unexpected(kInvalidNotesEnvelopeText);
    }
    const auto payload = common::decode_hex(envelope.payloadHex);
    if (!payload) return common::Unexpected(common::kInvalidHexText);
    const auto signature = common::decode_hex(envelope.signatureHex);
    if (!signature) return common::Unexpected(common::kInvalidHexText);
    if (!verify_signed_message(update_key, labels::kNotesLabel, *payload, *signature)) {
        return common::Unexpected(kNotesSignatureText);
    }
    auto read = read_notes_manifest({reinterpret_cast<const char*>(payload->data()), payload->size()});
    if (!read) return common::Unexpected(kInvalidNotesFieldsText);
    const NotesManifest& m = *read;
    // The digest, sequence and both times must equal the channel's, so notes rightly signed for
    // another channel are still refused.
    bool bound = m.product == "tovren" && m.schema == 1 && m.scope == "notes" && m.channel_sha256 == channel_sha256 &&
                 m.sequence == channel.sequence && m.issued == channel.issued && m.expires == channel.expires;
    // The moment of expiry is already too late, and issued may lie up to 300 seconds ahead: at now
    // = 1000, 1300 passes and 1301 does not.
    if (check_expiry) bound = bound && now < m.expires && m.issued <= saturating_add(now, kIssuedSkewSecs);
    if (!bound) return common::Unexpected(kNotesBindingText);
    if (common::Status ok = check_notes_content(m); !ok) return common::Unexpected(ok.error());
    return read;
}

// Verifies the channel first, because its manifest, digest and key are what the notes are then
// measured against. A channel failure is returned with its own text, before the notes are looked
// at.
common::Expected<NotesManifest> verify_notes_manifest_under_channel(const Envelope& notes, const Envelope& channel,
                                                                    bool check_expiry, std::uint64_t now) {
    const auto c = verify_channel_under_trust(channel, check_expiry, now);
    if (!c) return common::Unexpected(c.error());
    return verify_notes_envelope(notes, c->manifest, c->digest, c->update_key, check_expiry, now);
}

nlohmann::ordered_json notes_json(const NotesManifest& n) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["product"] = n.product;
    out["schema"] = n.schema;
    out["scope"] = n.scope;
    out["sequence"] = n.sequence;
    out["issued"] = n.issued;
    out["expires"] = n.expires;
    out["channel_sha256"] = n.channel_sha256;
    out["console"] = entries_json(n.console);
    out["firmware"] = entries_json(n.firmware);
    out["shared"] = nlohmann::ordered_json::array();
    for (const SharedReleaseNote& s : n.shared) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["id"] = s.id;
        if (s.console) one["console"] = *s.console;
        if (s.firmware) one["firmware"] = *s.firmware;
        if (s.title) one["title"] = *s.title;
        one["items"] = s.items;
        out["shared"].push_back(std::move(one));
    }
    return out;
}

// The sequence in front lets copy_sequence and the prefix search work on the name alone, and the
// digest gives different payloads of one sequence different files.
std::string notes_copy_name(std::uint32_t sequence, const Envelope& notes) {
    return "notes-" + std::to_string(sequence) + "-" + common::sha256_hex(notes.payloadHex) + ".json";
}

common::Expected<nlohmann::ordered_json> look_up_release_notes(const ServiceState& copy,
                                                               const std::vector<std::string>& builtin_sources,
                                                               const DownloadSetup& setup, std::uint64_t now) {
    if (!copy.latest) {
        // Offline: only the copy kept for the accepted channel, expired or not.
        if (!copy.accepted) return nlohmann::ordered_json(nullptr);
        auto notes = find_local_copy(copy.dir, "notes-", *copy.accepted, false, now);
        return notes ? notes_json(*notes) : nlohmann::ordered_json(nullptr);
    }
    const VerifiedChannel& latest = *copy.latest;
    // The channel may have expired since it was taken, so it is checked again at the present time;
    // only a failure is used.
    if (auto channel = verify_channel_envelope(latest.envelope, true, now); !channel) {
        return common::Unexpected(channel.error());
    }
    const std::uint32_t sequence = latest.manifest.sequence;
    // The dash at the end keeps sequence 1 from matching the copies of sequence 12.
    if (auto notes = find_local_copy(copy.dir, "notes-" + std::to_string(sequence) + "-", latest, true, now)) {
        return notes_json(*notes);
    }

    std::vector<std::string> errors;
    for (const std::string& source : ordered_update_sources(copy, builtin_sources)) {
        const auto bytes = fetch_update_file(source, "notes.json", kNotesFileMax, setup);
        if (!bytes) {
            // A source without the file is not a failure. If all sources answer so, errors stays
            // empty and the result is null instead of an error.
            if (!is_not_found(bytes.error())) errors.push_back(bytes.error());
            continue;
        }
        const auto envelope = common::json::read<Envelope>(*bytes, {.max_bytes = kNotesFileMax});
        if (!envelope) {
            errors.emplace_back(kInvalidNotesEnvelopeText);
            continue;
        }
        // Checked against the channel already held, so a source with notes for another release is
        // passed over and the next one is tried.
        auto notes = verify_notes_manifest_under_channel(*envelope, latest.envelope, true, now);
        if (!notes) {
            errors.push_back(notes.error());
            continue;
        }
        const fs::path path = copy.dir / notes_copy_name(sequence, *envelope);
        if (!exists_no_follow(path)) {
            nlohmann::ordered_json record = nlohmann::ordered_json::object();
            // write_envelope gives text; parsing it back nests the envelope as an object, where
            // the plain text would become one quoted string.
            record["channel"] = nlohmann::ordered_json::parse(write_envelope(latest.envelope));
            record["manifest"] = nlohmann::ordered_json::parse(write_envelope(*envelope));
            (void)common::write_update_file_atomic(path, common::json::write_compact(record));  // a cache only
        }
        // The result of the write is ignored, so the file itself is looked for: if a failed write
        // left none, the older copies stay.
        if (exists_no_follow(path)) prune_older_copies(copy.dir, sequence);
        return notes_json(*notes);
    }
    if (errors.empty()) return nlohmann::ordered_json(nullptr);  // no source has notes
    std::string joined;
    // One recorded failure is enough for an error, even if other sources simply had no notes. The
    // texts keep the order in which the sources were tried.
    for (const std::string& e : errors) joined += (joined.empty() ? "" : kNotesErrorSeparator) + e;
    return common::Unexpected(kNotesUnavailablePrefix + joined);
}

}  // namespace signed_updates
