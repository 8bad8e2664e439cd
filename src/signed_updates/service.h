#pragma once
// What the shell and the other subsystems use of the signed update service: safe update-file
// helpers, the offline package check, the managed `Service` and its page commands.
// Failures are thrown as std::runtime_error whose what() is the system's text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {
class CommandTable;
class EventSink;
class StateRegistry;
}  // namespace common

namespace signed_updates {

// Managed state: update sources, trust, accepted records, update status. Built by setup from the
// "signed-updates" folder; a failure while building leaves its defaults.
class Service;

// The update-file helpers and the offline package check, as one object so the entry can tell
// whether the service is built into the program.
class Offline {
public:
    virtual ~Offline() = default;

    // Plain absolute path, no parent step, no symbolic link or junction on the way.
    virtual void check_update_path(const std::filesystem::path& path) = 0;
    virtual void create_private_update_dir(const std::filesystem::path& dir) = 0;
    virtual std::vector<std::uint8_t> read_update_file(const std::filesystem::path& path, std::uint64_t cap) = 0;
    // Creates a file that must not exist yet, writes and flushes it; removes it on failure.
    virtual void write_new_update_file(const std::filesystem::path& path, std::string_view bytes) = 0;
    virtual void write_update_file_atomic(const std::filesystem::path& target, std::string_view bytes) = 0;
    virtual std::filesystem::path join_owned_path(const std::filesystem::path& dir,
                                                  const std::filesystem::path& name) = 0;
    // The checked source URL.
    virtual std::string check_source_url(std::string_view text) = 0;
    // The report of the offline check of a local signed package folder, in its key order.
    virtual nlohmann::ordered_json probe_signed_package(const std::filesystem::path& dir) = 0;
};

// Defined by the subsystem's library.
std::shared_ptr<Offline> make_offline();

// Builds the managed `Service` from `local_data_dir`/"signed-updates"; never fails (defaults).
std::shared_ptr<Service> build_service(const std::filesystem::path& local_data_dir);

// The same from the update folder `dir` itself, registered in `state`: the start entry's builder.
void put_service(const std::filesystem::path& dir, common::StateRegistry& state);

// Registers the signed_update_* commands it owns (check, device_check, firmware, notes, source,
// status); they find `Service` in `state` and send "signed-update-progress" through `events`.
void register_commands(common::CommandTable& table, common::StateRegistry& state, common::EventSink& events);

}  // namespace signed_updates
