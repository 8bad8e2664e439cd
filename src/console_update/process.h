#pragma once
// Processes of a console replacement: the consoles the helper run starts and the console it
// waits for. Each is held through a process descriptor, so a reused process id never stands in.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/files.h"

namespace console_update::os {

// A program to start: its path, its arguments after the program name, and the environment
// variables to remove and to set on top of this process's own.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::string> unset;
    std::map<std::string, std::string> set;
};

// A started child. Reaped by exited() once it has ended, or on destruction when it has ended.
class Child {
public:
    Child() = default;
    Child(int pid, common::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(Child&&) = default;
    Child& operator=(Child&&) = default;
    ~Child();

    int pid() const { return pid_; }
    // Whether it has ended, without waiting; the system's text when that cannot be told.
    common::Expected<bool> exited();
    // Sends SIGKILL through the descriptor: the exit code 1 of a terminated console has no
    // equivalent here, the signal is the end. Ok when it had already ended.
    common::Status kill();

private:
    int pid_ = -1;
    common::UniqueFd pidfd_;
    bool reaped_ = false;
};

// Starts the command in its own session with default signal dispositions, an empty signal
// mask, standard streams on /dev/null and no other inherited descriptor.
common::Expected<Child> spawn(const Command& command);

// The console that started this run, to wait for. Opened while it is still this process's
// parent; a parent that already ended (a zombie included) counts as exited.
class Parent {
public:
    // Opens the descriptor of `pid` when it is this process's parent; none when it is not (it
    // ended and this process was handed to another).
    static common::Expected<Parent> open(int pid);
    // Whether it has ended, without waiting.
    common::Expected<bool> exited() const;

private:
    common::UniqueFd pidfd_;
};

}  // namespace console_update::os
