#pragma once
// Small file helpers for tests: whole-file read and write, folder listing, a fault that fails
// the n-th write step, a FIFO whose reader the test holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// A FIFO with its read end held open by the test: a writer that opens it does not block (so a
// faulty one cannot hang the test) and leaves what it wrote to be seen.
class HeldFifo {
public:
    explicit HeldFifo(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~HeldFifo() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;
    bool ready() const { return fd_ >= 0; }
    bool still_fifo() const {
        struct stat st {};
        return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }
    // Bytes written into it so far.
    std::string received() const {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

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
