#pragma once
// The pages' diagnostics commands: record page entries into the native log, read the recent
// entries and the log status, and export the whole log to a file the user picks.
#include <memory>

#include "common/clock.h"
#include "common/commands.h"
#include "common/file_dialog.h"
#include "diagnostics/diagnostics.h"
#include "hid/backend.h"

namespace diagnostics {

inline constexpr std::size_t kRecordBatchLimit = 32;
inline constexpr const char* kTooManyEntries = "单次日志数量过多";

// Registers diagnostics_record, diagnostics_recent, diagnostics_status and diagnostics_export,
// all as tasks. A null backend reads as "no receiver" in the export; `clock` paces the export's
// attempt to take the backend lock.
void register_commands(common::CommandTable& table, std::shared_ptr<Diagnostics> diagnostics,
                       std::shared_ptr<hid::SharedBackend> backend, std::shared_ptr<common::FileDialog> dialog,
                       common::Clock& clock = common::system_clock());

}  // namespace diagnostics
