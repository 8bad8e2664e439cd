/*
 * Drives su::https_get against a TLS server on the local machine, directly or through a CONNECT
 * proxy, and checks the kind, text and body of what comes back. A test first registers a Route for
 * a path, then requests that path through the fixture, then reads the server's or proxy's log to
 * see what really went over the wire. EarlyFailure and Failure are told apart throughout, so a
 * changed kind matters as much as a changed text. Deadline tests wrap the request in an update
 * task, because the time limit comes from the task and not from an argument.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signed_updates/https_client.h"
#include "signed_updates/update_service.h"
#include "support/fake_clock.h"
#include "support/signed_updates/https_test_server.h"

namespace su = signed_updates;
using test_support::Route;
using Kind = su::GetOutcome::Kind;

namespace {

// googletest runs SetUp of a registered environment once before the first test, so proxy settings
// on the developer's machine are cleared before a request is made.
class ClearedProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { test_support::clear_proxy_environment(); }
};
// The variable exists so that its initialiser registers the environment during static
// initialisation, before the tests run. googletest takes ownership of the pointer; deleting it
// here would free it twice.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ClearedProxyEnvironment);

// Made on first use and then shared, so the server's certificate and the CA that the fixture
// trusts come from the same authority.
const test_support::TestAuthority& authority() {
    static const auto a = test_support::TestAuthority::make();
    return a;
}

// Records progress calls as (bytes received, announced total). The callback from fn() captures
// `this`, so the Calls object must stay in place and outlive the request.
struct Calls {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    su::DownloadProgress fn() {
        return [this](std::uint64_t r, std::optional<std::uint64_t> t) { seen.emplace_back(r, t); };
    }
};

// Runs `call` inside an update task of `budget_secs` on `clock`, after `spent` of it has passed.
template <class F>
auto in_task(std::uint64_t budget_secs, F call, const common::Clock& clock = common::system_clock(),
             test_support::FakeClock* advance = nullptr, common::Millis spent = {}) {
    su::Service service(su::ServiceState{}, {}, clock);
    std::optional<decltype(call())> out;
    (void)su::run_update_task(service, budget_secs, [&](su::ServiceState&) -> common::Expected<nlohmann::ordered_json> {
        // The clock moves inside the task, once its budget is already running. Moving it before
        // run_update_task would merely shift the start and use up no budget.
        if (advance) advance->advance(spent);
        // The task itself returns only JSON, so the result leaves through `out`. The dereference
        // below relies on run_update_task having invoked this lambda before it returns.
        out.emplace(call());
        return nlohmann::ordered_json();
    });
    return std::move(*out);
}

// googletest builds a new fixture for each test, so routes and request logs start afresh and the
// counts below concern one test only.
class HttpsGet : public ::testing::Test {
protected:
    test_support::HttpsTestServer server{authority()};
    su::TlsTrust trust{authority().ca_pem};

    su::GetOutcome get(const std::string& path, std::uint64_t cap = 1 << 20,
                       const su::ProxyMode& mode = su::ProxyMode::direct(), const su::DownloadProgress& progress = {}) {
        // base_url() already ends in a slash, so the leading slash of `path` is dropped: "/exact"
        // is appended as "exact".
        return su::https_get(server.base_url() + path.substr(1), cap, 25, mode, progress, trust);
    }
};

// The repeating alphabet makes lost, repeated or swapped pieces visible in a comparison, which a
// body of one repeated byte would hide. Index 26 is 'a' again.
std::string bytes_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST_F(HttpsGet, CapHoldsExactlyWithAndWithoutAnnouncedLength) {
    // More than two full pieces of 32768 bytes (65536), so the cap has to hold across a running
    // total and not just within one read.
    constexpr std::uint64_t kCap = 70000;
    enum class Framing { Length, Close, Chunked };
    for (Framing framing : {Framing::Length, Framing::Close, Framing::Chunked}) {
        SCOPED_TRACE(static_cast<int>(framing));
        Route exact = Route::ok(bytes_of(kCap));
        Route over = Route::ok(bytes_of(kCap + 1));
        // Close leaves both flags false: neither a length nor chunk framing tells the client where
        // the body ends.
        exact.content_length = over.content_length = framing == Framing::Length;
        exact.chunked = over.chunked = framing == Framing::Chunked;
        server.route("/exact", exact);
        server.route("/over", over);

        Calls calls;
        const auto ok = get("/exact", kCap, su::ProxyMode::direct(), calls.fn());
        ASSERT_EQ(ok.kind, Kind::Done) << ok.text;
        EXPECT_EQ(ok.body, exact.body);
        // One head, whatever follows the body.
        EXPECT_EQ(std::count_if(calls.seen.begin(), calls.seen.end(), [](const auto& c) { return c.first == 0; }), 1);

        // One byte above the cap must fail even when no length was announced, and the bytes
        // already read must not be handed out.
        const auto big = get("/over", kCap);
        EXPECT_EQ(big.kind, Kind::Failure);
        EXPECT_EQ(big.text, su::kFileTooLarge);
        EXPECT_TRUE(big.body.empty());
    }
}

TEST_F(HttpsGet, StatusAnswersOnEachRoute) {
    test_support::ConnectProxy proxy;
    struct Case {
        int status;
        std::string text;
        Kind direct;
        Kind via_proxy;
    };
    // The last four statuses change kind with the route: through a proxy they count as early
    // failures, although here the origin server sends them inside a working tunnel.
    const std::vector<Case> cases = {
        {301, su::kRedirectRefused, Kind::Failure, Kind::Failure},
        {302, su::kRedirectRefused, Kind::Failure, Kind::Failure},
        {404, "HTTP 404", Kind::Failure, Kind::Failure},
        {500, "HTTP 500", Kind::Failure, Kind::Failure},
        {407, "HTTP 407", Kind::Failure, Kind::EarlyFailure},
        {502, "HTTP 502", Kind::Failure, Kind::EarlyFailure},
        {503, "HTTP 503", Kind::Failure, Kind::EarlyFailure},
        {504, "HTTP 504", Kind::Failure, Kind::EarlyFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Route r = Route::status_only(c.status);
        // Sent with the error statuses too, so a client that followed Location for any of them
        // would show up in the count for /moved.
        r.headers.emplace_back("Location", server.base_url() + "moved");
        server.route("/s", r);
        const auto direct = get("/s");
        EXPECT_EQ(direct.kind, c.direct);
        EXPECT_EQ(direct.text, c.text);
        const auto via = get("/s", 1 << 20, su::ProxyMode::through(proxy.url()));
        EXPECT_EQ(via.kind, c.via_proxy);
        EXPECT_EQ(via.text, c.text);
    }
    EXPECT_EQ(server.requests_for("/moved"), 0) << "a redirect was followed";
    // One CONNECT per case: the direct requests bypass the proxy, and a failed request is not
    // retried through it.
    EXPECT_EQ(proxy.connects().size(), cases.size());
}

TEST_F(HttpsGet, ProxyRefusingTheTunnelAnswersItsStatus) {
    test_support::ConnectProxy proxy;
    server.route("/f", Route::ok("x"));
    for (auto [status, kind] : std::vector<std::pair<int, Kind>>{
             {407, Kind::EarlyFailure}, {502, Kind::EarlyFailure}, {504, Kind::EarlyFailure}, {403, Kind::Failure}}) {
        SCOPED_TRACE(status);
        // The refusal answers the CONNECT itself, so the origin never sees a request. Of these
        // statuses, 403 alone is not early.
        proxy.refuse_with(status);
        const auto out = get("/f", 1 << 20, su::ProxyMode::through(proxy.url()));
        EXPECT_EQ(out.kind, kind);
        EXPECT_EQ(out.text, "HTTP " + std::to_string(status));
    }
    EXPECT_EQ(server.requests_for("/f"), 0);

    // Zero turns refusal off again, and the same proxy then carries the request, which shows that
    // the failures above came from the status alone.
    proxy.refuse_with(0);
    const auto tunnelled = get("/f", 1 << 20, su::ProxyMode::through(proxy.url()));
    ASSERT_EQ(tunnelled.kind, Kind::Done) << tunnelled.text;
    EXPECT_EQ(tunnelled.body, "x");
    EXPECT_EQ(proxy.connects().back(), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpsGet, SendsOnlyHostAndCacheControl) {
    server.route("/h", Route::ok("x"));
    ASSERT_EQ(get("/h").kind, Kind::Done);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    std::vector<std::pair<std::string, std::string>> headers = requests[0].headers;
    // An exact count catches a header added by default, such as User-Agent or Accept. It also
    // guards the two index accesses below.
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].first, "Host");
    EXPECT_EQ(headers[1], std::make_pair(std::string("Cache-Control"), std::string("no-cache")));
}

TEST_F(HttpsGet, ProgressReportsHeadThenEveryPiece) {
    const std::string body = bytes_of(200000);
    server.route("/big", Route::ok(body));
    Calls calls;
    const auto out = get("/big", 1 << 20, su::ProxyMode::direct(), calls.fn());
    ASSERT_EQ(out.kind, Kind::Done) << out.text;
    EXPECT_EQ(out.body, body);
    // 200000 / 32768 is a little over 6, so at least 7 pieces, plus the call for the head with 0
    // bytes: 8.
    ASSERT_GE(calls.seen.size(), 8u);  // 200000 bytes in pieces of at most 32768
    EXPECT_EQ(calls.seen.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(body.size())));
    for (std::size_t i = 1; i < calls.seen.size(); ++i) {
        // Strictly greater: a report that adds no bytes would fail here.
        EXPECT_GT(calls.seen[i].first, calls.seen[i - 1].first);
        EXPECT_LE(calls.seen[i].first - calls.seen[i - 1].first, su::kMaxPieceBytes);
        EXPECT_EQ(calls.seen[i].second, body.size());
    }
    EXPECT_EQ(calls.seen.back().first, body.size());
}

TEST_F(HttpsGet, EmptyBodyIsDoneAfterOneProgressCall) {
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        Route r = Route::ok("");
        r.content_length = announced;
        server.route("/empty", r);
        Calls calls;
        const auto out = get("/empty", 10, su::ProxyMode::direct(), calls.fn());
        ASSERT_EQ(out.kind, Kind::Done) << out.text;
        EXPECT_EQ(out.body, "");
        ASSERT_EQ(calls.seen.size(), 1u);
        EXPECT_EQ(calls.seen[0].first, 0u);
        // An announced length of 0 must arrive as a total of 0, not as an absent total. Without an
        // announcement the total is left unchecked.
        if (announced) {
            EXPECT_EQ(calls.seen[0].second, std::optional<std::uint64_t>(0));
        }
    }
}

TEST_F(HttpsGet, SilenceAndStallEndByTheTaskDeadline) {
    Route silent;
    silent.mode = Route::Mode::Silent;
    server.route("/silent", silent);
    // Uses the system clock, so the one-second budget really elapses. No response head arrives,
    // hence the early kind.
    const auto quiet = in_task(1, [&] { return get("/silent"); });
    EXPECT_EQ(quiet.kind, Kind::EarlyFailure);
    EXPECT_EQ(quiet.text, su::kNoResponse);

    Route stall = Route::ok(bytes_of(50000));
    stall.mode = Route::Mode::Stall;
    // The head and 1000 of the 50000 bytes arrive first, so the failure is no longer early, and
    // the partial body is dropped.
    stall.stall_after = 1000;
    server.route("/stall", stall);
    const auto stalled = in_task(1, [&] { return get("/stall"); });
    EXPECT_EQ(stalled.kind, Kind::Failure);
    EXPECT_EQ(stalled.text, su::kStalled);
    EXPECT_TRUE(stalled.body.empty());
}

TEST_F(HttpsGet, NoTimeLeftSendsNothing) {
    server.route("/f", Route::ok("x"));
    test_support::FakeClock clock;
    // 1500 ms of a 1000 ms budget are gone before the request starts. The fake clock makes this
    // immediate, and the empty request log proves that nothing was sent.
    const auto out = in_task(1, [&] { return get("/f"); }, clock, &clock, common::Millis(1500));
    EXPECT_EQ(out.kind, Kind::Failure);
    EXPECT_EQ(out.text, su::kTaskTimedOut);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsGet, BodyCutShortIsAReadFailure) {
    Route cut = Route::ok(bytes_of(5000));
    cut.mode = Route::Mode::Cut;
    cut.stall_after = 100;
    server.route("/cut", cut);
    const auto out = get("/cut");
    EXPECT_EQ(out.kind, Kind::Failure);
    // rfind(prefix, 0) == 0 means "starts with". The detail after the prefix may vary, so it is
    // printed but not compared.
    EXPECT_EQ(out.text.rfind(su::kReadFailed, 0), 0u) << out.text;
}

TEST_F(HttpsGet, TransportFailuresBeforeAResponseAreEarly) {
    server.route("/f", Route::ok("x"));
    // The shipped trust (the system store) does not know the test authority.
    const auto untrusted = su::https_get(server.base_url() + "f", 100, 25, su::ProxyMode::direct(), {});
    EXPECT_EQ(untrusted.kind, Kind::EarlyFailure);
    EXPECT_EQ(untrusted.text.rfind(su::kConnectFailed, 0), 0u) << untrusted.text;

    std::uint16_t closed_port = 0;
    {
        // Started only to obtain a port number; the inner block destroys the server, so nothing
        // listens there when the next request is made.
        test_support::HttpsTestServer gone(authority());
        closed_port = gone.port();
    }
    const auto refused = su::https_get("https://127.0.0.1:" + std::to_string(closed_port) + "/f", 100, 25,
                                       su::ProxyMode::direct(), {}, trust);
    EXPECT_EQ(refused.kind, Kind::EarlyFailure);
    EXPECT_EQ(refused.text.rfind(su::kConnectFailed, 0), 0u) << refused.text;

    // A plain http URL has its own text, kRequestFailed, instead of the connect failure of the two
    // cases above.
    const auto plain = su::https_get("http://127.0.0.1:" + std::to_string(server.port()) + "/f", 100, 25,
                                     su::ProxyMode::direct(), {}, trust);
    EXPECT_EQ(plain.kind, Kind::EarlyFailure);
    EXPECT_EQ(plain.text.rfind(su::kRequestFailed, 0), 0u) << plain.text;
    EXPECT_EQ(server.requests_for("/f"), 0);
}

TEST_F(HttpsGet, UnusableProxyTextIsRefused) {
    // An unsupported scheme, text that is no URL, and a URL without a host. No route is set for
    // /f, as the request must end before it reaches the server.
    for (const char* text : {"socks5://127.0.0.1:1080", "not a url", "http://"}) {
        SCOPED_TRACE(text);
        const auto out = get("/f", 100, su::ProxyMode::through(text));
        EXPECT_EQ(out.kind, Kind::Failure);
        EXPECT_EQ(out.text.rfind(su::kProxyConfigInvalid, 0), 0u) << out.text;
    }
}
