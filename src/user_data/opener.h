#pragma once
// Hands a folder to the desktop's opener (the file manager) without waiting for it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace user_data {

class DirectoryOpener {
public:
    virtual ~DirectoryOpener() = default;
    // Starts the opener on `dir`; returns the system's error text when it cannot be started.
    virtual std::optional<std::string> open(const std::filesystem::path& dir) = 0;
};

// The platform's opener: on Linux `xdg-open`, found on PATH, started without a shell.
std::shared_ptr<DirectoryOpener> system_opener();

}  // namespace user_data
