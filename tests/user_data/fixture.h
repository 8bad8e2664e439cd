/*
 * Gives each test a user-data store under a temporary folder, plus direct access to the bytes of
 * its files. SetUp prepares the XDG locations before it asks for the base folder, and load() then
 * opens a store there; calling it again acts as a restart or a second instance. The expect_
 * helpers unwrap the result of a save and report the unexpected side as a test failure.
 */
#pragma once
// A user-data store in a private temporary folder, with helpers to put files in place.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "user_data/user_data.h"
#include "common/paths.h"
#include "support/temp_dir.h"

namespace user_data_test {

namespace fs = std::filesystem;
using user_data::Values;

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent folders and replaces any earlier content in place.
inline void put_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Uses the program's own writer, so tests can compare files byte for byte.
inline std::string prefs(std::uint64_t revision, const Values& values) {
    return user_data::write_preferences(user_data::Preferences{1, revision, values});
}

class UserDataStore : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.use_for_xdg();
        base_ = common::roaming_data_dir();
        dir_ = base_ / "user-data";
    }

    // Returns null after a failure, so callers assert the pointer before using it.
    std::shared_ptr<user_data::UserData> load() {
        auto loaded = user_data::UserData::load(base_);
        if (!loaded) {
            ADD_FAILURE() << "load failed: " << loaded.error();
            return nullptr;
        }
        return loaded.value();
    }

    fs::path main_file() const { return dir_ / "ui-preferences-v1.json"; }
    fs::path backup_file() const { return dir_ / "ui-preferences-v1.bak"; }

    test_support::TempDir tmp_;
    fs::path base_;
    fs::path dir_;
};

inline user_data::SaveOutcome expect_saved(common::Expected<user_data::SaveOutcome> outcome) {
    if (!outcome) {
        ADD_FAILURE() << "save failed: " << outcome.error();
        return {};
    }
    return outcome.value();
}

inline std::string expect_error(common::Expected<user_data::SaveOutcome> outcome) {
    if (!outcome) return outcome.error();
    ADD_FAILURE() << "save succeeded where it must fail";
    return {};
}

}  // namespace user_data_test
