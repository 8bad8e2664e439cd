// The page commands of the user-data store.

#include "user_data/opener.h"
#include "user_data/user_data.h"
#include "common/commands.h"
#include "diagnostics/log.h"

namespace user_data {
namespace {

constexpr const char* kSave = "user_data_save";
constexpr const char* kDirectory = "user_data_directory";
constexpr const char* kOpen = "user_data_open";

Values read_values(const common::Args& args) {
    const common::Json& object = args.object("values");
    Values values;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) args.invalid("values", "invalid type: expected a string value for key " + key);
        values.emplace(key, value.get<std::string>());
    }
    return values;
}

}  // namespace

void register_commands(common::CommandTable& table, std::shared_ptr<UserData> store,
                       std::shared_ptr<DirectoryOpener> opener) {
    if (!opener) opener = system_opener();

    table.add(kSave, common::CommandKind::Task, [store](const common::Json& json, const common::CallContext&) {
        common::Args args(kSave, json);
        Values values = read_values(args);
        std::optional<std::uint64_t> expected;
        if (args.has("expectedRevision")) expected = args.unsigned_integer("expectedRevision");
        auto outcome = store->save(values, expected);
        if (!outcome) return common::Reply::fail(outcome.error());
        return common::Reply::of_record(outcome.value().to_json());
    });

    table.add(kDirectory, common::CommandKind::Sync, [store](const common::Json&, const common::CallContext&) {
        return common::Reply::of(store->directory().string());
    });

    table.add(kOpen, common::CommandKind::Sync, [store, opener](const common::Json&, const common::CallContext&) {
        if (auto error = opener->open(store->directory())) {
            diagnostics::log_event(diagnostics::Level::Warn, "user_data.open.failed", {{"error", *error}});
            return common::Reply::fail(*error);
        }
        return common::Reply::null();
    });
}

}  // namespace user_data
