// Cost of the log call on the calling thread (beside an async logger), writer throughput and
// redaction throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/redact.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

fs::path bench_dir() {
    std::string tmpl = (fs::temp_directory_path() / "tovren-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

const Json& sample_data() {
    static const Json data = {{"report", 25},
                              {"error", "HID write timed out on /home/alice/dev (os error 110)"},
                              {"outcome", "verified"},
                              {"generation", 42},
                              {"ignored", "not allowed"}};
    return data;
}

std::string mixed_text() {
    std::string t;
    const char* parts[] = {
        "receiver connected on https://user:pw@updates.example.com/a/b?x=1 ",
        "配置已保存，当前模式 xinput ",
        "open C:\\Users\\Alice\\AppData\\Local\\x failed ",
        "device \\\\?\\hid#vid_054c&pid_0ce6#7&abc#{4d1e} busy ",
        "plain diagnostic text with numbers 12345 and words ",
    };
    while (t.size() < 30000) {
        for (const char* p : parts) t += p;
    }
    return t;
}

struct Figures {
    double median_ns = 0;
    double p99_ns = 0;
};

Figures figures(std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

std::string long_error() {
    std::string t = "HID write timed out on /home/alice/dev (os error 110) after";
    while (t.size() < 1000) t += " retrying the feature report exchange";
    return t;
}

// The log call on the calling thread against an async logger writing a comparable JSON line,
// in the same process and in alternating batches (so both see the same machine load). Each
// batch starts after a pause long enough for the writer to fall asleep: its first call, which
// wakes the writer, is reported on its own (`*_wake_*`); the next 100 calls of the burst make
// the median and p99. Each batch is followed, untimed, by a wait until the writer has drained
// it, so no entry is dropped or blocked, while each writer writes its file during the burst.
void BM_LogCallVsSpdlogAsync(benchmark::State& state) {
    const bool long_text = state.range(0) != 0;
    const fs::path dir = bench_dir();
    auto diag = diagnostics::Diagnostics::start(dir / "logs");
    Json data = sample_data();
    if (long_text) data["error"] = long_error();
    const std::string error = data["error"].get<std::string>();

    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog.jsonl").string(), true);
    auto async = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    async->set_pattern("%v");
    const std::string session = diag->session();

    const auto log_ours = [&] { diag->log(diagnostics::Level::Info, "hid.write.failed", data); };
    const auto log_anchor = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        async->info(R"({{"time_ms":{},"session":"{}","level":"info","event":"{}","data":{{"error":"{}","generation":{},"outcome":"{}","report":{}}}}})",
                    ms, session, "hid.write.failed", error, 42, "verified", 25);
    };
    const auto timed = [](const auto& call) {
        const auto t0 = SteadyClock::now();
        call();
        const auto t1 = SteadyClock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count();
    };

    constexpr int kBatch = 100;
    constexpr int kBatches = 300;
    constexpr auto kPause = std::chrono::milliseconds(5);
    std::vector<double> ours, anchor, ours_wake, anchor_wake;
    for (auto _ : state) {
        for (int b = 0; b < kBatches; ++b) {
            std::this_thread::sleep_for(kPause);
            ours_wake.push_back(timed(log_ours));
            for (int i = 0; i < kBatch; ++i) ours.push_back(timed(log_ours));
            diag->flush(std::chrono::seconds(10));

            std::this_thread::sleep_for(kPause);
            anchor_wake.push_back(timed(log_anchor));
            for (int i = 0; i < kBatch; ++i) anchor.push_back(timed(log_anchor));
            async->flush();
            while (pool->queue_size() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const Figures o = figures(ours);
    const Figures a = figures(anchor);
    state.counters["log_median_ns"] = o.median_ns;
    state.counters["log_p99_ns"] = o.p99_ns;
    state.counters["log_wake_median_ns"] = figures(ours_wake).median_ns;
    state.counters["spdlog_median_ns"] = a.median_ns;
    state.counters["spdlog_p99_ns"] = a.p99_ns;
    state.counters["spdlog_wake_median_ns"] = figures(anchor_wake).median_ns;
    state.counters["dropped"] = static_cast<double>(diag->dropped());
    diag->stop();
    diag->wait_writer_ended(std::chrono::seconds(10));
    async.reset();
    pool.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_LogCallVsSpdlogAsync)->ArgName("long_text")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Entries written per second: batches of 100 logged, then a flush waits for the disk.
void BM_WriterThroughput(benchmark::State& state) {
    const fs::path dir = bench_dir();
    auto diag = diagnostics::Diagnostics::start(dir / "logs");
    std::int64_t written = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) diag->log(diagnostics::Level::Info, "game_presets.scan", sample_data());
        diag->flush(std::chrono::seconds(10));
        written += 100;
    }
    state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(diag->dropped());
    diag->stop();
    diag->wait_writer_ended(std::chrono::seconds(10));
    fs::remove_all(dir);
}
BENCHMARK(BM_WriterThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RedactMixedText(benchmark::State& state) {
    const std::string text = mixed_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(diagnostics::redact_text(text, 40000));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixedText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
