#include <gtest/gtest.h>

#include <string>

#include "diagnostics/redact.h"

namespace {

using diagnostics::redact_text;

struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string expected;
};

TEST(RedactText, RewritesAndCutsAsTheRulesSay) {
    const Case cases[] = {
        {"empty", "", 10, ""},
        {"plain text kept", "receiver connected, 3 retries", 100, "receiver connected, 3 retries"},
        // URLs
        {"upper-case scheme keeps case, query cut", "GET HTTP://Example.com/Path?q=1 done", 100,
         "GET HTTP://Example.com/Path?[redacted] done"},
        {"user info, port, path, query, fragment", "see https://user:pw@host.example:8443/a/b?x=1#frag", 100,
         "see https://[redacted]@host.example:8443/a/b?[redacted]"},
        {"last @ of the authority", "https://a@b@host/x", 100, "https://[redacted]@host/x"},
        {"fragment alone", "https://host/page#top", 100, "https://host/page?[redacted]"},
        {"url ends at token end", "(https://u@h/x) and 'http://h?q' ok", 100,
         "(https://[redacted]@h/x) and 'http://h?[redacted]' ok"},
        {"unicode space ends a url", "https://h/p?q\u3000next", 100, "https://h/p?[redacted]\u3000next"},
        {"@ outside a url", "mail a@b.example", 100, "mail a@b.example"},
        {"query redacted before", "(https://h/p?[redacted]) x", 100, "(https://h/p?[redacted]) x"},
        {"placeholder inside a longer query", "https://h/p?[redacted]x", 100, "https://h/p?[redacted]x"},
        // home folders
        {"windows profile", "C:\\Users\\Alice\\AppData\\x.txt", 100, "C:\\Users\\[user]\\AppData\\x.txt"},
        {"forward-slash profile", "C:/Users/bob", 100, "C:/Users/[user]"},
        {"home name alone", "/home/bob", 100, "/home/[user]"},
        {"home with double slash", "/home//x", 100, "/home/[user]/x"},
        {"home name stops at colon", "open /HOME/eve:1 failed", 100, "open /HOME/[user]:1 failed"},
        {"replaced name kept", "C:\\Users\\[user]\\x /home/[user]", 100, "C:\\Users\\[user]\\x /home/[user]"},
        {"placeholder inside a longer name", "/home/[user]x/y", 100, "/home/[user]]x/y"},
        // device paths
        {"instance path as a whole", "open \\\\?\\hid#vid_054c&pid_0ce6#7&abc#{4d1e} failed", 100,
         "open [device-path] failed"},
        {"token start looks back", "x path=USB#VID_1234 ok", 100, "x [device-path] ok"},
        {"encoded separator", "name file%5Cx here", 100, "name [device-path] here"},
        {"profile variable", "\"%USERPROFILE%\\x\"", 100, "\"[device-path]\""},
        {"swd and bthenum", "a SWD\\MMDEVAPI b BTHENUM/x c", 100, "a [device-path] b [device-path] c"},
        // credential words
        {"password =", "password=hunter2", 100, "[redacted]"},
        {"Password colon space", "login Password: abc", 100, "login [redacted]"},
        {"word inside a longer word", "mypassword: x", 100, "my[redacted]"},
        {"letters after the word", "passwords are long", 100, "passwords are long"},
        {"token then semicolon", "bad token; retry", 100, "bad token; retry"},
        {"token space comma", "token , next", 100, "token , next"},
        {"token at the end", "no token", 100, "no token"},
        {"bearer any case", "send BEARER abc123", 100, "send [redacted]"},
        {"quoted key", "{\"secret\": \"v\"}", 100, "{\"[redacted]"},
        {"serial then space", "serial port opened", 100, "[redacted]"},
        {"api key with space", "the api key = 1", 100, "the [redacted]"},
        // markers
        {"pem armour", "x -----BEGIN CERTIFICATE-----", 100, "x [redacted]"},
        {"jwt with alg", "jwt eyJhbGciOiJIUzI1NiJ9.e30.x", 100, "jwt [redacted]"},
        {"file url", "at file:///etc/x", 100, "at [redacted]"},
        {"unc path", "share \\\\server\\x", 100, "share [redacted]"},
        {"sn=", "SN=1234", 100, "[redacted]"},
        {"s/n:", "unit S/N: 99", 100, "unit [redacted]"},
        {"steamid", "steamid=7656", 100, "[redacted]"},
        {"root and mnt", "in /mnt/data", 100, "in [redacted]"},
        {"root folder", "cwd /root/x", 100, "cwd [redacted]"},
        {"run user", "sock /run/user/0/x", 100, "sock [redacted]"},
        // identifier words
        {"mac 0x and 12 hex", "mac: 0x0123456789AB", 100, "[redacted]"},
        {"mac with 13 hex", "mac: 0x0123456789ABC", 100, "mac: 0x0123456789ABC"},
        {"address then space", "device address 0123456789ab", 100, "device [redacted]"},
        {"device_id quoted", "device_id=\"0123456789ab\"", 100, "[redacted]"},
        {"full-width colon", "地址 MAC：0123456789ab", 100, "地址 [redacted]"},
        {"nothing skipped after the word", "mac0123456789ab", 100, "mac0123456789ab"},
        {"12 hex standing alone", "id 0123456789ab seen", 100, "id 0123456789ab seen"},
        // character patterns
        {"drive path", "D:\\Games\\x", 100, "[redacted]"},
        {"drive path with slash", "ab:/x", 100, "a[redacted]"},
        {"left profile not cut", "C:\\Users\\alice\\x", 100, "C:\\Users\\[user]\\x"},
        {"hardware address colons", "peer 01:23:45:67:89:ab", 100, "peer [redacted]"},
        {"hardware address hyphens glued", "x01-23-45-67-89-AB", 100, "x[redacted]"},
        {"ds and 12 hex", "dev DS0123456789abcdef", 100, "dev [redacted]"},
        {"ds and 8 hex", "ds01234567 ok", 100, "ds01234567 ok"},
        // length and encoding
        {"limit counts scalars", "ab中文cd", 4, "ab中文"},
        {"limit after redaction", "x password=1", 5, "x [re"},
        {"invalid utf-8 replaced", std::string("a\xff" "b"), 10, "a\uFFFDb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_text(c.input, c.limit), c.expected) << c.name;
    }
}

TEST(RedactText, ASecondPassChangesNothing) {
    // History entries are redacted again when the log is exported.
    for (const char* text : {"open C:\\Users\\Alice\\a.txt and /home/bob", "GET https://u@h/p?q=1#f",
                             "fetch (https://h/p?x=1) failed", "at https://h/#top",
                             "path \\\\?\\hid#vid_1 x", "x password=1", "peer 01:23:45:67:89:ab"}) {
        const std::string once = redact_text(text, 1200);
        EXPECT_EQ(redact_text(once, 1200), once) << text;
    }
}

TEST(RedactText, SizeGuardAndLimitInScalars) {
    const std::string at_guard(32768, 'a');
    EXPECT_EQ(redact_text(at_guard, 40000), at_guard);
    EXPECT_EQ(redact_text(std::string(32769, 'a'), 5), "[oversize]");

    std::string chinese;
    for (int i = 0; i < 100; ++i) chinese += "中";
    const std::string cut = redact_text(chinese, 64);
    EXPECT_EQ(cut.size(), 192u);
    EXPECT_EQ(cut, chinese.substr(0, 192));
}

}  // namespace
