#pragma once
// Monitors and power management for display-switch tests: monitors that refuse sets, take time
// on the clock, or report a set they never carried out; a power seam that records its calls.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "display_switch/monitor.h"
#include "display_switch/power.h"

namespace test_support {

struct FakeMonitor {
    display_switch::DisplayMonitor info;
    std::uint8_t current = 0x0F;
    std::uint8_t maximum = 0x1B;
    int refuse_sets = 0;        // this many sets fail before one goes through; -1: every one
    int refuse_reads = 0;       // the same for reads
    bool reverts = false;       // a set answers success but the input stays where it was
    int refuse_opens = 0;       // this many opens fail (the monitor is away); -1: every one
    common::Millis set_takes{0};  // each set spends this long on the clock
    std::vector<std::uint8_t> sets;  // every set asked for, in order
    int reads = 0;
};

class FakeMonitorApi final : public display_switch::MonitorApi {
public:
    explicit FakeMonitorApi(common::Clock& clock) : clock_(clock) {}

    // Added with the given connector name and identity (empty: none).
    FakeMonitor& add(std::string device_name, std::string id_source = {}, std::string friendly = {}) {
        std::lock_guard lock(m_);
        auto& m = monitors_.emplace_back();
        m.info.device_name = std::move(device_name);
        m.info.id_source = std::move(id_source);
        m.info.friendly_name = std::move(friendly);
        m.info.width = 2560;
        m.info.height = 1440;
        m.info.handle = monitors_.size() - 1;
        return m;
    }
    // Work on the monitors under the fake's lock (the worker may run on another thread).
    template <class F>
    auto with(std::size_t i, F f) {
        std::lock_guard lock(m_);
        return f(monitors_.at(i));
    }
    void unplug_all() {
        std::lock_guard lock(m_);
        unplugged_ = true;
    }
    void fail_enumerate(std::optional<std::string> text) {
        std::lock_guard lock(m_);
        enumerate_error_ = std::move(text);
    }
    // Runs before every set, outside the fake's lock (a test may change the world there).
    std::function<void(std::uint8_t code)> before_set;

    common::Expected<std::vector<display_switch::DisplayMonitor>> enumerate() override {
        std::lock_guard lock(m_);
        if (enumerate_error_) return common::Unexpected(*enumerate_error_);
        std::vector<display_switch::DisplayMonitor> out;
        if (unplugged_) return out;
        for (auto& m : monitors_) out.push_back(m.info);
        return out;
    }
    common::Expected<std::vector<std::unique_ptr<display_switch::PhysicalMonitor>>> open_physical(
        const display_switch::DisplayMonitor& monitor) override;

private:
    friend class FakePhysical;
    common::Clock& clock_;
    std::mutex m_;
    std::vector<FakeMonitor> monitors_;
    bool unplugged_ = false;
    std::optional<std::string> enumerate_error_;
};

class FakePhysical final : public display_switch::PhysicalMonitor {
public:
    FakePhysical(FakeMonitorApi& api, std::size_t index) : api_(api), index_(index) {}
    common::Expected<display_switch::InputReading> get_input_source() override {
        std::lock_guard lock(api_.m_);
        auto& m = api_.monitors_.at(index_);
        ++m.reads;
        if (m.refuse_reads != 0) {
            if (m.refuse_reads > 0) --m.refuse_reads;
            return common::Unexpected(std::string("DDC 读取无应答"));
        }
        return display_switch::InputReading{m.current, m.maximum};
    }
    common::Status set_input_source(std::uint8_t code) override {
        if (api_.before_set) api_.before_set(code);
        common::Millis takes{0};
        common::Status out;
        {
            std::lock_guard lock(api_.m_);
            auto& m = api_.monitors_.at(index_);
            m.sets.push_back(code);
            takes = m.set_takes;
            if (m.refuse_sets != 0) {
                if (m.refuse_sets > 0) --m.refuse_sets;
                out = common::Unexpected(std::string("DDC 写入无应答"));
            } else if (!m.reverts) {
                m.current = code;
            }
        }
        if (takes.count() > 0) api_.clock_.sleep_for(takes);
        return out;
    }

private:
    FakeMonitorApi& api_;
    std::size_t index_;
};

inline common::Expected<std::vector<std::unique_ptr<display_switch::PhysicalMonitor>>> FakeMonitorApi::open_physical(
    const display_switch::DisplayMonitor& monitor) {
    std::lock_guard lock(m_);
    if (monitor.handle >= monitors_.size() || unplugged_) return common::Unexpected(std::string("显示器已断开"));
    auto& m = monitors_[monitor.handle];
    if (m.refuse_opens != 0) {
        if (m.refuse_opens > 0) --m.refuse_opens;
        return common::Unexpected(std::string("无法打开 DDC 通道"));
    }
    std::vector<std::unique_ptr<display_switch::PhysicalMonitor>> out;
    out.push_back(std::make_unique<FakePhysical>(*this, monitor.handle));
    return out;
}

// Power management that never sleeps anything: it answers CanSuspend as told and counts calls.
class FakePower final : public display_switch::PowerApi {
public:
    bool registers = true;
    std::string can_suspend_answer = "yes";
    std::optional<std::string> suspend_error;
    int suspends = 0;
    int polls = 0;
    std::function<void()> on_resume;

    bool watch_resume(std::function<void()> f) override {
        if (!registers) return false;
        on_resume = std::move(f);
        return true;
    }
    void poll() override { ++polls; }
    void unwatch_resume() override { on_resume = nullptr; }
    common::Expected<std::string> can_suspend() override { return can_suspend_answer; }
    common::Status suspend() override {
        ++suspends;
        if (suspend_error) return common::Unexpected(*suspend_error);
        return {};
    }
    void resume() {
        if (on_resume) on_resume();
    }
};

}  // namespace test_support
