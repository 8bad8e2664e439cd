/*
 * Save and open requests share one path: each logs its options and returns the answer held at that
 * moment. The answer stays in place until a test replaces it, so repeated requests get the same
 * one. One mutex guards answer and log together.
 */
#pragma once
// A file dialog that answers with what the test set, and remembers how it was asked.
#include <mutex>
#include <vector>

#include "common/file_dialog.h"

namespace test_support {

class FakeFileDialog final : public common::FileDialog {
public:
    explicit FakeFileDialog(common::FileDialogAnswer answer = common::FileDialogAnswer::cancelled())
        : answer_(std::move(answer)) {}

    void answer(common::FileDialogAnswer a) {
        std::lock_guard lock(mu_);
        answer_ = std::move(a);
    }
    std::vector<common::FileDialogOptions> asked() const {
        std::lock_guard lock(mu_);
        // Hands out a copy, so the caller can walk it without the lock while new requests are
        // still being appended.
        return asked_;
    }

    common::FileDialogAnswer save_file(const common::FileDialogOptions& options) override { return reply(options); }
    common::FileDialogAnswer open_file(const common::FileDialogOptions& options) override { return reply(options); }

private:
    common::FileDialogAnswer reply(const common::FileDialogOptions& options) {
        std::lock_guard lock(mu_);
        asked_.push_back(options);
        return answer_;
    }
    mutable std::mutex mu_;
    common::FileDialogAnswer answer_;
    std::vector<common::FileDialogOptions> asked_;
};

}  // namespace test_support
