#pragma once
// The entries of the update folder, for the loaders that look through its record files.
#include <filesystem>
#include <vector>

#include "common/expected.h"

namespace signed_updates {

// Every entry directly in `dir`, in the order the system lists them; a listing error is its text.
common::Expected<std::vector<std::filesystem::path>> list_update_folder(const std::filesystem::path& dir);

}  // namespace signed_updates
