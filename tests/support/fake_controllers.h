#pragma once
// Test doubles of the controller hotkey's seams: HID interfaces with queued input reports, system
// gamepads, the desktop's windows, the console's main window, and a recording event sink.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/commands.h"
#include "controller_hotkey/discovery.h"
#include "controller_hotkey/hotkey_loop.h"
#include "hid/device_api.h"

namespace test_support {

// One HID interface's input side: reports waiting to be read, or a read error.
struct FakeInputQueue {
    std::deque<std::vector<std::uint8_t>> reports;
    std::optional<std::string> read_error;
    int reads = 0;
    int open_handles = 0;
};

class FakeHidDevices final : public hid::DeviceApi {
public:
    struct Interface {
        hid::InterfaceInfo info;
        std::shared_ptr<FakeInputQueue> queue = std::make_shared<FakeInputQueue>();
        std::optional<std::string> open_error;
    };
    std::vector<Interface> interfaces;
    std::optional<std::string> enumerate_error;
    int opens = 0;

    // Adds an interface and answers its input queue.
    std::shared_ptr<FakeInputQueue> add(std::string path, std::uint16_t vid, std::uint16_t pid, std::uint16_t page,
                                        std::uint16_t usage) {
        Interface i;
        i.info.path = std::move(path);
        i.info.vendor_id = vid;
        i.info.product_id = pid;
        i.info.usage_page = page;
        i.info.usage = usage;
        interfaces.push_back(i);
        return interfaces.back().queue;
    }
    void remove(const std::string& path) {
        std::erase_if(interfaces, [&](const Interface& i) { return i.info.path == path; });
    }

    common::Expected<std::vector<hid::InterfaceInfo>, hid::IoError> enumerate(std::uint16_t, std::uint16_t) override {
        if (enumerate_error) return common::Unexpected(hid::IoError{hid::FailureKind::Other, *enumerate_error});
        std::vector<hid::InterfaceInfo> out;
        for (const Interface& i : interfaces) out.push_back(i.info);
        return out;
    }

    common::Expected<std::unique_ptr<hid::Device>, hid::IoError> open(const std::string& path) override {
        ++opens;
        for (const Interface& i : interfaces) {
            if (i.info.path != path) continue;
            if (i.open_error) return common::Unexpected(hid::IoError{hid::FailureKind::Other, *i.open_error});
            return std::unique_ptr<hid::Device>(std::make_unique<Device>(i.queue));
        }
        return common::Unexpected(hid::IoError{hid::FailureKind::Gone, "No such device"});
    }

private:
    class Device final : public hid::Device {
    public:
        explicit Device(std::shared_ptr<FakeInputQueue> q) : q_(std::move(q)) { ++q_->open_handles; }
        ~Device() override { --q_->open_handles; }
        common::Expected<std::size_t, hid::IoError> get_feature_report(std::span<std::uint8_t>) override { return 0; }
        common::Expected<void, hid::IoError> send_feature_report(std::span<const std::uint8_t>) override { return {}; }
        common::Expected<std::size_t, hid::IoError> read_input_report(std::span<std::uint8_t> buffer) override {
            ++q_->reads;
            if (q_->read_error) return common::Unexpected(hid::IoError{hid::FailureKind::Gone, *q_->read_error});
            if (q_->reports.empty()) return std::size_t{0};
            auto r = std::move(q_->reports.front());
            q_->reports.pop_front();
            const std::size_t n = std::min(r.size(), buffer.size());
            std::copy_n(r.begin(), n, buffer.begin());
            return n;
        }
        std::uint16_t vendor_id() const override { return 0; }
        std::uint16_t product_id() const override { return 0; }
        std::optional<std::string> product_string() const override { return std::nullopt; }
        std::optional<std::string> serial_number() const override { return std::nullopt; }
        std::optional<hid::ContainerId> container_id() const override { return std::nullopt; }

    private:
        std::shared_ptr<FakeInputQueue> q_;
    };
};

// A Report5 input report with the given bytes 5..7 and the sticks centred.
inline std::vector<std::uint8_t> report5(std::uint8_t b5 = 0, std::uint8_t b6 = 0, std::uint8_t b7 = 0) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 5;
    r[5] = b5;
    r[6] = b6;
    r[7] = b7;
    for (int o : {11, 14}) {
        r[o] = 0x00;
        r[o + 1] = 0x08;
        r[o + 2] = 0x80;
    }
    return r;
}
// Both stick presses (indices 10 and 11) of Report5: byte 6 bits 3 and 2.
inline std::vector<std::uint8_t> report5_sticks(bool left, bool right) {
    return report5(0, static_cast<std::uint8_t>((left ? 0x08 : 0) | (right ? 0x04 : 0)), 0);
}

class FakeGamepads final : public controller_hotkey::GamepadApi {
public:
    struct Pad {
        Listed entry;
        std::optional<std::string> open_error;
        std::optional<controller_hotkey::GamepadReading> reading = controller_hotkey::GamepadReading{};
        std::function<void()> on_read;  // runs in every read, on the reading thread
    };
    std::vector<std::shared_ptr<Pad>> pads;
    std::optional<std::string> list_error;
    int updates = 0;

    std::shared_ptr<Pad> add(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> id) {
        auto pad = std::make_shared<Pad>();
        pad->entry = {static_cast<int>(pads.size()), vid, pid, std::move(id)};
        pads.push_back(pad);
        return pad;
    }

    common::Expected<std::vector<Listed>> list() override {
        if (list_error) return common::Unexpected(*list_error);
        std::vector<Listed> out;
        for (const auto& p : pads) out.push_back(p->entry);
        return out;
    }
    common::Expected<std::unique_ptr<controller_hotkey::Gamepad>> open(const Listed& entry) override {
        auto pad = pads.at(static_cast<std::size_t>(entry.index));
        if (pad->open_error) return common::Unexpected(*pad->open_error);
        return std::unique_ptr<controller_hotkey::Gamepad>(std::make_unique<Opened>(pad));
    }
    void update() override { ++updates; }

private:
    struct Opened final : controller_hotkey::Gamepad {
        explicit Opened(std::shared_ptr<Pad> p) : pad(std::move(p)) {}
        std::optional<controller_hotkey::GamepadReading> reading() override {
            if (pad->on_read) pad->on_read();
            return pad->reading;
        }
        std::shared_ptr<Pad> pad;
    };
};

// Windows by handle with their process ids; activation moves the foreground unless refused.
class FakeDesktop final : public controller_hotkey::DesktopWindows {
public:
    std::map<controller_hotkey::WindowHandle, std::uint32_t> windows;  // handle -> pid
    std::optional<controller_hotkey::WindowHandle> front;
    std::optional<controller_hotkey::WindowHandle> shell;
    bool refuse_activation = false;
    std::vector<controller_hotkey::WindowHandle> activated, flagged;

    std::optional<controller_hotkey::WindowHandle> foreground() override { return front; }
    std::optional<std::uint32_t> window_process(controller_hotkey::WindowHandle w) override {
        auto it = windows.find(w);
        if (it == windows.end()) return std::nullopt;
        return it->second;
    }
    void activate(controller_hotkey::WindowHandle w) override {
        activated.push_back(w);
        if (!refuse_activation) front = w;
    }
    void demand_attention(controller_hotkey::WindowHandle w) override { flagged.push_back(w); }
    std::optional<controller_hotkey::WindowHandle> shell_window() override { return shell; }
};

// The console's main window, with tasks run at once (as the event loop would) unless held.
class FakeConsoleWindow final : public controller_hotkey::ConsoleWindow {
public:
    mutable std::mutex mutex;
    controller_hotkey::MainWindowState state;
    // Runs a task; the default shows or hides `state` and answers success.
    std::function<void(controller_hotkey::HotkeyWindowTask&)> run;
    std::optional<std::string> post_error;
    bool hold_tasks = false;  // keep tasks unanswered (the event loop is stuck)
    std::vector<controller_hotkey::HotkeyWindowTask> held;
    int shows = 0, hides = 0;
    std::function<void()> listener;

    void set_change_listener(std::function<void()> l) override { listener = std::move(l); }
    controller_hotkey::MainWindowState main_window() const override {
        std::lock_guard lock(mutex);
        return state;
    }
    std::optional<std::string> post(controller_hotkey::HotkeyWindowTask task) override {
        if (post_error) return post_error;
        if (hold_tasks) {
            held.push_back(std::move(task));
            return std::nullopt;
        }
        if (run) {
            run(task);
            return std::nullopt;
        }
        std::lock_guard lock(mutex);
        if (task.hide) {
            ++hides;
            state.visible = false;
        } else {
            ++shows;
            state.exists = true;
            state.visible = true;
        }
        task.reply.send(std::nullopt);
        return std::nullopt;
    }
};

class RecordingEvents final : public common::EventSink {
public:
    struct Event {
        std::string name;
        common::Json payload;
    };
    void emit(std::string_view event, const common::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    std::vector<Event> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace test_support
