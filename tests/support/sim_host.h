#pragma once
// The simulated receiver behind the test host: the real HID backend, its hid commands and the
// receiver status thread over a SimReceiver, the platform commands over a scripted permission
// system, test-only commands that read the simulator's counts, and the "sim ..." control lines
// that turn its knobs.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "display_switch/service.h"
#include "hid/backend.h"
#include "support/fake_permission_system.h"
#include "support/sim_receiver.h"

namespace test_support {

class SimHost {
public:
    // With `plugged` a receiver is attached at once; otherwise `sim plug` attaches it. The status
    // thread hands `display` (when given) its cycle over the receiver's switch events.
    SimHost(common::CommandTable& commands, common::EventSink& events, bool plugged,
            std::shared_ptr<display_switch::DisplaySwitch> display = nullptr);
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // One control line without its "sim " prefix; answers "ok" or the reason it was refused.
    std::string control(std::string_view line);

    SimReceiver& sim() { return sim_; }
    const std::shared_ptr<hid::SharedBackend>& backend() const { return backend_; }

private:
    common::SystemClock clock_;
    SimReceiver sim_{clock_};
    std::shared_ptr<hid::SharedBackend> backend_;
    common::Runtime runtime_;
    std::shared_ptr<FakePermissionSystem> permissions_ = std::make_shared<FakePermissionSystem>();
    std::mutex control_mutex_;  // control lines come from standard input and from a repair
    std::string path_;  // the receiver's current path; empty before the first plug
    bool plugged_ = false;
};

}  // namespace test_support
