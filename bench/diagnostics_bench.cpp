// Cost of the log call on the calling thread, writer throughput and redaction throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Per-call latency of log(): the writer drains in between so the queue never fills.
void BM_LogEventCallingThread(benchmark::State& state) {
    const fs::path dir = bench_dir();
    auto diag = diagnostics::Diagnostics::start(dir / "logs");
    std::vector<double> ns;
    ns.reserve(200000);
    int batch = 0;
    for (auto _ : state) {
        const auto t0 = SteadyClock::now();
        diag->log(diagnostics::Level::Info, "hid.write.failed", sample_data());
        const auto t1 = SteadyClock::now();
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        if (++batch == 100) {
            state.PauseTiming();
            diag->flush(std::chrono::seconds(10));
            batch = 0;
            state.ResumeTiming();
        }
    }
    std::sort(ns.begin(), ns.end());
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
    state.counters["dropped"] = static_cast<double>(diag->dropped());
    diag->stop();
    diag->wait_writer_ended(std::chrono::seconds(10));
    fs::remove_all(dir);
}
BENCHMARK(BM_LogEventCallingThread)->Iterations(100000)->UseRealTime();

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
