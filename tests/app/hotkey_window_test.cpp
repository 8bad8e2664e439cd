#include <gtest/gtest.h>

#include "app/hotkey_window.h"
#include "controller_hotkey/hotkey_loop.h"
#include "support/fake_clock.h"
#include "support/fake_controllers.h"

namespace {

using controller_hotkey::HotkeyReplyReceiver;

struct HotkeyWindowTest : testing::Test {
    test_support::RecordingEvents events;
    bool current = true;
    bool exists = true;
    std::optional<std::string> hide_error, open_error;
    int hides = 0, opens = 0;
    app::HotkeyWindowOps ops;
    test_support::FakeClock clock;

    void SetUp() override {
        ops.is_current = [this](const controller_hotkey::HotkeyRequest&) { return current; };
        ops.events = &events;
        ops.main_window_exists = [this] { return exists; };
        ops.hide_main_window = [this] {
            ++hides;
            return hide_error;
        };
        ops.open_main_window = [this] {
            ++opens;
            return open_error;
        };
    }

    // Runs one task and answers what came back on its channel.
    HotkeyReplyReceiver::Answer run(bool hide) {
        auto [sender, receiver] = controller_hotkey::make_hotkey_reply_channel();
        auto request = std::make_shared<controller_hotkey::HotkeyRequest>();
        app::on_controller_hotkey_triggered({request, hide, std::move(sender)}, ops);
        return receiver.wait_until(clock, clock.now());
    }
    std::size_t triggered() const { return events.named(app::kHotkeyTriggeredEvent).size(); }
};

TEST_F(HotkeyWindowTest, AStaleRequestIsRefusedWithoutEventOrWindowAction) {
    current = false;
    for (bool hide : {true, false}) {
        auto answer = run(hide);
        EXPECT_EQ(answer.kind, HotkeyReplyReceiver::Answer::Kind::Failed);
        EXPECT_EQ(answer.text, app::kHotkeyRequestExpired);
    }
    EXPECT_EQ(triggered(), 0u);
    EXPECT_EQ(hides + opens, 0);
}

TEST_F(HotkeyWindowTest, ShowAndHideTellThePagesFirstAndAnswerTheOutcome) {
    EXPECT_EQ(run(false).kind, HotkeyReplyReceiver::Answer::Kind::Ok);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(run(true).kind, HotkeyReplyReceiver::Answer::Kind::Ok);
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(triggered(), 2u);
    EXPECT_EQ(events.named(app::kHotkeyTriggeredEvent)[0].payload, nullptr);

    exists = false;  // nothing to hide counts as done
    EXPECT_EQ(run(true).kind, HotkeyReplyReceiver::Answer::Kind::Ok);
    EXPECT_EQ(hides, 1);

    exists = true;
    hide_error = "hide refused";
    auto hidden = run(true);
    EXPECT_EQ(hidden.kind, HotkeyReplyReceiver::Answer::Kind::Failed);
    EXPECT_EQ(hidden.text, "hide refused");
    open_error = "poisoned lock: another task failed inside";
    auto shown = run(false);
    EXPECT_EQ(shown.text, *open_error);
    EXPECT_EQ(triggered(), 5u);  // the event goes out before each action, also a failing one
}

TEST_F(HotkeyWindowTest, AnAnswerNobodyWaitsForIsDiscarded) {
    auto [sender, receiver] = controller_hotkey::make_hotkey_reply_channel();
    { auto gone = std::move(receiver); }
    auto request = std::make_shared<controller_hotkey::HotkeyRequest>();
    app::on_controller_hotkey_triggered({request, false, std::move(sender)}, ops);
    EXPECT_EQ(opens, 1);

    // A task dropped unrun closes its channel: the waiting side sees it at once.
    auto [unused_sender, waiting] = controller_hotkey::make_hotkey_reply_channel();
    { controller_hotkey::HotkeyWindowTask dropped{request, true, std::move(unused_sender)}; }
    auto answer = waiting.wait_until(clock, clock.now() + std::chrono::seconds(3));
    EXPECT_EQ(answer.kind, HotkeyReplyReceiver::Answer::Kind::Closed);
    EXPECT_EQ(clock.sleeps(), 0);
}

}  // namespace
