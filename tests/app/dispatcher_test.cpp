/*
 * Sends commands through a dispatcher with real threads and checks both the replies and where and
 * when they arrive. Sync commands run and reply on the caller's thread before dispatch returns,
 * while Task bodies go to a blocking pool and reply later from another thread. Thrown exceptions
 * and failed replies both reach the caller as an error text. Latches and locks hold bodies in
 * place, so the order of events is forced rather than timed. The last tests check that the pool
 * grows on demand, keeps to its cap and shrinks to nothing when idle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "app/dispatcher.h"
#include "support/eventually.h"

namespace {

using common::Args;
using common::CommandKind;
using common::Json;
using common::Reply;

// Generous bound so a broken dispatcher fails instead of hanging; never a timing assertion.
constexpr auto kNoHang = std::chrono::seconds(60);

// The dispatcher is built on the table and the runtime, so it is declared last and destroyed
// first. Commands added to the table after construction are still found, which the constructor and
// several tests rely on.
struct Fixture {
    common::CommandTable table;
    app::AsyncRuntime runtime{2, 8};
    app::Dispatcher dispatcher{table, runtime};

    Fixture() {
        table.add("close_window", CommandKind::Sync, [](const Json& a, const common::CallContext&) {
            Args args("close_window", a);
            return Reply::of(args.boolean("keepAlive"));
        });
        table.add("setup_finish", CommandKind::Task, [](const Json& a, const common::CallContext&) {
            Args args("setup_finish", a);
            return Reply::of(Json{{"enabled", args.boolean("enabled")}, {"dual", args.boolean("dual")}});
        });
        // Returns the sum, so one number shows that both integers arrived: 3 and 9 give 12.
        table.add("hid_read", CommandKind::Task, [](const Json& a, const common::CallContext&) {
            Args args("hid_read", a);
            return Reply::of(args.integer("id") + args.integer("report"));
        });
        // The return type is spelled out because the body only throws and would otherwise be
        // deduced as void.
        table.add("refuses", CommandKind::Sync, [](const Json&, const common::CallContext&) -> Reply {
            throw common::CommandFailure("接收器接口繁忙，当前请求未执行，请稍后重试");
        });
        // A plain standard exception, to show that its what() text becomes the error just as with
        // a CommandFailure.
        table.add("task_refuses", CommandKind::Task, [](const Json&, const common::CallContext&) -> Reply {
            throw std::runtime_error("disk gone");
        });
        table.add("answers_fail", CommandKind::Task,
                  [](const Json&, const common::CallContext&) { return Reply::fail("no receiver"); });
    }

    // Turns the callback into a blocking call. The callback shares ownership of the promise, so a
    // reply that comes after the timeout still has a live promise to write to.
    Reply call(std::string_view name, Json args) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        dispatcher.dispatch(name, std::move(args), {"main"}, [promise](Reply r) { promise->set_value(std::move(r)); });
        if (future.wait_for(kNoHang) != std::future_status::ready) return Reply::fail("<no reply>");
        return future.get();
    }
};

struct CallCase {
    const char* command;
    Json args;
    bool ok;
    // Compared only when ok is true; rows that expect a failure check error instead.
    Json value;
    std::string error;  // exact, or prefix when it ends in "…"
};

TEST(Dispatcher, TableOfCallsAndReplies) {
    Fixture f;
    // Names are matched exactly, so other case or a trailing space is not found, and the error
    // repeats the name as given. Surplus keys are ignored, and null arguments behave like an
    // object without the key.
    const std::vector<CallCase> cases = {
        {"close_window", {{"keepAlive", true}}, true, true, ""},
        {"close_window", Json::object(), false, nullptr, "command close_window missing required key keepAlive"},
        {"close_window", {{"keepAlive", "yes"}}, false, nullptr,
         "invalid args `keepAlive` for command `close_window`: invalid type: a string, expected a boolean"},
        {"close_window", {{"keepAlive", false}, {"extra", 1}}, true, false, ""},
        {"setup_finish", {{"enabled", true}, {"dual", false}, {"id", 7}}, true, {{"enabled", true}, {"dual", false}},
         ""},
        {"setup_finish", {{"enabled", true}}, false, nullptr, "command setup_finish missing required key dual"},
        {"hid_read", {{"id", 3}, {"report", 9}}, true, 12, ""},
        {"hid_Read", {{"id", 3}, {"report", 9}}, false, nullptr, "Command hid_Read not found"},
        {"HID_READ", Json::object(), false, nullptr, "Command HID_READ not found"},
        {"hid_read ", Json::object(), false, nullptr, "Command hid_read  not found"},
        {"", Json::object(), false, nullptr, "Command  not found"},
        {"refuses", Json::object(), false, nullptr, "接收器接口繁忙，当前请求未执行，请稍后重试"},
        {"task_refuses", Json::object(), false, nullptr, "disk gone"},
        {"answers_fail", Json::object(), false, nullptr, "no receiver"},
        {"close_window", nullptr, false, nullptr, "command close_window missing required key keepAlive"},
    };
    for (const CallCase& c : cases) {
        Reply r = f.call(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args.dump();
        if (c.ok) {
            EXPECT_EQ(r.value, c.value) << c.command;
        } else {
            EXPECT_EQ(r.error, c.error) << c.command << " " << c.args.dump();
        }
    }
}

TEST(Dispatcher, SyncRepliesOnTheCallingThreadBeforeReturning) {
    Fixture f;
    bool replied = false;
    std::thread::id where;
    // Capturing locals by reference is sound only because the reply comes before dispatch returns.
    f.dispatcher.dispatch("close_window", {{"keepAlive", true}}, {}, [&](Reply r) {
        replied = r.ok;
        where = std::this_thread::get_id();
    });
    EXPECT_TRUE(replied);
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Dispatcher, TaskRepliesLaterFromAnotherThread) {
    Fixture f;
    // Holds the body until the test has looked at the future, so the check for no reply yet does
    // not depend on speed.
    std::latch body_may_end(1);
    f.table.add("gated", CommandKind::Task, [&](const Json&, const common::CallContext&) {
        body_may_end.wait();
        return Reply::null();
    });
    std::promise<std::thread::id> where;
    auto future = where.get_future();
    f.dispatcher.dispatch("gated", Json::object(), {}, [&](Reply) { where.set_value(std::this_thread::get_id()); });
    // dispatch returned while the body is still held: the reply cannot have come yet.
    EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    body_may_end.count_down();
    ASSERT_EQ(future.wait_for(kNoHang), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Dispatcher, SlowTasksNeverDelaySyncCommandsOrOtherTasks) {
    Fixture f;  // two scheduler threads
    // With two scheduler threads, four waiting bodies would occupy both if they ran there, and the
    // quick task below would get no reply.
    constexpr int kStuck = 4;  // more blocked bodies than scheduler threads
    std::latch release(1);
    std::atomic<int> stuck_running{0};
    f.table.add("slow", CommandKind::Task, [&](const Json&, const common::CallContext&) {
        ++stuck_running;
        release.wait();
        return Reply::of("slow done");
    });
    std::vector<std::future<Reply>> slow;
    for (int i = 0; i < kStuck; ++i) {
        auto p = std::make_shared<std::promise<Reply>>();
        slow.push_back(p->get_future());
        f.dispatcher.dispatch("slow", Json::object(), {}, [p](Reply r) { p->set_value(std::move(r)); });
    }
    // While every slow body still waits, a sync command and a quick task both answer.
    Reply sync = f.call("close_window", {{"keepAlive", true}});
    // A failed EXPECT carries on to the count_down below; leaving the test here would keep the
    // slow bodies waiting on the latch.
    EXPECT_TRUE(sync.ok);
    Reply quick = f.call("hid_read", {{"id", 1}, {"report", 1}});
    EXPECT_TRUE(quick.ok) << quick.error;
    for (auto& s : slow) EXPECT_NE(s.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    release.count_down();
    for (auto& s : slow) {
        ASSERT_EQ(s.wait_for(kNoHang), std::future_status::ready);
        EXPECT_EQ(s.get().value, "slow done");
    }
}

// The blocking pool starts threads as bodies need them: a save that waits for its lock holds
// one thread, and a receiver write posted meanwhile gets another instead of queueing behind it.
// Threads that stay idle end; the next body starts one again.
TEST(Dispatcher, ABlockedSaveNeverHoldsUpAWriteAndIdleThreadsEnd) {
    common::CommandTable table;
    // The third value is a short idle time, 20 ms, so the test can watch threads end.
    app::AsyncRuntime runtime{2, 8, std::chrono::milliseconds(20)};
    app::Dispatcher dispatcher{table, runtime};
    std::mutex store_lock;
    std::atomic<int> saves_waiting{0};
    table.add("user_data_save", CommandKind::Task, [&](const Json&, const common::CallContext&) {
        ++saves_waiting;
        std::lock_guard held(store_lock);
        return Reply::of("saved");
    });
    table.add("hid_write", CommandKind::Task,
              [](const Json&, const common::CallContext&) { return Reply::of("written"); });
    const auto dispatch = [&](std::string_view name) {
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        dispatcher.dispatch(name, Json::object(), {"main"}, [p](Reply r) { p->set_value(std::move(r)); });
        return f;
    };
    // No thread exists until a body needs one.
    EXPECT_EQ(runtime.blocking_threads(), 0u);

    // Taken before the saves are dispatched, so both are sure to block on it.
    std::unique_lock hold(store_lock);
    auto save = dispatch("user_data_save");
    auto second_save = dispatch("user_data_save");
    // Waits until both saves are inside their bodies and each occupies a thread; only then do the
    // writes prove that they got another one.
    ASSERT_TRUE(test_support::eventually([&] { return saves_waiting == 2; }));
    for (int i = 0; i < 3; ++i) {
        auto write = dispatch("hid_write");
        ASSERT_EQ(write.wait_for(kNoHang), std::future_status::ready);
        EXPECT_EQ(write.get().value, "written");
    }
    EXPECT_NE(save.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Two threads are held by the saves, and at least one more ran the writes.
    EXPECT_GE(runtime.blocking_threads(), 3u);
    hold.unlock();
    ASSERT_EQ(save.wait_for(kNoHang), std::future_status::ready);
    ASSERT_EQ(second_save.wait_for(kNoHang), std::future_status::ready);
    EXPECT_EQ(save.get().value, "saved");

    EXPECT_TRUE(test_support::eventually([&] { return runtime.blocking_threads() == 0; }));
    // The count has dropped to zero, so this write needs a newly started thread.
    auto again = dispatch("hid_write");
    ASSERT_EQ(again.wait_for(kNoHang), std::future_status::ready);
    EXPECT_EQ(again.get().value, "written");
}

// Bodies beyond the cap wait for a free thread rather than being lost.
TEST(BlockingPool, WorkPastTheCapWaitsForAFreeThread) {
    // With a cap of 2, the first two of the five bodies block on the latch and the other three
    // stay queued.
    app::BlockingPool pool(2, std::chrono::milliseconds(20));
    std::latch release(1);
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            release.wait();
            ++done;
        });
    }
    // Read while the latch is closed: five posts have started two threads and no more.
    EXPECT_EQ(pool.threads(), 2u);
    release.count_down();
    // All five bodies finish, so the three queued ones were kept and run by threads that became
    // free.
    EXPECT_TRUE(test_support::eventually([&] { return done == 5; }));
    EXPECT_TRUE(test_support::eventually([&] { return pool.threads() == 0; }));
}

}  // namespace
