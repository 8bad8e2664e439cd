#pragma once
// `xdg-open` as the desktop opener: spawned directly (no shell), with only the standard streams
// inherited, and reaped on a detached thread so the caller never waits.
#include <sys/types.h>

#include "user_data/opener.h"

namespace user_data::linux_impl {

// Starts `program` (searched on PATH) with `arg` as its only argument. Returns the child's id,
// or -1 with the system's error text in `error`. The child is reaped in the background.
pid_t spawn_detached(const char* program, const std::string& arg, std::string& error);

class XdgOpener final : public DirectoryOpener {
public:
    std::optional<std::string> open(const std::filesystem::path& dir) override;
};

}  // namespace user_data::linux_impl
