// The member order of every declared record, read from the reply text as it leaves the dispatcher
// and from the event text as the page host receives it (the pages print some of them as they come).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "app/dispatcher.h"
#include "user_data/user_data.h"
#include "app/web_sync.h"
#include "diagnostics_commands/commands.h"
#include "game_presets/commands.h"
#include "game_presets/games.h"
#include "game_presets/process_list.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_file_dialog.h"
#include "support/sim_host.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using Ordered = nlohmann::ordered_json;

// Generous bound so a lost reply fails instead of hanging; never a timing assertion.
constexpr auto kNoHang = std::chrono::seconds(60);

class RecordingSink final : public common::EventSink {
public:
    void emit(std::string_view event, const Json& payload) override { keep(event, payload.dump()); }
    void emit_record(std::string_view event, const Ordered& payload) override { keep(event, payload.dump()); }
    std::optional<std::string> last(std::string_view event) const {
        std::lock_guard lock(mu_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (it->first == event) return it->second;
        }
        return std::nullopt;
    }

private:
    void keep(std::string_view event, std::string text) {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), std::move(text));
    }
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

class OneProcess final : public game_presets::ProcessTable {
public:
    common::Expected<game_presets::ProcessList> list_processes() override {
        game_presets::ProcessList list;
        list.entries.push_back({4242, 133000000000000000ull, "/usr/games/game"});
        list.enumerated.push_back(4242);
        return list;
    }
};

std::vector<std::string> keys_at(const std::string& text, const std::string& pointer) {
    const Ordered doc = Ordered::parse(text);
    const Ordered& node = doc.at(Ordered::json_pointer(pointer));
    std::vector<std::string> out;
    for (const auto& [key, value] : node.items()) out.push_back(key);
    return out;
}

struct Shell {
    test_support::TempDir tmp;
    test_support::FakeClock clock;
    RecordingSink events;
    common::CommandTable table;
    app::AsyncRuntime runtime{2, 8};
    app::Dispatcher dispatcher{table, runtime};
    std::unique_ptr<test_support::SimHost> sim;
    std::shared_ptr<diagnostics::Diagnostics> log;

    Shell() {
        tmp.use_for_xdg();
        sim = std::make_unique<test_support::SimHost>(table, events, true);
        log = diagnostics::Diagnostics::start(tmp / "logs");
        diagnostics::register_commands(table, log, sim->backend(), std::make_shared<test_support::FakeFileDialog>(),
                                       clock);
        web_sync::register_commands(table, std::make_shared<web_sync::Sync>());
        auto loaded = user_data::UserData::load(tmp.path());
        store = loaded.value();
        user_data::register_commands(table, store);
        game_presets::register_commands(
            table,
            std::make_shared<game_presets::Games>(store->directory() / game_presets::kConfigFileName,
                                                  game_presets::Config{}, std::nullopt),
            std::make_shared<test_support::FakeFileDialog>());
        game_presets::register_game_process_commands(table, std::make_shared<OneProcess>(),
                                                     std::make_shared<test_support::FakeFileDialog>());
    }

    // The reply text exactly as the window hands it to the page.
    std::string call(std::string_view name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<common::Reply>>();
        auto future = promise->get_future();
        dispatcher.dispatch(name, std::move(args), {"main"},
                            [promise](common::Reply r) { promise->set_value(std::move(r)); });
        if (future.wait_for(kNoHang) != std::future_status::ready) return "<no reply>";
        const common::Reply reply = future.get();
        return reply.ok ? reply.value_text() : "<failed: " + reply.error + ">";
    }

    std::shared_ptr<user_data::UserData> store;
};

struct OrderCase {
    const char* command;
    Json args;
    const char* pointer;  // the record inside the reply
    std::vector<std::string> keys;
};

const std::vector<std::string> kEntryOrder = {"time_ms", "session", "level", "event", "data"};
const std::vector<std::string> kIdentityOrder = {"id",           "vendorId",       "productId",
                                                 "productName",  "serialNumber",   "connectionKey",
                                                 "displaySwitchSupported"};

TEST(ReplyOrder, EveryDeclaredRecordKeepsItsMemberOrderOnTheWire) {
    Shell shell;
    shell.log->log(diagnostics::Level::Error, "page.failed", {{"slot", 1}, {"error", "bad"}});
    ASSERT_TRUE(test_support::eventually([&] { return shell.events.last("native-hid-status").has_value(); }));
    EXPECT_EQ(keys_at(*shell.events.last("native-hid-status"), ""), kIdentityOrder);

    const std::vector<OrderCase> cases = {
        {"diagnostics_recent", Json::object(), "/0", kEntryOrder},
        {"diagnostics_recent", Json::object(), "/0/data", {"error", "slot"}},  // a generic value: byte order
        {"diagnostics_status", Json::object(), "/lastError", kEntryOrder},
        {"diagnostics_status", Json::object(), "",
         {"directory", "dropped", "fileCount", "fileLimit", "lastError", "writeError"}},
        {"web_sync_status", Json::object(), "", {"revision", "checking", "message"}},
        {"user_data_save", {{"values", {{"tovren.b", "1"}, {"tovren.a", "2"}}}}, "", {"revision", "conflict"}},
        // A stale revision answers with the stored values, whose keys come in byte order.
        {"user_data_save", {{"values", {{"tovren.c", "3"}}}, {"expectedRevision", 0}}, "/conflict", {"tovren.a", "tovren.b"}},
        {"game_processes", Json::object(), "/0", {"pid", "started", "path"}},
        {"games_state", Json::object(), "", {"status", "config"}},
        {"games_state", Json::object(), "/config", {"schema", "revision", "banks", "enabled", "rules"}},
        {"hid_status", Json::object(), "", kIdentityOrder},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.pointer);
        const std::string text = shell.call(c.command, c.args);
        ASSERT_NE(text.front(), '<') << text;
        EXPECT_EQ(keys_at(text, c.pointer), c.keys) << text;
    }
}

}  // namespace
