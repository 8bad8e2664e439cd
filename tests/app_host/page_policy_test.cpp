#include "app/host/page_policy.h"

#include <gtest/gtest.h>

namespace {

using app::allow_navigation;

TEST(NavigationFilter, AdmitsOnlyWebAndAppSchemesOnLocalHosts) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"wvhost://localhost/index.html", true},
        {"https://localhost:8443/any/path?q=1#f", true},
        {"http://localhost", true},
        {"http://wvhost.localhost:1234/", true},
        {"HTTPS://LOCALHOST/", true},  // browsers lower-case scheme and host
        {"https://example.com/", false},
        {"https://localhost.example.com/", false},
        {"https://localhost@example.com/", false},  // userinfo is not the host
        {"http://example.com\\@localhost/", false},  // a backslash ends a web URL's authority
        {"http://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"file://localhost/etc/passwd", false},
        {"ftp://localhost/", false},
        {"data:text/html,x", false},
        {"about:blank", false},
        {"localhost/index.html", false},
        {"https:///path", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(allow_navigation(c.url), c.allowed) << c.url;
}

TEST(NavigationFilter, OriginKeepsPortAndDropsPath) {
    EXPECT_EQ(app::url_origin("wvhost://localhost/index.html"), "wvhost://localhost");
    EXPECT_EQ(app::url_origin("http://localhost:5173/a?b"), "http://localhost:5173");
    EXPECT_EQ(app::url_origin("about:blank"), std::nullopt);
}

TEST(ScriptJson, CannotEndTheScriptElementOrTheLine) {
    const std::string hostile = "</script><script>x()</script>\u2028\u2029";
    const std::string text = app::escape_script_json(hostile);
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find("\u2028"), std::string::npos);
    EXPECT_EQ(text.find("\u2029"), std::string::npos);
    EXPECT_EQ(common::Json::parse(text), hostile);  // still the same value
}

TEST(PageGlobals, FourScriptsInOrderWithDefaults) {
    const auto scripts = app::page_init_scripts({});
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], "window.__TOVREN_WEB_REVISION__=\"embedded\";");
    EXPECT_EQ(scripts[1], "window.__TOVREN_PLATFORM__=\"linux\";");
    EXPECT_EQ(scripts[2], "window.__TOVREN_GAME_MODE__=false;");
    EXPECT_EQ(scripts[3],
              "window.__TOVREN_USER_VALUES__=null;window.__TOVREN_USER_RECOVERY__=null;"
              "window.__TOVREN_USER_MODE__='normal';window.__TOVREN_USER_REVISION__=0;");
}

TEST(PageGlobals, UserValuesAreEscaped) {
    app::PageGlobals globals;
    globals.values = {{"tovren.note", "a</script>b"}};
    globals.recovery = "line\u2028break";
    globals.mode = app::LoadMode::Isolated;
    globals.revision = 42;
    EXPECT_EQ(app::page_init_scripts(globals)[3],
              "window.__TOVREN_USER_VALUES__={\"tovren.note\":\"a\\u003c/script>b\"};"
              "window.__TOVREN_USER_RECOVERY__=\"line\\u2028break\";"
              "window.__TOVREN_USER_MODE__='isolated';window.__TOVREN_USER_REVISION__=42;");
}

}  // namespace
