// The report-25 preset writer against the simulated receiver's full-configuration model.
#include <future>

#include <gtest/gtest.h>

#include "game_presets/preset_write.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/sim_receiver.h"
#include "game_presets/fixtures.h"

namespace game_presets {
namespace {

using namespace std::chrono_literals;
using game_presets_test::valid_block;
using test_support::Fault;
using test_support::SimOp;

// The refusal test expects the status text to be the error text followed directly by this tail.
constexpr char kRefusedTail[] = "。已暂停自动写入，请核对接收器和参数后点击恢复自动。";

// Each test calls start() for a simulated receiver, sets faults on model, then runs the writer
// through apply(). Faults have to be set after start(), because it replaces the model. Several
// scenarios in one test therefore begin with a new start(), which also resets what the simulator
// has recorded. Members are destroyed in reverse order, so the shared backend goes before the
// simulator and clock it was built on.
class PresetWriteTest : public ::testing::Test {
protected:
    test_support::FakeClock clock;
    std::unique_ptr<test_support::SimReceiver> sim;
    std::unique_ptr<hid::SharedBackend> shared;
    std::shared_ptr<test_support::FullConfigModel> model;
    // Atomic because the stop check reads it from whichever thread runs the apply, and the
    // hung-write test runs one on a second thread.
    std::atomic<bool> shutting_down{false};
    bool ready_flag = true;
    // The report handler reads this member at the time of the get, so a test changes the next LED
    // report by assigning here, without a restart.
    hid::Report led{};
    Block current, target;

    void start(std::size_t size) {
        current = valid_block(size);
        target = current;
        // One differing byte, a gain going from 100 to 150, is enough to make a write necessary. A
        // test for the equal case sets target back to current.
        target[at::kGains] = 150;
        auto table = test_support::SimReceiver::default_handlers();
        model = test_support::add_full_config_write_model(table, current);
        table[kLedSlotReport].get = [this](test_support::SimReceiver::Firmware&, const hid::Report&) { return led; };
        sim = std::make_unique<test_support::SimReceiver>(clock, table);
        sim->add_receiver();
        sim->set_report(sim->enumerate(0, 0).value().at(0).path, kLedSlotReport, led);
        shared = std::make_unique<hid::SharedBackend>(*sim, clock);
        shared->lock_backend().value()->connect_blocking();
    }
    void TearDown() override {
        // A send that a test left hanging is let go before the members are destroyed. The pointer
        // is null if start() was never reached.
        if (sim) sim->release_hangs();
    }
    std::function<bool()> stopping() {
        // The flag is loaded at the time of the call, not copied when the transport is built.
        return [this] { return shutting_down.load(); };
    }
    // A full read leaves the receiver's page view on the last page, as the engine's reads do
    // before every write.
    void read_block_once() {
        auto tx = begin_preset_transaction(*shared);
        // A fatal assertion leaves only this helper, and the calling test runs on. The transaction
        // is a local, so it ends on return and apply() can take the next one.
        ASSERT_TRUE(tx);
        BackendTransport t(*shared, *tx, stopping(), [] { return true; });
        std::uint8_t retries = 0;
        auto read = read_full_parameters(t, 0, std::nullopt, retries);
        ASSERT_TRUE(read) << read.error().text;
    }
    std::uint64_t page_writes() { return shared->lock_backend().value()->write_counts()->mutating.load(); }

    struct Run {
        common::Status result;
        ApplyRecord record;
    };
    // The record goes in by value, and the updated copy comes back in Run. The transaction lasts
    // for this one call, so a test can call apply() again afterwards.
    Run apply(ApplyRecord record = {}) {
        auto tx = begin_preset_transaction(*shared);
        // ASSERT_TRUE needs a function returning void, so the failure is noted here and the next
        // line leaves by hand.
        EXPECT_TRUE(tx.has_value());
        if (!tx) return {common::Unexpected("no transaction"), record};
        BackendTransport t(*shared, *tx, stopping(), [this] { return ready_flag; });
        Run run;
        run.record = record;
        run.result = finish_preset_apply(t, run.record, 0, current, target);
        return run;
    }
    std::vector<hid::Report> commits() {
        std::vector<hid::Report> out;
        // In a full-configuration report, byte 2 tells the operation: 3 is a commit and 1 a page
        // select. Byte 4 of a commit holds its request number.
        for (const auto& r : sim->sent(sim->enumerate(0, 0).value().at(0).path))
            if (r[0] == kFullConfigReport && r[2] == 3) out.push_back(r);
        return out;
    }
    Block stored() {
        // The copy is made under the model's lock, so the caller gets one consistent block.
        std::lock_guard lock(model->m);
        return model->block;
    }
};

TEST_F(PresetWriteTest, FullBlockIsPagedCommittedAndVerified) {
    start(kBlock991);
    const auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.record.last_outcome, "verified");
    EXPECT_EQ(run.record.generation, 1u);
    EXPECT_FALSE(run.record.refused);
    EXPECT_EQ(stored(), target);
    // A chunk carries 47 block bytes from offset 17. For 991 bytes, 21 chunks hold 987, and the
    // 22nd takes the last 4.
    ASSERT_EQ(model->chunks.size(), 22u);
    for (std::size_t j = 0; j < 22; ++j) {
        EXPECT_EQ(model->chunks[j][1], 2);  // format
        EXPECT_EQ(model->chunks[j][5], j);
        EXPECT_EQ(model->chunks[j][9], 1);  // the revision read before the write
    }
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0][4], 1);  // request number
    EXPECT_EQ(run.record.request_counter, 1);
}

TEST_F(PresetWriteTest, ShortBlockIsTwoChunksZeroPadded) {
    start(kShortBlock);
    const auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.record.last_outcome, "verified");
    ASSERT_EQ(model->chunks.size(), 2u);
    EXPECT_EQ(model->chunks[0][1], 1);
    const auto& second = model->chunks[1];
    // The first chunk holds bytes 0 to 46, leaving bytes 47 to 68 of the 69-byte block, 22 in all.
    // The other 25 places must be zero.
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(second[17 + i], target[47 + i]);
    for (std::size_t i = 22; i < 47; ++i) EXPECT_EQ(second[17 + i], 0);
}

TEST_F(PresetWriteTest, EqualTargetSendsNothing) {
    start(kBlock991);
    target = current;
    const auto run = apply();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.record.last_outcome, "already_matched");
    // A target already in effect counts as applied, so the generation still goes up.
    EXPECT_EQ(run.record.generation, 1u);
    EXPECT_EQ(sim->calls(SimOp::Send, kFullConfigReport), 0);
    // No gets either: the match is decided from the two blocks passed in, without asking the
    // receiver.
    EXPECT_EQ(sim->calls(SimOp::Get, kFullConfigReport), 0);
}

TEST_F(PresetWriteTest, RequestNumberSkipsTheOwnerAndWraps) {
    start(kBlock991);
    model->owner = 255;
    ApplyRecord rec;
    // The next number would be 255, which is the current owner and could not be told apart from an
    // old receipt. It is skipped, and the byte wraps to 0.
    rec.request_counter = 254;
    const auto run = apply(rec);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.record.request_counter, 0);
    EXPECT_EQ(commits().at(0)[4], 0);
}

TEST_F(PresetWriteTest, StalePagesAreRereadAndCounted) {
    start(kBlock991);
    model->page_lag = 2;
    model->lagged_selects = 1;
    const auto run = apply();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.record.last_outcome, "verified_after_reread");
    EXPECT_EQ(stored(), target);
    int page1_selects = 0;
    for (const auto& r : sim->sent(sim->enumerate(0, 0).value().at(0).path))
        if (r[0] == kFullConfigReport && r[2] == 1 && r[5] == 1) ++page1_selects;
    EXPECT_EQ(page1_selects, 3);  // re-sent on the second re-read; once more in the read-back

    // Re-reads summed over the pages end the read on the page where they pass 9.
    start(kBlock991);
    model->page_lag = 1;
    const auto limited = apply();
    // Page 1 needs no re-read here. Pages 2 to 10 cost one each, which makes nine, and the tenth
    // falls on page 11 and passes the limit.
    EXPECT_EQ(limited.result.error(), "未提交预设，第 11 页：完整参数读取多次中断");
    EXPECT_EQ(model->commits, 0);
}

TEST_F(PresetWriteTest, LostCommitIsRestagedWithTheReceiptTwice) {
    // The receiver still shows the header read before the write, page view included.
    start(kBlock991);
    // Without this read, the page view in the header would differ from the one left by the write's
    // own read, and the old receipt would not look unchanged.
    read_block_once();
    model->ignore_commits = true;
    const auto run = apply();
    EXPECT_EQ(run.result.error(), "接收器仍返回上一次的回执，已停止尝试，请核对当前参数");
    EXPECT_EQ(run.record.last_outcome, "previous_receipt_only");
    const auto c = commits();
    // The first commit and two restaged ones, with a new request number each time so that a late
    // receipt can be matched to its commit.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0][4], 1);
    EXPECT_EQ(c[1][4], 2);
    EXPECT_EQ(c[2][4], 3);
    // The old receipt shows that nothing was taken, so automatic writes may go on.
    EXPECT_FALSE(run.record.refused);

    // A short block has no unchanged-receipt case: another owner is a conflict at once.
    start(kShortBlock);
    model->ignore_commits = true;
    const auto short_run = apply();
    EXPECT_EQ(short_run.record.last_outcome, "ack_conflict");
    EXPECT_TRUE(short_run.record.refused);
    EXPECT_EQ(commits().size(), 1u);

    // Once the receiver takes the second commit the write counts as restaged.
    start(kBlock991);
    read_block_once();
    model->ignore_commits = true;
    auto* m = model.get();
    // The hook captures a raw pointer because a shared one stored inside the model itself would
    // keep it alive forever. Ignored commits are counted too, so the flag drops after the second.
    m->on_get = [m] {
        if (m->commits == 2) m->ignore_commits = false;
    };
    // The model only applies commits sent after the flag drops; the third one is taken.
    const auto again = apply();
    ASSERT_TRUE(again.result) << again.result.error();
    EXPECT_EQ(again.record.last_outcome, "verified_after_restage");
}

TEST_F(PresetWriteTest, OutcomesThatRefuseAutomaticWrites) {
    // One way for a sent commit to end without confirmation. An empty stage means the record must
    // name no read-back page.
    struct Case {
        const char* name;
        std::function<void(test_support::FullConfigModel&)> arrange;
        const char* outcome;
        const char* error;
        std::optional<std::string> stage;
    };
    const Case cases[] = {
        {"mismatch", [](auto& m) { m.spoil_stored = true; }, "readback_mismatch", "预设提交结果未确认：预设回读不一致",
         std::nullopt},
        {"timeout", [](auto& m) { m.processing_reads = 1000; }, "ack_timeout", "预设提交结果未确认：应用预设超时",
         std::nullopt},
        {"readback", [](auto& m) {
             // The lag starts only once a commit has been processed, so the read before the write
             // passes and just the read-back gets stuck.
             auto* p = &m;
             m.on_get = [p] { if (p->commits > 0 && p->state == 2) p->page_lag = 50; };
         },
         // The commit leaves the view on the last page, so the read-back's first select already lags.
         "readback_failed", "接收器已回应，但未能确认预设生效：第 1 页：回读页码不一致", std::string("stale_page_1")},
    };
    for (const auto& c : cases) {
        start(kBlock991);
        c.arrange(*model);
        const auto run = apply();
        EXPECT_EQ(run.result.error(), c.error) << c.name;
        EXPECT_EQ(run.record.last_outcome, c.outcome) << c.name;
        EXPECT_TRUE(run.record.refused) << c.name;
        EXPECT_EQ(run.record.status_word, "refused") << c.name;
        EXPECT_EQ(run.record.status_text, std::string(c.error) + kRefusedTail) << c.name;
        EXPECT_EQ(run.record.readback_stage, c.stage) << c.name;
        // An unconfirmed write must not count as applied, so the generation stays at 0.
        EXPECT_EQ(run.record.generation, 0u) << c.name;
    }
}

TEST_F(PresetWriteTest, RejectedCommitDoesNotRefuse) {
    start(kBlock991);
    model->reject_commits = true;
    const auto run = apply();
    EXPECT_EQ(run.result.error(), "设备拒绝应用预设");
    EXPECT_EQ(run.record.last_outcome, "rejected");
    // A rejection is a clear answer that leaves no doubt about the receiver's state, so automatic
    // writes are not paused.
    EXPECT_FALSE(run.record.refused);
}

TEST_F(PresetWriteTest, LostCommitReplyIsExamined) {
    // Not taken: the receiver still holds the old block under the chunks' revision.
    start(kBlock991);
    model->commit_error = hid::IoError{hid::FailureKind::Other, "Broken pipe"};
    auto run = apply();
    EXPECT_EQ(run.record.last_outcome, "unchanged");
    EXPECT_FALSE(run.record.refused);
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().ends_with("；原参数保持不变")) << run.result.error();
    EXPECT_EQ(stored(), current);

    // Taken: the former block is written back under the new revision.
    start(kBlock991);
    model->commit_error = hid::IoError{hid::FailureKind::Other, "Broken pipe"};
    model->commit_error_applies = true;
    auto* m = model.get();
    // The send error is cleared once the first commit has been taken. Otherwise the commit that
    // writes the former block back would fail the same way.
    m->on_get = [m] { if (m->commits == 1 && m->state == 2) m->commit_error.reset(); };
    run = apply();
    EXPECT_EQ(run.record.last_outcome, "rolled_back");
    EXPECT_FALSE(run.record.refused);
    EXPECT_TRUE(run.result.error().ends_with("；已恢复原参数")) << run.result.error();
    EXPECT_EQ(stored(), current);
    // One commit for the target and one for the former block.
    EXPECT_EQ(model->commits, 2);
    EXPECT_EQ(commits().back()[4], 2);  // the write-back's request number
    EXPECT_EQ(run.record.request_counter, 2);

    // Neither: another owner's commit stands; nothing is known, so writes stop.
    start(kBlock991);
    model->commit_error = hid::IoError{hid::FailureKind::Other, "Broken pipe"};
    // start() has replaced the model, so the pointer from the scenario above no longer refers to a
    // live one.
    m = model.get();
    // Owner 77 matches no request of this write, and the revision moves on as well. Setting
    // commits to 2 makes the hook act only once.
    m->on_get = [m] { if (m->commits == 1) { m->owner = 77; ++m->revision; m->commits = 2; } };
    run = apply();
    EXPECT_EQ(run.record.last_outcome, "commit_send_unconfirmed");
    EXPECT_TRUE(run.record.refused);
    EXPECT_TRUE(run.result.error().starts_with("预设提交结果未确认：")) << run.result.error();
}

TEST_F(PresetWriteTest, PageWriteDuringTheStepsEndsTheTransaction) {
    start(kBlock991);
    auto tx = begin_preset_transaction(*shared);
    ASSERT_TRUE(tx);
    auto counts = shared->lock_backend().value()->write_counts();
    // Every get now looks as if a page write had happened since the transaction began, which makes
    // the transaction stale.
    model->on_get = [counts] { counts->mutating.fetch_add(1); };  // a page write ran meanwhile
    BackendTransport t(*shared, *tx, stopping(), [] { return true; });
    ApplyRecord rec;
    auto r = finish_preset_apply(t, rec, 0, current, target);
    EXPECT_EQ(r.error(), "未提交预设，游戏预设事务已失效");
    EXPECT_EQ(rec.last_outcome, "not_committed");
    EXPECT_EQ(sim->calls(SimOp::Send, kFullConfigReport), 0);

    // Shutting down ends it the same way before anything is sent.
    model->on_get = nullptr;
    auto tx2 = std::optional<PresetTransaction>();
    // The token has to be given back before the next begin, which would fail while the first
    // transaction is held.
    tx.reset();
    tx2 = begin_preset_transaction(*shared);
    ASSERT_TRUE(tx2);
    shutting_down = true;
    BackendTransport t2(*shared, *tx2, stopping(), [] { return true; });
    EXPECT_EQ(finish_preset_apply(t2, rec, 0, current, target).error(), kTransactionStale);
    // The single count comes from the hook, so the first apply stopped after one get, and the
    // second added none.
    EXPECT_EQ(page_writes(), 1u);
}

TEST_F(PresetWriteTest, NoTransactionWhilePagesOrAnotherApplyHoldTheReceiver) {
    start(kBlock991);
    {
        auto held = begin_preset_transaction(*shared);
        ASSERT_TRUE(held);
        EXPECT_FALSE(begin_preset_transaction(*shared));  // the token is taken
    }
    // The temporary transaction ends with this statement, so the refusal below can only come from
    // the lease.
    ASSERT_TRUE(begin_preset_transaction(*shared));
    // The fake clock stands still here, so the lease stays in force until it is reset.
    shared->lock_backend().value()->guard_lease() = clock.now() + 10s;
    EXPECT_FALSE(begin_preset_transaction(*shared));
    shared->lock_backend().value()->guard_lease().reset();
    ASSERT_TRUE(begin_preset_transaction(*shared));
}

TEST_F(PresetWriteTest, HungWriteLeavesTheBlockUncommitted) {
    start(kBlock991);
    sim->inject({.kind = Fault::Kind::Hang, .op = SimOp::Send, .report = kFullConfigReport});
    // The send blocks its caller, so the apply runs on a second thread while this one moves the
    // clock.
    auto fut = std::async(std::launch::async, [this] { return apply(); });
    // The clock may move only once the send is really hanging; moved earlier, the time could pass
    // before the wait for it begins.
    ASSERT_TRUE(test_support::eventually([&] { return sim->hanging() == 1; }));
    clock.advance(2s);
    const auto run = fut.get();
    EXPECT_EQ(run.result.error(), std::string("未提交预设，第 1 页：") + hid::text::kWriteUnknown);
    EXPECT_EQ(run.record.last_outcome, "not_committed");
    EXPECT_EQ(model->commits, 0);
    // With the write's outcome unknown no further apply can start.
    EXPECT_FALSE(begin_preset_transaction(*shared));
}

TEST_F(PresetWriteTest, LedSlotCheck) {
    start(kBlock991);
    auto tx = begin_preset_transaction(*shared);
    ASSERT_TRUE(tx);
    BackendTransport t(*shared, *tx, stopping(), [] { return true; });
    // Payload: format 3, idle, slot index 1 linked (mask bit 1 = byte 4), current slot 1, mask 0b0011, mode 0.
    led = {};
    led[0] = kLedSlotReport;
    // The last three bytes must fit the block: 22 pages, then the size with its low byte first,
    // 0x03DF, which is 991.
    const std::uint8_t p[] = {3, 0, 0, 1, 1, 1, 0x03, 0, 0, 0, 0, 0, 0, 22, 0xDF, 0x03};
    std::copy(std::begin(p), std::end(p), led.begin() + 1);
    auto r = read_led_slot_state(t, 0, false, current);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().kind, LedSlotState::Kind::Confirmed);
    EXPECT_EQ(r.value().slot, 1);

    // target differs by one gain from what the receiver holds. That is an error to wait out,
    // whereas fields that disagree give the kind Unknown.
    EXPECT_EQ(read_led_slot_state(t, 0, false, target).error(), "正在切换灯位，等待参数稳定");
    EXPECT_EQ(read_led_slot_state(t, 0, true, current).value().kind, LedSlotState::Kind::NotChecked);
    // Mask 0b0011 has bits 0 and 1 set, so slot 2 is outside it.
    led[1 + 5] = 2;  // current slot not in the mask
    EXPECT_EQ(read_led_slot_state(t, 0, false, current).value().kind, LedSlotState::Kind::Unknown);

    // Any one field out of step with the block or the others leaves the slot unknown.
    const struct {
        const char* name;
        std::size_t at;  // payload offset
        std::uint8_t value;
    } broken[] = {{"short form", 0, 2},   {"save failed", 1, 3},  {"slot", 3, 4},       {"mask", 6, 0x13},
                  {"holds", 4, 0},        {"no active slot", 5, 255}, {"mode", 7, 1}, {"page", 12, 22},
                  {"pages", 13, 21},      {"size", 14, 0xDE}};
    for (const auto& b : broken) {
        // The report is rebuilt for each case so that exactly one field is wrong. For example,
        // size byte 0xDE gives 990 instead of 991.
        led = {};
        led[0] = kLedSlotReport;
        std::copy(std::begin(p), std::end(p), led.begin() + 1);
        led[1 + b.at] = b.value;
        const auto got = read_led_slot_state(t, 0, false, current);
        ASSERT_TRUE(got) << b.name;
        EXPECT_EQ(got.value().kind, LedSlotState::Kind::Unknown) << b.name;
    }
}

}  // namespace
}  // namespace game_presets
