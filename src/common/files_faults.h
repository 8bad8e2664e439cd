#pragma once
// Fault-injection seam of the file writers: a test installs a hook that makes a chosen step
// fail as if the system call had failed. Nothing in the shipped program installs one.
#include <filesystem>
#include <functional>

namespace common {

// The failure points of the writers, in the order they happen.
enum class FileStep {
    TempCreate,  // exclusive create of a new or temporary file
    Write,       // writing its bytes
    Fsync,       // flushing the file
    BakCopy,     // copying the old content into the backup's temporary file (settings files)
    BakRename,   // renaming the backup's temporary file over the backup (settings files)
    Rename,      // renaming the temporary file over the target
    DirFsync,    // flushing the folder after a create or rename
};

const char* file_step_name(FileStep step);

// Returns the errno to fail the step with, or 0 to let it run.
using FileFaultHook = std::function<int(FileStep step, const std::filesystem::path& path)>;

// Installs a hook for this guard's lifetime (one at a time; the previous one comes back after).
class ScopedFileFault {
public:
    explicit ScopedFileFault(FileFaultHook hook);
    ~ScopedFileFault();
    ScopedFileFault(const ScopedFileFault&) = delete;
    ScopedFileFault& operator=(const ScopedFileFault&) = delete;

private:
    FileFaultHook previous_;
};

// The errno the installed hook asks for at this step, or 0. Used by the writers.
int injected_fault(FileStep step, const std::filesystem::path& path);

}  // namespace common
