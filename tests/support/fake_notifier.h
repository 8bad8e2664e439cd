#pragma once
// A notifier that records every notification and answers with a scripted outcome.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/notifications.h"

namespace test_support {

class FakeNotifier final : public app::Notifier {
public:
    struct Shown {
        std::string tag, title, body;
    };

    std::optional<std::string> register_app(std::string_view app_id, std::string_view display_name) override {
        std::lock_guard lock(mutex_);
        registered.emplace_back(std::string(app_id) + "|" + std::string(display_name));
        return register_error;
    }
    std::optional<std::string> show(const std::string& tag, const std::string& title,
                                    const std::string& body) override {
        std::lock_guard lock(mutex_);
        if (throw_on_show) throw std::runtime_error("service went away");
        attempts.push_back({tag, title, body});
        if (!error) shown.push_back({tag, title, body});
        return error;
    }

    std::vector<Shown> shown_copy() const {
        std::lock_guard lock(mutex_);
        return shown;
    }

    // Scripted outcome; set before the code under test runs, or under its own synchronisation.
    std::optional<std::string> error;
    std::optional<std::string> register_error;
    bool throw_on_show = false;
    std::vector<Shown> attempts;  // every call, failed ones too
    std::vector<Shown> shown;     // the successful ones
    std::vector<std::string> registered;

private:
    mutable std::mutex mutex_;
};

}  // namespace test_support
