/*
 * Adapts calls from the pages to the Diagnostics object and the export routine, and turns their
 * results into replies. Each handler is a lambda holding shared ownership of what it uses, so the
 * log, backend and dialog live as long as the table keeps the handlers. Recorded entries are
 * parsed and checked as a batch first and logged second, while the read commands turn native
 * structures into ordered JSON. Expected failures come back as failed replies, and malformed
 * arguments are reported through the Args helper.
 */
#include "diagnostics_commands/commands.h"

#include <string>
#include <utility>
#include <vector>

#include "diagnostics_commands/export.h"

namespace diagnostics {
namespace {

using common::Json;
using common::Reply;

struct PageEntry {
    std::string level;
    std::string event;
    const Json* data;  // into the call's arguments: a copy of a deeply nested value could exhaust the stack
};

// Static, so a PageEntry can point at it for an entry without data just as it points into the
// arguments.
const Json kNoData = nullptr;

// The entries as the pages send them; a malformed one fails the whole call before anything is logged.
std::vector<PageEntry> read_entries(const common::Args& args) {
    // The returned entries hold pointers into this list, so the arguments must outlive them.
    const Json& list = args.array("entries");
    std::vector<PageEntry> out;
    out.reserve(list.size());
    for (const Json& item : list) {
        if (!item.is_object()) {
            args.invalid("entries", std::string("invalid type: ") + common::json_type_words(item) + ", expected struct Input");
        }
        PageEntry e;
        for (const char* key : {"level", "event"}) {
            const auto it = item.find(key);
            // Relies on invalid() not returning, since the next line dereferences the iterator.
            if (it == item.end()) args.invalid("entries", std::string("missing field `") + key + "`");
            if (!it->is_string()) {
                args.invalid("entries", std::string("invalid type: ") + common::json_type_words(*it) + ", expected a string");
            }
            (std::string_view(key) == "level" ? e.level : e.event) = it->get<std::string>();
        }
        const auto data = item.find("data");
        e.data = data == item.end() ? &kNoData : &*data;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

void register_commands(common::CommandTable& table, std::shared_ptr<Diagnostics> diagnostics,
                       std::shared_ptr<hid::SharedBackend> backend, std::shared_ptr<common::FileDialog> dialog,
                       common::Clock& clock) {
    using common::CommandKind;

    table.add("diagnostics_record", CommandKind::Task, [diagnostics](const Json& args, const common::CallContext&) {
        const common::Args a("diagnostics_record", args);
        const std::vector<PageEntry> entries = read_entries(a);
        // Counted after parsing, so a malformed entry in an oversized batch is reported as
        // malformed. 32 entries pass; 33 log nothing.
        if (entries.size() > kRecordBatchLimit) return Reply::fail(kTooManyEntries);
        for (const PageEntry& e : entries) diagnostics->log(std::string_view(e.level), e.event, *e.data);
        return Reply::null();
    });

    table.add("diagnostics_recent", CommandKind::Task, [diagnostics](const Json&, const common::CallContext&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Entry& e : diagnostics->recent()) list.push_back(entry_json(e));
        return Reply::of_record(std::move(list));
    });

    table.add("diagnostics_status", CommandKind::Task, [diagnostics](const Json&, const common::CallContext&) {
        return Reply::of_record(diagnostics_status_json(diagnostics->status()));
    });

    // The clock is captured by reference, unlike the shared pointers, and has to outlive the
    // table's handlers.
    table.add("diagnostics_export", CommandKind::Task,
              [diagnostics, backend, dialog, &clock](const Json&, const common::CallContext&) {
                  if (!dialog) return Reply::fail(std::string(common::kSaveDialogFailed) + "没有可用的文件选择窗口");
                  auto result = export_diagnostics(*diagnostics, backend.get(), *dialog, clock);
                  if (!result) return Reply::fail(result.error());
                  const auto& path = result.value();
                  // A cancelled dialog is a success with a null reply; a finished export returns
                  // the chosen path.
                  return path ? Reply::of(*path) : Reply::null();
              });
}

}  // namespace diagnostics
