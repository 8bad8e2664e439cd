#pragma once
// The user-data store: the pages' stored values (`ui-preferences-v1.json`) in the per-user
// `user-data` folder, loaded once at start and saved with optimistic revision control.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/expected.h"

namespace common {
class CommandTable;
}

namespace user_data {

class DirectoryOpener;

using Values = std::map<std::string, std::string>;  // byte order of keys

inline constexpr const char* kUserDataDirName = "user-data";
inline constexpr const char* kPreferencesFile = "ui-preferences-v1.json";
inline constexpr const char* kPreferencesBackup = "ui-preferences-v1.bak";
inline constexpr const char* kLegacyFiles[] = {"game-presets-v1.json", "setup-complete-v1.json",
                                              "autostart-initialized"};

inline constexpr std::uint8_t kPreferencesSchema = 1;
inline constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;  // 2^53 - 1, exact in page numbers
inline constexpr std::size_t kSettingsReadCap = 52428800;           // 50 MiB
inline constexpr std::size_t kMaxKeys = 256;
inline constexpr std::size_t kMinKeyBytes = 7;
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 2097152;   // 2 MiB
inline constexpr std::size_t kMaxTotalBytes = 8388608;   // 8 MiB
inline constexpr const char* kKeyPrefix = "tovren.";

inline constexpr const char* kErrValues = "用户设置的键名或数据大小无效";
inline constexpr const char* kErrSchema = "用户设置版本不支持";
inline constexpr const char* kErrFileMissing = "设置文件丢失，已保留备份，请重新载入";
inline constexpr const char* kErrMismatch = "设置版本与磁盘内容不一致，请重新载入";
inline constexpr const char* kErrExhausted = "用户设置版本已耗尽";
inline constexpr const char* kErrRecoveryProtected = "恢复模式下原设置文件与备份受保护。";
inline constexpr const char* kRecoveryBackup = "已从备份载入设置。";
inline constexpr const char* kRecoveryIsolated =
    "主设置与备份均不可用，已隔离载入默认设置，保留浏览器原副本。";

struct Preferences {
    std::uint8_t schema = kPreferencesSchema;
    std::uint64_t revision = 0;
    Values values;
};

// Success, or "用户设置的键名或数据大小无效".
std::optional<std::string> validate_preference_values(const Values& values);

// The file's pretty JSON: `schema`, `revision`, `values` in that order, keys in byte order.
std::string write_preferences(const Preferences& record);

// Parses a Preferences document: exactly its three members, schema 1, the value rules.
common::Expected<Preferences> parse_preferences(std::string_view text);

// Reads a Preferences file: nullopt when there is none, else the record or an error text.
struct ReadResult {
    std::optional<Preferences> record;  // set when the file gave a record
    std::optional<std::string> error;   // set when the file exists but gave none
    bool absent() const { return !record && !error; }
};
ReadResult read_preferences(const std::filesystem::path& path);

enum class Mode { Normal, Backup, Isolated };
const char* mode_name(Mode mode);  // "normal", "backup", "isolated"

// What the window host injects into the pages, read under the state lock.
struct PageGlobals {
    std::optional<Values> values;  // none when no file supplied any
    std::uint64_t revision = 0;
    Mode mode = Mode::Normal;
    std::optional<std::string> recovery;
};

// Reply of user_data_save: the revision now current and, on a conflict, the values on disk.
struct SaveOutcome {
    std::uint64_t revision = 0;
    std::optional<Values> conflict;
    nlohmann::ordered_json to_json() const;  // `revision`, then `conflict`
};

class UserData {
public:
    // The load at start: lock, remove stale temporaries, legacy migration from `base_dir`, lock
    // again, read the Preferences file or its backup. Fails only for the lock or the migration.
    // `clock` paces the waits for the folder lock (5 s, retried every 20 ms).
    static common::Expected<std::shared_ptr<UserData>> load(const std::filesystem::path& base_dir,
                                                                     common::Clock& clock = common::system_clock());

    UserData(std::filesystem::path directory, Mode mode, std::optional<Values> values, std::uint64_t revision,
             std::optional<std::string> recovery, common::Clock& clock = common::system_clock());

    const std::filesystem::path& directory() const { return directory_; }
    Mode mode() const { return mode_; }
    const std::optional<std::string>& recovery() const { return recovery_; }
    PageGlobals page_globals() const;

    // user_data_save; an error text on failure. May wait up to 5 s for the directory lock.
    common::Expected<SaveOutcome> save(const Values& values, std::optional<std::uint64_t> expected_revision);

private:
    common::Clock& clock_;
    std::filesystem::path directory_;
    Mode mode_;
    std::optional<std::string> recovery_;
    mutable std::mutex state_mutex_;
    std::optional<Values> values_;
    std::uint64_t revision_;
};

// Registers user_data_save (task), user_data_directory and user_data_open (sync).
// A null opener means the system's.
void register_commands(common::CommandTable& table, std::shared_ptr<UserData> store,
                       std::shared_ptr<DirectoryOpener> opener = nullptr);

}  // namespace user_data
