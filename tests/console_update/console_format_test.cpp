// The console as an update target: the built AppImage form passes the package format check and
// runs; the older and newer test consoles differ only in their version.
#include "signed_updates/console_package.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using signed_updates::console_format_matches;
// The kind string selects the format to check, so the same bytes can pass under one kind and fail
// under another.
constexpr const char* kAppImage = "console-linux-x86_64-appimage";
constexpr const char* kPortable = "console-windows-x64-portable";

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    // Binary mode and stream-buffer iterators keep every byte, white space included; a file that
    // cannot be opened yields an empty vector.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The diagnostics probe's report names the version of the program that wrote it.
std::string version_reported_by(const fs::path& program, const fs::path& scratch) {
    const fs::path out = scratch / "report.json";
    const pid_t pid = fork();
    if (pid == 0) {
        // Pointing the user folders at the scratch folder keeps the started console away from the
        // real settings of whoever runs the test.
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            setenv(var, scratch.c_str(), 1);
        const std::string output = "--probe-output=" + out.string();
        execl(program.c_str(), program.c_str(), "--probe-diagnostics", output.c_str(), nullptr);
        // Reached only if execl fails; 127 then makes the exit status check below fail.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in
    // a function that returns a string.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program;
    std::ifstream in(out);
    return nlohmann::json::parse(in, nullptr, false).value("version", "");
}

TEST(ConsoleFormat, TheBuiltAppImagePassesAndRuns) {
    EXPECT_TRUE(console_format_matches(kAppImage, bytes_of(TOVREN_SHIPPED_APPIMAGE)));
    EXPECT_FALSE(console_format_matches(kPortable, bytes_of(TOVREN_SHIPPED_APPIMAGE)));
    // The linked executable itself carries no mark.
    EXPECT_FALSE(console_format_matches(kAppImage, bytes_of(TOVREN_SHIPPED_CONSOLE)));

    test_support::TempDir tmp;
    EXPECT_EQ(version_reported_by(TOVREN_OLDER_APPIMAGE, tmp.path()), "0.4.37");
    EXPECT_EQ(version_reported_by(TOVREN_NEWER_APPIMAGE, tmp.path()), "0.4.39");
    EXPECT_EQ(version_reported_by(TOVREN_SHIPPED_APPIMAGE, tmp.path()), "0.4.38");
}

TEST(ConsoleFormat, EachHeaderFieldIsChecked) {
    const std::vector<std::uint8_t> good = bytes_of(TOVREN_SHIPPED_APPIMAGE);
    // An ELF64 header is 64 bytes long. The changes below index into it, and the last case cuts
    // the file to one byte less.
    ASSERT_GE(good.size(), 64u);
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
    };
    // Bytes 4 and 5 hold the ELF class and byte order, 8 to 10 the AppImage mark, and 18 the low
    // byte of the machine number, where 183 is AArch64.
    const std::vector<Case> cases = {
        {"32-bit class", [](auto& b) { b[4] = 1; }},
        {"big-endian", [](auto& b) { b[5] = 2; }},
        {"no ELF magic", [](auto& b) { b[1] = 'X'; }},
        {"type-1 mark", [](auto& b) { b[10] = 0x01; }},
        {"no mark", [](auto& b) { b[8] = 0; }},
        {"another machine", [](auto& b) { b[18] = 183; }},
        {"63 bytes", [](auto& b) { b.resize(63); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so a refusal comes from that one change.
        auto b = good;
        c.change(b);
        EXPECT_FALSE(console_format_matches(kAppImage, b));
    }
    EXPECT_FALSE(console_format_matches("receiver-esp32s3-eota", good));
}

TEST(ConsoleFormat, PortableImagesAreCheckedAtTheirHeaderOffset) {
    // The smallest layout the check needs: the value at byte 60 gives the position of the PE
    // signature, here 64, and the two bytes after the signature give the machine, 64 86 for
    // 0x8664.
    std::vector<std::uint8_t> pe(128, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[60] = 64;
    pe[64] = 'P';
    pe[65] = 'E';
    pe[68] = 0x64;
    pe[69] = 0x86;
    EXPECT_TRUE(console_format_matches(kPortable, pe));
    auto far = pe;
    // Signature and machine take 6 bytes, so in 128 bytes the last offset that fits is 122.
    far[60] = 123;  // 123 + 6 passes the end
    EXPECT_FALSE(console_format_matches(kPortable, far));
    auto arm = pe;
    arm[68] = 0x64;
    // Little-endian 64 AA reads as 0xAA64, the ARM64 machine, so only the high byte differs from
    // x64.
    arm[69] = 0xAA;
    EXPECT_FALSE(console_format_matches(kPortable, arm));
}

}  // namespace
