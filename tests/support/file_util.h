#pragma once
// Small file helpers for tests: whole-file read and write, folder listing, a fault that fails
// the n-th write step.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/files_faults.h"

namespace test_support {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

inline bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Counts every write step it sees and fails the one numbered `fail_at` (0-based) with `err`;
// a negative `fail_at` only counts. Records the steps in order.
struct StepRecorder {
    int fail_at = -1;
    int err = 5;  // EIO
    struct Seen {
        common::FileStep step;
        std::filesystem::path path;
    };
    std::vector<Seen> seen;

    common::FileFaultHook hook() {
        return [this](common::FileStep step, const std::filesystem::path& path) {
            int index = static_cast<int>(seen.size());
            seen.push_back({step, path});
            return index == fail_at ? err : 0;
        };
    }
};

}  // namespace test_support
