// Download and digest throughput of the update client, each beside a reference on the same
// machine in the same run: the download from the loopback HTTPS server against the curl program
// fetching the same file, and SHA-256 against `openssl speed sha256`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/hex.h"
#include "signed_updates/https_client.h"
#include "support/signed_updates/https_test_server.h"

namespace su = signed_updates;

namespace {

constexpr std::size_t kFileBytes = 32u << 20;

// Everything both download benchmarks share: one server, one body and the authority certificate,
// held in memory for the update client and in a file for curl.
struct Loopback {
    test_support::TestAuthority authority = test_support::TestAuthority::make();
    test_support::HttpsTestServer server{authority};
    std::string ca_file;

    Loopback() {
        // Comes before any request, and the curl processes started later inherit the cleaned
        // environment too.
        test_support::clear_proxy_environment();
        std::string body(kFileBytes, '\0');
        // Keeps the low byte of the product shifted right by 24, so neighbouring bytes differ: i =
        // 1 gives 0x9E and i = 2 gives 0x3C.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
        server.route("/objects/package.bin", test_support::Route::ok(std::move(body)));
        char name[] = "/tmp/tovren-bench-ca-XXXXXX";
        // mkstemp creates the file and writes its final name into `name`; the descriptor is not
        // needed, as the file is reopened by name.
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        ca_file = name;
        // The temporary stream closes at the end of this statement, so the certificate is on file
        // before curl reads it.
        std::ofstream(ca_file) << authority.ca_pem;
    }
    ~Loopback() { std::remove(ca_file.c_str()); }
    std::string url() const { return server.base_url() + "objects/package.bin"; }
};

Loopback& loopback() {
    static Loopback l;
    return l;
}

void BM_HttpsGetLoopback(benchmark::State& state) {
    auto& l = loopback();
    const su::TlsTrust trust{l.authority.ca_pem};
    for (auto _ : state) {
        auto out = su::https_get(l.url(), kFileBytes, 360, su::ProxyMode::direct(), {}, trust);
        // The length is checked as well as the outcome, so a short body ends the run instead of
        // passing for a fast download.
        if (out.kind != su::GetOutcome::Kind::Done || out.body.size() != kFileBytes) {
            state.SkipWithError(out.text.c_str());
            return;
        }
        benchmark::DoNotOptimize(out.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_HttpsGetLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The curl program on the same file, including its start-up.
void BM_CurlProgramLoopback(benchmark::State& state) {
    auto& l = loopback();
    // With -f an HTTP error status becomes a non-zero exit code, which the loop checks; without it
    // an error page would be timed as a download.
    const std::string command = "curl -sf --noproxy '*' --cacert " + l.ca_file + " -o /dev/null " + l.url();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// Wall time, since the work happens in a child process whose CPU time is not counted here.
BENCHMARK(BM_CurlProgramLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(common::sha256_hex(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Arg(16384)->Arg(1 << 20)->Arg(kFileBytes);

// `openssl speed` on blocks of the same sizes; its figure is reported as a counter.
void BM_OpensslSpeedSha256(benchmark::State& state) {
    const std::string command =
        "openssl speed -mr -seconds 1 -bytes " + std::to_string(state.range(0)) + " sha256 2>/dev/null";
    double bytes_per_second = 0;
    for (auto _ : state) {
        // pclose runs on every way out of the iteration and waits for the program to end.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) {
            state.SkipWithError("openssl did not start");
            return;
        }
        char line[512];
        // "+F:<n>:sha256:<bytes per second>"
        while (std::fgets(line, sizeof line, pipe.get())) {
            const std::string text(line);
            if (text.rfind("+F:", 0) != 0) continue;
            // The figure follows the last colon: "+F:9:sha256:500000000.00" gives 500000000.
            bytes_per_second = std::strtod(text.substr(text.rfind(':') + 1).c_str(), nullptr);
        }
    }
    // Also catches a missing openssl program: popen still succeeds in starting the shell, but no
    // "+F:" line arrives and the figure stays 0.
    if (bytes_per_second <= 0) {
        state.SkipWithError("no figure from openssl speed");
        return;
    }
    // A plain counter, not a rate, because the figure is already per second.
    state.counters["openssl_bytes_per_second"] = benchmark::Counter(bytes_per_second);
}
// One iteration is enough, as openssl does its own one-second timing inside it.
BENCHMARK(BM_OpensslSpeedSha256)->Arg(16384)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
