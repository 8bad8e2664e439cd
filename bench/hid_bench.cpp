// Round trips through the whole backend path (request build under the lock, channel, I/O
// worker, reply) against direct calls on the same zero-latency simulated receiver.
#include <benchmark/benchmark.h>

#include "common/clock.h"
#include "hid/backend.h"
#include "support/sim_receiver.h"

namespace {

// Members initialise in order: the backend is built on `sim`, and `path` registers the receiver
// before the constructor body connects to it.
struct Rig {
    test_support::SimReceiver sim{common::system_clock()};
    hid::SharedBackend shared{sim, common::system_clock()};
    std::string path = sim.add_receiver();
    std::uint64_t id = 0;
    Rig() {
        auto l = shared.lock_backend();
        l.value()->connect_blocking();
        id = l.value()->identity()->id;
    }
};

// Built on first use and shared by the three benchmarks, which fetch it before their timed loops.
Rig& rig() {
    static Rig r;
    return r;
}

void BM_DirectGet(benchmark::State& state) {
    auto dev = rig().sim.open(rig().path);
    hid::Report buf{};
    for (auto _ : state) {
        // The first byte carries the report number into the call, which fills the same buffer, so
        // it is set again on each pass.
        buf[0] = 9;
        benchmark::DoNotOptimize(dev.value()->get_feature_report(buf));
    }
}
BENCHMARK(BM_DirectGet);

void BM_BackendRead(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) {
        // The lambda ends the lock's life once the request is built, so the round trip below runs
        // without it.
        auto req = [&] {
            auto l = r.shared.lock_backend();
            return l.value()->make_read_request(r.id, 9);
        }();
        auto reply = hid::transact_read(req.value());
        if (!reply) state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
    }
}
// Wall time, because the I/O worker's share is spent on another thread and the caller's CPU time
// would miss it.
BENCHMARK(BM_BackendRead)->UseRealTime();

void BM_BackendWrite(benchmark::State& state) {
    auto& r = rig();
    std::vector<std::uint8_t> payload(63, 1);
    for (auto _ : state) {
        auto req = [&] {
            auto l = r.shared.lock_backend();
            return l.value()->make_write_request(r.id, 2, payload, std::nullopt);
        }();
        auto done = hid::transact_write(req.value());
        if (!done) state.SkipWithError(done.error().c_str());
    }
}
BENCHMARK(BM_BackendWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
