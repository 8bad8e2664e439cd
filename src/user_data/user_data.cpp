#include "user_data/user_data.h"

#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "common/settings_file.h"
#include "diagnostics/log.h"

namespace user_data {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> validate_preference_values(const Values& values) {
    if (values.size() > kMaxKeys) return std::string(kErrValues);
    const std::string_view prefix(kKeyPrefix);
    std::size_t total = 0;
    for (const auto& [key, value] : values) {
        if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) return std::string(kErrValues);
        if (std::string_view(key).substr(0, prefix.size()) != prefix) return std::string(kErrValues);
        if (value.size() > kMaxValueBytes) return std::string(kErrValues);
        total += key.size() + value.size();
    }
    if (total > kMaxTotalBytes) return std::string(kErrValues);
    return std::nullopt;
}

std::string write_preferences(const Preferences& record) {
    // ordered_json keeps the declared member order; the std::map gives the keys in byte order.
    nlohmann::ordered_json doc;
    doc["schema"] = record.schema;
    doc["revision"] = record.revision;
    auto& values = doc["values"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : record.values) values[key] = value;
    return doc.dump(2);
}

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Normal: return "normal";
        case Mode::Backup: return "backup";
        case Mode::Isolated: return "isolated";
    }
    return "normal";
}

nlohmann::ordered_json SaveOutcome::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["revision"] = revision;
    out["conflict"] = conflict ? nlohmann::ordered_json(json(*conflict)) : nlohmann::ordered_json(nullptr);
    return out;
}

const common::json::Record<Preferences>& json_record(std::type_identity<Preferences>) {
    static const auto record = common::json::Record<Preferences>("Preferences")
                                   .field("schema", &Preferences::schema)
                                   .field("revision", &Preferences::revision)
                                   .field("values", &Preferences::values);
    return record;
}

common::Expected<Preferences> parse_preferences(std::string_view text) {
    auto parsed = common::json::read<Preferences>(text, {.max_bytes = kSettingsReadCap});
    if (!parsed) return common::Unexpected(parsed.error());
    Preferences record = std::move(*parsed);
    if (record.schema != kPreferencesSchema) return common::Unexpected(std::string(kErrSchema));
    if (auto error = validate_preference_values(record.values)) return common::Unexpected(*error);
    return record;
}

namespace {

// The bytes of a file, none when there is no entry of that name, or an error text.
struct FileBytes {
    std::optional<std::string> data;
    std::optional<std::string> error;
};

FileBytes read_if_exists(const fs::path& path, std::uint64_t cap) {
    FileBytes out;
    if (auto checked = common::check_update_path(path); !checked) {
        out.error = checked.error();
        return out;
    }
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        out.error = ec.message();
        return out;
    }
    if (!fs::exists(status)) return out;
    auto read = common::read_update_file(path, cap);
    if (read) {
        out.data = std::move(read).value();
    } else {
        out.error = read.error();
    }
    return out;
}

}  // namespace

ReadResult read_preferences(const fs::path& path) {
    ReadResult result;
    auto bytes = read_if_exists(path, kSettingsReadCap);
    if (bytes.error) {
        result.error = std::move(bytes.error);
    } else if (bytes.data) {
        auto parsed = parse_preferences(*bytes.data);
        if (!parsed) {
            result.error = parsed.error();
        } else {
            result.record = std::move(parsed).value();
        }
    }
    return result;
}

namespace {

// Copies each legacy file from the base folder once; an entry of that name in the user-data
// folder (even a dangling link) is never replaced, and only a plain regular file is taken.
std::optional<std::string> migrate_legacy(const fs::path& base_dir, const fs::path& dir) {
    for (const char* name : kLegacyFiles) {
        std::error_code ec;
        auto source = fs::symlink_status(base_dir / name, ec);
        if (ec || !fs::is_regular_file(source)) continue;
        auto target = fs::symlink_status(dir / name, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
        if (fs::exists(target)) continue;
        auto bytes = read_if_exists(base_dir / name, kSettingsReadCap);
        if (bytes.error) return bytes.error;
        if (!bytes.data) continue;  // vanished meanwhile: nothing to copy
        if (auto written = common::write_user_file(dir / name, *bytes.data); !written) return written.error();
    }
    return std::nullopt;
}

}  // namespace

common::Expected<std::shared_ptr<UserData>> UserData::load(const fs::path& base_dir, common::Clock& clock) {
    const fs::path dir = base_dir / kUserDataDirName;
    {
        auto lock = common::lock_config_dir(dir, clock);
        if (!lock) return common::Unexpected(lock.error());
        // Saves cut short by a crash or a kill leave their temporaries; nothing else removes them.
        (void)common::remove_stale_user_temps(dir);
        if (auto error = migrate_legacy(base_dir, dir)) return common::Unexpected(*error);
    }
    ReadResult main_file;
    ReadResult backup_file;
    {
        auto lock = common::lock_config_dir(dir, clock);
        if (!lock) return common::Unexpected(lock.error());
        main_file = read_preferences(dir / kPreferencesFile);
        if (!main_file.record) backup_file = read_preferences(dir / kPreferencesBackup);
    }

    Mode mode = Mode::Normal;
    std::optional<Values> values;
    std::uint64_t revision = 0;
    std::optional<std::string> recovery;
    if (main_file.record) {
        values = std::move(main_file.record->values);
        revision = main_file.record->revision;
    } else if (backup_file.record) {
        mode = Mode::Backup;
        values = std::move(backup_file.record->values);
        revision = backup_file.record->revision;
        recovery = kRecoveryBackup;
    } else if (main_file.error || backup_file.error) {
        mode = Mode::Isolated;
        recovery = kRecoveryIsolated;
    }
    if (mode != Mode::Normal) {
        json data{{"mode", mode_name(mode)}};
        if (main_file.error) data["mainError"] = *main_file.error;
        if (backup_file.error) data["backupError"] = *backup_file.error;
        diagnostics::log_event(diagnostics::Level::Warn, "user_data.load.recovered", data);
    }
    return std::make_shared<UserData>(dir, mode, std::move(values), revision, std::move(recovery), clock);
}

UserData::UserData(fs::path directory, Mode mode, std::optional<Values> values, std::uint64_t revision,
                   std::optional<std::string> recovery, common::Clock& clock)
    : clock_(clock),
      directory_(std::move(directory)),
      mode_(mode),
      recovery_(std::move(recovery)),
      values_(std::move(values)),
      revision_(revision) {}

PageGlobals UserData::page_globals() const {
    std::lock_guard guard(state_mutex_);
    return PageGlobals{values_, revision_, mode_, recovery_};
}

common::Expected<SaveOutcome> UserData::save(const Values& values,
                                                      std::optional<std::uint64_t> expected_revision) {
    if (recovery_) return common::Unexpected(*recovery_ + kErrRecoveryProtected);
    if (auto error = validate_preference_values(values)) return common::Unexpected(*error);

    std::lock_guard guard(state_mutex_);
    auto lock = common::lock_config_dir(directory_, clock_);
    if (!lock) return common::Unexpected(lock.error());

    ReadResult disk = read_preferences(directory_ / kPreferencesFile);
    if (disk.error) return common::Unexpected(*disk.error);
    std::optional<Values> disk_values;
    std::uint64_t disk_revision = 0;
    if (disk.record) {
        disk_values = std::move(disk.record->values);
        disk_revision = disk.record->revision;
    } else {
        // A file that vanished after we read it, or a lone backup, is never silently replaced.
        if (values_) return common::Unexpected(std::string(kErrFileMissing));
        std::error_code ec;
        auto backup = fs::symlink_status(directory_ / kPreferencesBackup, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return common::Unexpected(ec.message());
        if (fs::exists(backup)) return common::Unexpected(std::string(kErrFileMissing));
    }

    if (disk_revision < revision_) return common::Unexpected(std::string(kErrMismatch));
    if (disk_revision > revision_) {
        // Another instance saved first: take its state and let the page merge.
        values_ = disk_values;
        revision_ = disk_revision;
        return SaveOutcome{disk_revision, disk_values.value_or(Values{})};
    }
    if (disk_values.has_value() != values_.has_value() || (disk_values && *disk_values != *values_)) {
        return common::Unexpected(std::string(kErrMismatch));
    }

    if (expected_revision && *expected_revision != revision_) {
        return SaveOutcome{revision_, values_.value_or(Values{})};
    }
    if (values_ && *values_ == values) return SaveOutcome{revision_, std::nullopt};
    if (revision_ >= kMaxRevision) return common::Unexpected(std::string(kErrExhausted));

    Preferences record{kPreferencesSchema, revision_ + 1, values};
    std::string text;
    try {
        text = write_preferences(record);
    } catch (const json::exception&) {
        return common::Unexpected(std::string(kErrValues));  // text that is not UTF-8 cannot be stored
    }
    if (auto written = common::write_user_file(directory_ / kPreferencesFile, text); !written) {
        return common::Unexpected(written.error());
    }
    values_ = values;
    revision_ = record.revision;
    return SaveOutcome{revision_, std::nullopt};
}

}  // namespace user_data
