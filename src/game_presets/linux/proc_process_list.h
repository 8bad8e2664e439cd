#pragma once
// The process table from /proc: this user's processes, with the real Windows image of a process
// run under Wine taken from its mappings.
#include <filesystem>

#include "game_presets/process_list.h"

namespace game_presets {

class ProcProcessList final : public ProcessTable {
public:
    // `root` is the proc mount; tests hand in a folder laid out like it.
    explicit ProcProcessList(std::filesystem::path root = "/proc");
    common::Expected<ProcessList> list_processes() override;

private:
    std::filesystem::path root_;
};

// The image a mappings text names with an .exe name (any case), when there is one.
std::optional<std::string> exe_image_from_maps(std::string_view maps);

}  // namespace game_presets
