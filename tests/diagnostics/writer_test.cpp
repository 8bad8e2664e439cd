#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/paths.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/redact.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using diagnostics::Diagnostics;
using diagnostics::log_file_path;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Holds the writer inside its first file operation until released.
class GatedStore : public diagnostics::PosixLogStore {
public:
    diagnostics::FsError create_directories(const fs::path& dir) override {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return PosixLogStore::create_directories(dir);
    }
    bool wait_entered() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class WriterTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (gate) gate->release();
        if (diag) {
            diag->stop();
            EXPECT_TRUE(diag->wait_writer_ended(10s));
        }
    }
    fs::path logs() const { return tmp / "logs"; }

    test_support::TempDir tmp;
    std::shared_ptr<GatedStore> gate;
    std::shared_ptr<Diagnostics> diag;
};

TEST_F(WriterTest, LogFoldersAreThisUsersAlone) {
    // The local data folder as an earlier version created it, under a data home not the program's.
    const fs::path home = tmp / "data";
    const fs::path app = home / common::kAppIdentifier;
    fs::create_directories(app);
    ::chmod(home.c_str(), 0755);
    ::chmod(app.c_str(), 0755);
    diag = Diagnostics::start(app / "logs");
    diag->log("info", "a.b", Json::object());
    ASSERT_TRUE(diag->flush(common::Millis(5000)));
    struct stat st {};
    auto mode = [&](const fs::path& p) { return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFu; };
    EXPECT_EQ(mode(app / "logs"), 0700u);
    EXPECT_EQ(mode(app), 0700u);
    EXPECT_EQ(mode(home), 0755u);
    EXPECT_EQ(mode(log_file_path(app / "logs", 0)), 0600u);
}

TEST_F(WriterTest, WritesCompactLinesAndKeepsRecentAndLastError) {
    diag = Diagnostics::start(logs());
    diag->log("Error", "a.b", Json::object());
    diag->log("debug", "a.c", Json::object());
    diag->log(diagnostics::Level::Error, "hid.write.failed", {{"report", 5}, {"error", "busy"}});
    ASSERT_TRUE(diag->flush(10s));

    const std::string text = read_file(log_file_path(logs(), 0));
    ASSERT_EQ(count_lines(text), 3u);
    const auto recent = diag->recent();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].level, "info");
    EXPECT_EQ(recent[1].level, "info");
    for (std::size_t i = 0; i < recent.size(); ++i) {
        EXPECT_EQ(recent[i].session, diag->session());
    }
    std::istringstream lines(text);
    std::string line;
    for (const auto& e : recent) {
        std::getline(lines, line);
        EXPECT_EQ(line, diagnostics::write_entry_line(e));
    }
    const auto status = diag->status();
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(status.last_error->event, "hid.write.failed");
    EXPECT_FALSE(status.write_error);
    EXPECT_EQ(status.dropped, 0u);
    EXPECT_EQ(status.directory, logs());
}

TEST_F(WriterTest, RecentKeepsTheLastTwoHundred) {
    diag = Diagnostics::start(logs());
    for (int i = 0; i < 201; ++i) {
        diag->log(diagnostics::Level::Info, "n", {{"slot", i}});
        if (i % 100 == 99) {
            ASSERT_TRUE(diag->flush(10s));
        }
    }
    const auto recent = diag->recent();
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front().data["slot"], 1);
    EXPECT_EQ(recent.back().data["slot"], 200);
}

TEST_F(WriterTest, RotatesExactlyPastTheLimitAndKeepsThreeFiles) {
    diag = Diagnostics::start(logs());
    diag->log(diagnostics::Level::Info, "x", Json::object());
    ASSERT_TRUE(diag->flush(10s));
    const std::uint64_t line_len = fs::file_size(log_file_path(logs(), 0));

    // At the limit exactly: no rotation.
    write_file(log_file_path(logs(), 0), std::string(diagnostics::kFileLimitBytes - line_len - 1, 'f') + "\n");
    write_file(log_file_path(logs(), 1), "gen1\n");
    write_file(log_file_path(logs(), 2), "gen2\n");
    diag->log(diagnostics::Level::Info, "x", Json::object());
    ASSERT_TRUE(diag->flush(10s));
    EXPECT_EQ(fs::file_size(log_file_path(logs(), 0)), diagnostics::kFileLimitBytes);
    EXPECT_EQ(read_file(log_file_path(logs(), 1)), "gen1\n");

    // One more line passes it: live -> .1, .1 -> .2, old .2 gone.
    diag->log(diagnostics::Level::Info, "x", Json::object());
    ASSERT_TRUE(diag->flush(10s));
    EXPECT_EQ(fs::file_size(log_file_path(logs(), 0)), line_len);
    EXPECT_EQ(fs::file_size(log_file_path(logs(), 1)), diagnostics::kFileLimitBytes);
    EXPECT_EQ(read_file(log_file_path(logs(), 2)), "gen1\n");
    EXPECT_FALSE(fs::exists(logs() / "console.3.jsonl"));
    EXPECT_FALSE(diag->status().write_error);
}

TEST_F(WriterTest, FileInPlaceOfTheFolderFallsBackToMemory) {
    write_file(tmp / "notadir", "x");
    diag = Diagnostics::start(tmp / "notadir" / "logs");
    diag->log(diagnostics::Level::Info, "app.start", {{"version", "0.4.38"}});
    ASSERT_TRUE(diag->flush(10s));
    const auto status = diag->status();
    ASSERT_TRUE(status.write_error);
    EXPECT_FALSE(status.write_error->empty());

    const auto h = diag->history();
    ASSERT_TRUE(h.ok) << h.text;
    std::istringstream lines(h.text);
    std::string marker, entry;
    std::getline(lines, marker);
    std::getline(lines, entry);
    const Json m = Json::parse(marker);
    EXPECT_EQ(marker.rfind("{\"error\":", 0), 0u);
    EXPECT_EQ(m["event"], "diagnostics.memory_fallback");
    EXPECT_EQ(m["error"], *status.write_error);
    EXPECT_EQ(entry, diagnostics::normalize_entry(diag->recent().at(0)));
}

TEST_F(WriterTest, LinkInPlaceOfTheLogIsRefusedAndRecoveredFrom) {
    fs::create_directories(logs());
    write_file(tmp / "elsewhere", "");
    fs::create_symlink(tmp / "elsewhere", log_file_path(logs(), 0));
    diag = Diagnostics::start(logs());
    diag->log(diagnostics::Level::Warn, "probe.no_receiver", {{"connected", false}});
    ASSERT_TRUE(diag->flush(10s));
    EXPECT_EQ(read_file(tmp / "elsewhere"), "");
    ASSERT_TRUE(diag->status().write_error);
    const auto h = diag->history();
    ASSERT_TRUE(h.ok);
    EXPECT_NE(h.text.find("diagnostics.memory_fallback"), std::string::npos);
    EXPECT_NE(h.text.find("probe.no_receiver"), std::string::npos);

    // Once the link is gone the next write succeeds and clears the error.
    fs::remove(log_file_path(logs(), 0));
    diag->log(diagnostics::Level::Info, "after", Json::object());
    ASSERT_TRUE(diag->flush(10s));
    EXPECT_FALSE(diag->status().write_error);
    EXPECT_EQ(count_lines(read_file(log_file_path(logs(), 0))), 1u);
}

TEST_F(WriterTest, HeldWriterCountsDropsAndFlushTimesOut) {
    gate = std::make_shared<GatedStore>();
    diag = Diagnostics::start(logs(), gate);
    diag->log(diagnostics::Level::Info, "first", Json::object());
    ASSERT_TRUE(gate->wait_entered());
    for (std::size_t i = 0; i < diagnostics::kQueueCapacity; ++i) diag->log(diagnostics::Level::Info, "q", {});
    EXPECT_EQ(diag->dropped(), 0u);
    diag->log(diagnostics::Level::Info, "over", Json::object());
    EXPECT_EQ(diag->dropped(), 1u);
    EXPECT_EQ(diag->recent().size(), 130u);
    EXPECT_EQ(diag->recent().back().event, "over");

    EXPECT_FALSE(diag->flush(30ms));
    const auto h = diag->history(30ms);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.text, diagnostics::kHistoryTimedOut);

    gate->release();
    ASSERT_TRUE(diag->flush(10s));
    EXPECT_EQ(count_lines(read_file(log_file_path(logs(), 0))), 129u);
}

// Redaction may happen after the call returns; nothing that reads the log may see it undone:
// not the recent entries or last_error while the writer is held, nor the entries dropped
// from a full queue, nor the file once the writer goes on.
TEST_F(WriterTest, ReadersSeeCleanedEntriesBeforeTheWriterHasRun) {
    gate = std::make_shared<GatedStore>();
    diag = Diagnostics::start(logs(), gate);
    diag->log(diagnostics::Level::Info, "first", Json::object());
    ASSERT_TRUE(gate->wait_entered());
    const Json data = {{"error", "open /home/alice/x failed: password=hunter2"},
                       {"device_id", "\\\\?\\hid#vid_1"},
                       {"steamPermissionDenied", "token: abc"},
                       {"report", 25},
                       {"payload", "https://u:p@h.example/a?q=1"},
                       {"unknown", "x"}};
    const Json cleaned = diagnostics::sanitize_event_data(data);
    ASSERT_EQ(cleaned["error"], "open /home/[user]/x failed: [redacted]");
    diag->log(diagnostics::Level::Error, "hid write failed! token: abc", data);
    for (std::size_t i = 0; i < diagnostics::kQueueCapacity; ++i) {
        diag->log(diagnostics::Level::Warn, "over.flow /home/bob", data);
    }
    ASSERT_EQ(diag->dropped(), 1u);

    const auto recent = diag->recent();
    ASSERT_EQ(recent.size(), 130u);
    EXPECT_EQ(recent[1].event, diagnostics::sanitize_event_name("hid write failed! token: abc"));
    EXPECT_EQ(recent[1].data, cleaned);
    EXPECT_EQ(recent[1].session, diag->session());
    EXPECT_EQ(recent.back().event, "over.flowhomeuser");  // the dropped one
    EXPECT_EQ(recent.back().data, cleaned);
    const auto status = diag->status();
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(diagnostics::write_entry_line(*status.last_error), diagnostics::write_entry_line(recent[1]));

    gate->release();
    ASSERT_TRUE(diag->flush(10s));
    std::istringstream lines(read_file(log_file_path(logs(), 0)));
    std::string line;
    for (std::size_t i = 0; i < 129; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, diagnostics::write_entry_line(recent[i]));
    }
    EXPECT_FALSE(std::getline(lines, line));
}

// A text past the redactor's input size is kept short by the call and still logs as oversize.
TEST(EventDataSelection, OversizeTextsAreCutButRedactTheSame) {
    const std::string big(diagnostics::kRedactMaxInputBytes + 5000, 'a');
    const std::string edge(diagnostics::kRedactMaxInputBytes, 'b');
    const Json data = {{"error", big}, {"reason", edge}};
    const auto selection = diagnostics::SelectedData::of(data);
    EXPECT_EQ(selection.text_bytes(), diagnostics::kRedactMaxInputBytes + 1 + edge.size());
    const Json selected = selection.redacted();
    EXPECT_EQ(selected, diagnostics::sanitize_event_data(data));
    EXPECT_EQ(selected["error"], "[oversize]");
    EXPECT_EQ(selected["reason"].get_ref<const std::string&>().size(), diagnostics::kDataTextLimit);
}

TEST_F(WriterTest, StoppedServiceIsHarmless) {
    diag = diagnostics::start_diagnostics(logs());
    EXPECT_EQ(diagnostics::installed(), diag);
    diagnostics::log_event(diagnostics::Level::Info, "via.global", {{"slot", 1}});
    ASSERT_TRUE(diag->flush(10s));
    ASSERT_EQ(diag->recent().size(), 1u);

    // Replacing the installed instance lets go of the old one without dead-locking.
    diagnostics::install(Diagnostics::start(tmp / "other"));
    diagnostics::install(diag);
    diag->stop();
    EXPECT_EQ(diagnostics::installed(), nullptr);
    diagnostics::log_event(diagnostics::Level::Info, "after.stop", Json::object());  // reaches nobody
    EXPECT_EQ(diag->recent().size(), 1u);
    diag->log(diagnostics::Level::Info, "direct", Json::object());
    EXPECT_EQ(diag->dropped(), 1u);
    EXPECT_FALSE(diag->flush(1s));
    const auto h = diag->history(1s);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.text, diagnostics::kWriterGone);
    EXPECT_TRUE(diag->wait_writer_ended(10s));
    EXPECT_EQ(count_lines(read_file(log_file_path(logs(), 0))), 1u);
}

TEST_F(WriterTest, HistorySkipsBadLinesAndNormalises) {
    fs::create_directories(logs());
    const std::string good2 =
        "{\"time_ms\":5,\"session\":\"abc\",\"level\":\"Loud\",\"event\":\"a b!\",\"data\":{\"secret\":1,\"report\":2}}";
    const std::string too_long = "{\"time_ms\":6,\"session\":\"1-2\",\"level\":\"info\",\"event\":\"long\",\"data\":{\"x\":\"" +
                                 std::string(131072, 'x') + "\"}}";
    write_file(log_file_path(logs(), 2), good2 + "\n\nnot json\n" + too_long + "\n");
    write_file(log_file_path(logs(), 1),
               "  {\"time_ms\":7,\"session\":\"9-9\",\"level\":\"warn\",\"event\":\"g1\",\"data\":{\"name\":\"/home/eve\"}}\n");
    // The last piece without LF is a line too.
    write_file(log_file_path(logs(), 0), "{\"time_ms\":8,\"session\":\"9-9\",\"level\":\"error\",\"event\":\"g0\",\"data\":{}}");

    diag = Diagnostics::start(logs());
    const auto h = diag->history();
    ASSERT_TRUE(h.ok) << h.text;
    EXPECT_EQ(h.text,
              "{\"time_ms\":5,\"session\":\"history\",\"level\":\"info\",\"event\":\"ab\",\"data\":{\"report\":2}}\n"
              "{\"time_ms\":7,\"session\":\"9-9\",\"level\":\"warn\",\"event\":\"g1\",\"data\":{\"name\":\"/home/[user]\"}}\n"
              "{\"time_ms\":8,\"session\":\"9-9\",\"level\":\"error\",\"event\":\"g0\",\"data\":{}}\n");
}

TEST_F(WriterTest, HistoryPastItsLimitAnswersTheMarkerAndMemory) {
    fs::create_directories(logs());
    // Each line grows when normalised ("u@" becomes "[redacted]@"), so two files under the
    // per-file cap add up to more than the whole-text limit.
    std::string reason;
    while (reason.size() < 600) reason += "http://u@h ";
    const std::string line = "{\"time_ms\":1,\"session\":\"1-1\",\"level\":\"info\",\"event\":\"big\",\"data\":{\"reason\":\"" +
                             reason + "\"}}\n";
    std::string content;
    while (content.size() + line.size() <= diagnostics::kHistoryFileCap) content += line;
    write_file(log_file_path(logs(), 2), content);
    write_file(log_file_path(logs(), 1), content);
    ASSERT_GT(2 * (content.size() / line.size()) * 1100, diagnostics::kHistoryMaxBytes);

    diag = Diagnostics::start(logs());
    diag->log(diagnostics::Level::Info, "in.memory", Json::object());
    ASSERT_TRUE(diag->flush(10s));
    // A generous budget: an unoptimised build needs a few seconds for 4 MiB of lines.
    const auto h = diag->history(60s);
    ASSERT_TRUE(h.ok) << h.text;
    EXPECT_EQ(h.text,
              "{\"error\":\"诊断历史超过导出上限\",\"event\":\"diagnostics.memory_fallback\"}\n" +
                  diagnostics::normalize_entry(diag->recent().at(0)) + "\n");

    // A file over the per-file cap fails the read, also answered from memory.
    write_file(log_file_path(logs(), 1), content + std::string(diagnostics::kHistoryFileCap, 'z'));
    const auto h2 = diag->history(60s);
    ASSERT_TRUE(h2.ok);
    EXPECT_EQ(h2.text.rfind("{\"error\":\"Update file too large\",\"event\":\"diagnostics.memory_fallback\"}\n", 0), 0u);
}

}  // namespace
