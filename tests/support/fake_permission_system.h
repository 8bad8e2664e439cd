/*
 * Keeps the state behind receiver access as plain values under one mutex: setters replace them and
 * the overridden queries return them. A helper run by itself changes nothing but its counter. A
 * test that wants a repair to show must change the nodes, open errors or rule state in the
 * callback that follows a successful run.
 */
#pragma once
// A permission system with scripted hidraw nodes, open results, rule state and helper outcome;
// it records every helper run. `on_repaired` runs after a run that succeeded.
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform_commands.h"

namespace test_support {

class FakePermissionSystem final : public app::HidPermissionSystem {
public:
    // A receiver configuration interface (vendor 0x054C, usage page 0xFF00, usage 1).
    static app::HidrawNode receiver_node(std::string path, std::string driver = "hid-generic") {
        return node(std::move(path), 0x054C, 1, std::move(driver));
    }
    static app::HidrawNode node(std::string path, std::uint16_t vendor, std::uint16_t usage, std::string driver) {
        hid::InterfaceInfo i;
        i.path = std::move(path);
        i.vendor_id = vendor;
        i.product_id = 0x1F00;
        i.usage_page = 0xFF00;
        i.usage = usage;
        return app::HidrawNode{std::move(i), std::move(driver)};
    }

    // Replaces nodes and errors as a whole, so an open error from an earlier call is gone unless
    // it is passed again.
    void set(std::vector<app::HidrawNode> nodes, std::map<std::string, int> open_errors) {
        std::lock_guard lock(mutex_);
        nodes_ = std::move(nodes);
        open_errors_ = std::move(open_errors);
    }
    void set_rule_installed(bool on) { std::lock_guard lock(mutex_); rule_installed_ = on; }
    void set_repair_available(bool on) { std::lock_guard lock(mutex_); repair_available_ = on; }
    void set_helper_result(receiver_access::RunResult r) { std::lock_guard lock(mutex_); helper_ = std::move(r); }
    void set_on_repaired(std::function<void()> f) { std::lock_guard lock(mutex_); on_repaired_ = std::move(f); }
    int helper_runs() const { std::lock_guard lock(mutex_); return helper_runs_; }

    std::vector<app::HidrawNode> nodes() override { std::lock_guard lock(mutex_); return nodes_; }
    int open_error(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto it = open_errors_.find(path);
        // A path without an entry opens fine, so a test lists just the nodes that should fail, for
        // example one mapped to EACCES.
        return it == open_errors_.end() ? 0 : it->second;
    }
    bool rule_installed() override { std::lock_guard lock(mutex_); return rule_installed_; }
    bool repair_available() override { std::lock_guard lock(mutex_); return repair_available_; }
    receiver_access::RunResult run_repair_helper() override {
        std::function<void()> after;
        receiver_access::RunResult r;
        {
            std::lock_guard lock(mutex_);
            ++helper_runs_;
            r = helper_;
            // A helper that did not start gets no callback, even with exit code 0. The callback is
            // copied here and runs after the lock is released: it may call the setters, which take
            // the same non-recursive mutex and would deadlock inside this block.
            if (r.started && r.exit_code == 0) after = on_repaired_;
        }
        if (after) after();
        return r;
    }

private:
    mutable std::mutex mutex_;
    std::vector<app::HidrawNode> nodes_;
    std::map<std::string, int> open_errors_;
    bool rule_installed_ = false;
    bool repair_available_ = true;
    receiver_access::RunResult helper_{true, 0, ""};
    std::function<void()> on_repaired_;
    int helper_runs_ = 0;
};

}  // namespace test_support
