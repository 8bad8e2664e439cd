#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "signed_updates/proxy.h"
#include "support/signed_updates/https_test_server.h"

namespace su = signed_updates;
using test_support::Route;
using Type = su::ProxySettingValue::Type;

namespace {

su::ProxySettingValue dword(std::uint32_t v) {
    std::string d(4, '\0');
    for (int i = 0; i < 4; ++i) d[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return {Type::Dword, d};
}
su::ProxySettingValue qword(std::uint64_t v) {
    std::string d(8, '\0');
    for (int i = 0; i < 8; ++i) d[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return {Type::Qword, d};
}
su::ProxySettingValue text(std::string t) { return {Type::Text, std::move(t)}; }

// The three values as a test sets them; unreadable when `values` is empty.
class FakeProxySettings final : public su::SystemProxySettings {
public:
    std::optional<su::SystemProxyValues> values;
    std::optional<su::SystemProxyValues> read() const override { return values; }

    static FakeProxySettings with(std::optional<su::ProxySettingValue> enable, std::optional<std::string> server,
                                  std::optional<std::string> bypass = std::nullopt) {
        FakeProxySettings f;
        f.values = su::SystemProxyValues{};
        f.values->enable = std::move(enable);
        if (server) f.values->server = text(*server);
        if (bypass) f.values->bypass = text(*bypass);
        return f;
    }
};

// Sets one variable for the scope and clears every proxy variable on both ends.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) {
        test_support::clear_proxy_environment();
        ::setenv(name, value, 1);
    }
    ~EnvVar() { test_support::clear_proxy_environment(); }
};

const test_support::TestAuthority& authority() {
    static const auto a = test_support::TestAuthority::make();
    return a;
}

}  // namespace

TEST(EnvProxyConfigured, OneNonBlankVariableOfTheFour) {
    test_support::clear_proxy_environment();
    EXPECT_FALSE(su::env_proxy_configured());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        SCOPED_TRACE(name);
        {
            EnvVar set(name, "http://127.0.0.1:9");
            EXPECT_TRUE(su::env_proxy_configured());
        }
        {
            EnvVar blank(name, " \t ");
            EXPECT_FALSE(su::env_proxy_configured());
        }
    }
    EnvVar other("HTTP_PROXY", "http://127.0.0.1:9");  // plain-http proxies do not count
    EXPECT_FALSE(su::env_proxy_configured());
}

TEST(SystemProxyFor, ReadsTheThreeValues) {
    struct Case {
        const char* what;
        FakeProxySettings settings;
        std::string host;
        std::optional<std::string> want;
    };
    const auto on = dword(1);
    const std::vector<Case> cases = {
        {"enabled, one server", FakeProxySettings::with(on, "proxy.corp:8080"), "a.example", "http://proxy.corp:8080"},
        {"64-bit enable", FakeProxySettings::with(qword(1), "proxy.corp:8080"), "a.example", "http://proxy.corp:8080"},
        {"enable 0", FakeProxySettings::with(dword(0), "proxy.corp:8080"), "a.example", std::nullopt},
        {"enable 2", FakeProxySettings::with(dword(2), "proxy.corp:8080"), "a.example", std::nullopt},
        {"enable as text", FakeProxySettings::with(text("1"), "proxy.corp:8080"), "a.example", std::nullopt},
        {"enable of odd size", FakeProxySettings::with(su::ProxySettingValue{Type::Dword, std::string("\1\0", 2)},
                                                       "proxy.corp:8080"),
         "a.example", std::nullopt},
        {"no enable", FakeProxySettings::with(std::nullopt, "proxy.corp:8080"), "a.example", std::nullopt},
        {"no server", FakeProxySettings::with(on, std::nullopt), "a.example", std::nullopt},
        {"blank server", FakeProxySettings::with(on, "   "), "a.example", std::nullopt},
        {"unreadable", FakeProxySettings{}, "a.example", std::nullopt},
        {"other schemes only", FakeProxySettings::with(on, "ftp=f.corp:21;socks=s.corp:1080"), "a.example",
         std::nullopt},
        {"https entry wins", FakeProxySettings::with(on, "http=h.corp:80; https = s.corp:3128"), "a.example",
         "http://s.corp:3128"},
        {"http entry alone", FakeProxySettings::with(on, "HTTP=h.corp:81;ftp=f.corp:21"), "a.example",
         "http://h.corp:81"},
        {"empty https entry", FakeProxySettings::with(on, "https=;http=h.corp:82"), "a.example", "http://h.corp:82"},
        {"upper-case https scheme", FakeProxySettings::with(on, "HTTPS://Proxy.Corp:3128"), "a.example",
         "https://proxy.corp:3128"},
        {"socks scheme", FakeProxySettings::with(on, "socks://proxy.corp:1080"), "a.example", std::nullopt},
        {"trailing slash", FakeProxySettings::with(on, "http://proxy.corp:8080/"), "a.example",
         "http://proxy.corp:8080"},
        {"unparsable server", FakeProxySettings::with(on, "http://[bad"), "a.example", std::nullopt},
        {"<local> and a dotless host", FakeProxySettings::with(on, "p.corp:1", "<LOCAL>"), "intranet", std::nullopt},
        {"<local> and a dotted host", FakeProxySettings::with(on, "p.corp:1", "<local>"), "a.example",
         "http://p.corp:1"},
        {"star alone", FakeProxySettings::with(on, "p.corp:1", "*"), "a.example", std::nullopt},
        {"exact name in upper case", FakeProxySettings::with(on, "p.corp:1", "foo; A.EXAMPLE ;"), "a.example",
         std::nullopt},
        {"wildcard suffix", FakeProxySettings::with(on, "p.corp:1", "*.example"), "b.a.example", std::nullopt},
        {"wildcard no match", FakeProxySettings::with(on, "p.corp:1", "*.example;<local>"), "a.example.org",
         "http://p.corp:1"},
        {"pattern must match whole host", FakeProxySettings::with(on, "p.corp:1", "a.exam"), "a.example",
         "http://p.corp:1"},
        {"non-ASCII pattern lower-cased", FakeProxySettings::with(on, "p.corp:1", "ÄBC"), "äbc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(su::system_proxy_for(c.host, c.settings), c.want);
    }
}

class ProxyRoute : public ::testing::Test {
protected:
    void SetUp() override { test_support::clear_proxy_environment(); }

    test_support::HttpsTestServer server{authority()};
    test_support::ConnectProxy proxy;
    FakeProxySettings system = FakeProxySettings::with(dword(1), proxy.url());

    common::Expected<std::string> fetch(const std::string& path, const su::SystemProxySettings& settings) {
        su::DownloadSetup setup{&settings, {authority().ca_pem}};
        return su::run_with_proxy_route(server.base_url() + path.substr(1), "127.0.0.1", 1 << 20, 25, {}, setup);
    }
};

TEST_F(ProxyRoute, EarlyProxyFailureFallsBackToDirect) {
    server.route("/f", Route::ok("body"));
    proxy.refuse_with(502);
    const auto out = fetch("/f", system);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "body");
    EXPECT_EQ(proxy.connects().size(), 1u);
    EXPECT_EQ(server.requests_for("/f"), 1);

    server.route("/f", Route::status_only(500));
    const auto both = fetch("/f", system);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "系统代理失败（HTTP 502）；直连失败（HTTP 500）");
}

TEST_F(ProxyRoute, AnswerThroughTheProxyIsNotBypassed) {
    server.route("/missing", Route::status_only(404));
    const auto out = fetch("/missing", system);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "HTTP 404");
    EXPECT_EQ(proxy.connects().size(), 1u);
    EXPECT_EQ(server.requests_for("/missing"), 1) << "retried directly";

    server.route("/f", Route::ok("via proxy"));
    const auto ok = fetch("/f", system);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "via proxy");
    EXPECT_EQ(proxy.connects().size(), 2u);
}

TEST_F(ProxyRoute, BypassedHostGoesDirect) {
    server.route("/f", Route::ok("direct"));
    const auto bypass = FakeProxySettings::with(dword(1), proxy.url(), "localhost;127.0.0.*");
    const auto out = fetch("/f", bypass);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(proxy.connects().empty());
}

TEST_F(ProxyRoute, EnvironmentProxyIsTheOnlyRouteTried) {
    server.route("/f", Route::ok("env"));
    test_support::ConnectProxy env_proxy;
    {
        EnvVar set("all_proxy", env_proxy.url().c_str());
        const auto out = fetch("/f", system);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, "env");
        EXPECT_EQ(env_proxy.connects().size(), 1u);

        env_proxy.refuse_with(502);
        const auto refused = fetch("/f", system);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "HTTP 502");
    }
    EXPECT_TRUE(proxy.connects().empty()) << "the system proxy was consulted";
    EXPECT_EQ(server.requests_for("/f"), 1) << "retried directly";
}
