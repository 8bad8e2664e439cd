// The console's test build: the real window and page host with the real dispatcher, plus the
// test-only commands of the test host. Never shipped. Modes:
//   --page-check=FILE   load the embedded pages, drive the bridge, events and the navigation
//                       filter from inside the pages, write the findings as JSON, exit
//   --bench=FILE        write the time of the first page command round trip and the resident
//                       memory after load, exit; with --blank the same for a blank WebKit page
//                       (with --console-settings in the console's web view settings),
//                       with --shipped-setup for the shipped program's own start (its setup,
//                       commands and main window; the test commands and receiver are absent)
// Without a mode it just runs the window (closing it ends the program).
// The hid commands run the real backend over the simulated receiver; --sim-receiver attaches it
// at start, otherwise no receiver is present.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/async_runtime.h"
#include "app/dispatcher.h"
#include "app/host/main_loop.h"
#include "app/host/page_host.h"
#include "app/services.h"
#include "app/windowed.h"
#include "support/sim_host.h"
#include "test_host_server.h"

// Bridge replies must be released on the event-loop thread only. The page host's calls of this
// function bind to this definition, which counts the releases made on any other thread.
namespace {
// Set once in main() before GTK starts. The two values below are atomic because worker threads
// write them while the loop thread reads them for the page check's report.
GThread* g_loop_thread = nullptr;
std::atomic<int> g_reply_unrefs_off_loop{0};
std::atomic<bool> g_held_reply_dropped{false};
}  // namespace

extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
    using Unref = void (*)(WebKitScriptMessageReply*);
    // RTLD_NEXT looks past this definition to the library's own function. The lookup happens on
    // the first call only, and static initialisation makes that sound when two threads arrive
    // together.
    static const auto real = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, "webkit_script_message_reply_unref"));
    if (g_thread_self() != g_loop_thread) ++g_reply_unrefs_off_loop;
    real(reply);
}

namespace {

using common::Json;

// The name must include its "=": "--bench=out.json" asked for as "--bench=" gives "out.json". An
// argument with nothing after the "=" gives an empty string, which still counts as present. The
// first match wins.
std::optional<std::string> option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.substr(0, name.size()) == name) return std::string(arg.substr(name.size()));
    }
    return std::nullopt;
}

// Compares the whole argument, so "--blank" does not match "--blank=1".
bool flag(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == name) return true;
    return false;
}

// The run's own folder for the XDG base folders the caller did not give, or empty.
std::filesystem::path g_scratch;

// A run never writes into the user's own folders: each XDG base folder that is not set points
// into a scratch folder of this run, where the web engine, GTK and the graphics drivers then keep
// their data and caches. It is removed when the run ends.
void use_scratch_for_unset_xdg_folders() {
    const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                                          {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},
                                                          {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& [var, sub] : folders) {
        const char* value = std::getenv(var);
        // A relative path counts as not set, as the XDG rules ask, so such a value is replaced
        // too.
        if (value && *value == '/') continue;
        // Made on first need. When the caller gives all five folders nothing is created, g_scratch
        // stays empty and exit_run() has nothing to remove.
        if (g_scratch.empty()) {
            std::string pattern = std::string(g_get_tmp_dir()) + "/tovren-testbuild-XXXXXX";
            // mkdtemp() writes the chosen name over the X characters in place, which is why it
            // gets the string's own buffer. On failure the variables stay as the caller left them.
            if (!::mkdtemp(pattern.data())) return;
            g_scratch = pattern;
        }
        const std::filesystem::path dir = g_scratch / sub;
        ::mkdir(dir.c_str(), 0700);
        ::setenv(var, dir.c_str(), 1);
    }
}

// Ends the process while worker threads, the web view and main()'s objects are still alive:
// _exit() runs no destructors and no exit handlers. That is why the stdio buffers are flushed
// first and the scratch folder is removed by hand. The error_code overload keeps a failed removal
// from throwing.
[[noreturn]] void exit_run(int status) {
    std::fflush(nullptr);
    if (!g_scratch.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(g_scratch, ignored);
    }
    _exit(status);
}

[[noreturn]] void finish(const std::string& file, const Json& report, int status) {
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before _exit() would lose its buffer.
    std::ofstream(file) << report.dump(2) << '\n';
    exit_run(status);
}

// Runs an async function body in the page and hands its (JSON text) result or error on.
void run_js(WebKitWebView* view, const std::string& body, std::function<void(Json)> next) {
    // The C callback can carry only a pointer, so the function moves to the heap. The callback
    // takes it back into a unique_ptr, which frees it after the single call on either path.
    auto* boxed = new std::function<void(Json)>(std::move(next));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Json)>> cont(static_cast<std::function<void(Json)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                // A thrown error or a rejected promise arrives here. It is passed on as a
                // {"jsError": ...} object, so the chain of steps continues and the report shows
                // what went wrong.
                Json failed = {{"jsError", error ? error->message : "unknown"}};
                g_clear_error(&error);
                (*cont)(failed);
                return;
            }
            // The check scripts return JSON.stringify() text, which is used as it stands; any
            // other value is serialised first.
            char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
            // Parsing without exceptions: text that is not JSON comes back as discarded and is
            // handed on as null. That is what happens to the scripts returning 'ok' or 'done',
            // whose callers ignore the argument.
            Json parsed = Json::parse(text ? text : "null", nullptr, false);
            g_free(text);
            g_object_unref(value);
            (*cont)(parsed.is_discarded() ? Json(nullptr) : parsed);
        },
        boxed);
}

// Runs the work once on the GTK main loop, so it needs gtk_main() to be running or about to run.
void after_ms(unsigned ms, std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            // Removes the source after one run, which triggers the destroy callback that frees the
            // box.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Calls `work` once per finished load of the view, with the loaded URI.
void on_load_finished(WebKitWebView* view, std::function<void(std::string)> work) {
    // The box belongs to the signal connection and is freed with it, so the work can run many
    // times. WebKit also reports a failed load as finished, and each later navigation calls again;
    // callers that want one run keep a stage or a flag.
    auto* boxed = new std::function<void(std::string)>(std::move(work));
    g_signal_connect_data(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED) return;
            const char* uri = webkit_web_view_get_uri(v);
            (*static_cast<std::function<void(std::string)>*>(data))(uri ? uri : "");
        }),
        boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::string)>*>(data); },
        GConnectFlags(0));
}

// A page of another origin that the filter admits (http://localhost:PORT/): it must get no
// page globals, no host API, no bridge answers and no native events.
std::uint16_t serve_foreign_page() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // Serves until the process ends. The page defines a __dispatch function that stores its
    // arguments in window.__leaked, so a native event that reached it would leave a trace for
    // page_check() to read.
    std::thread([fd] {
        const std::string page =
            "<!doctype html><html><head><title>other</title><script>"
            "window.__dispatch=function(e,p){window.__leaked=[e,p];};</script></head><body>other</body></html>";
        // The same bytes answer any path; the request is read once and not looked at.
        const std::string response = "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: " +
                                     std::to_string(page.size()) + "\r\nconnection: close\r\n\r\n" + page;
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buffer[4096];
            (void)::recv(c, buffer, sizeof buffer, 0);
            (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }).detach();
    return ntohs(address.sin_port);
}

// The body of an async function run by run_js() in the app page. Most probes store either the
// answer or the error text in "out", so one refusal does not hide the rest; an unguarded await
// that rejects ends the script and shows up as jsError. The strings with a closing script tag and
// U+2028 test the escaping on the way to native code and back. Its waits are bounded: 5 seconds
// for the event, and 200 rounds of 50 ms, or 10 seconds, for the connection line.
const char* kAppPageChecks = R"JS(
const host = window.__WVHOST__;
const out = {
  origin: location.origin, href: location.href,
  webRevision: window.__TOVREN_WEB_REVISION__, platform: window.__TOVREN_PLATFORM__,
  gameMode: window.__TOVREN_GAME_MODE__, values: window.__TOVREN_USER_VALUES__,
  recovery: window.__TOVREN_USER_RECOVERY__, mode: window.__TOVREN_USER_MODE__,
  revision: window.__TOVREN_USER_REVISION__, hostApi: typeof host,
};
out.echo = await host.invoke('test_host_echo', { text: '</script>\u2028x', n: 1 });
out.echoTask = await host.invoke('test_host_echo_task', { n: 2 });
out.recordKeys = Object.keys(await host.invoke('test_host_record', {}));
try { await host.invoke('no_such_command', {}); out.unknown = 'answered'; } catch (e) { out.unknown = e; }
try { await host.invoke('test_host_fail', { text: '失败了' }); out.failure = 'answered'; } catch (e) { out.failure = e; }
try {
  await window.webkit.messageHandlers.wvhost.postMessage({ nonce: 'forged', name: 'test_host_echo', args: {} });
  out.forged = 'answered';
} catch (e) { out.forged = e.message; }
// Half of a surrogate pair is not valid text: the reader refuses the call and says why.
try { await host.invoke('test_host_echo', { text: 'x\ud83d' }); out.malformed = 'answered'; } catch (e) { out.malformed = e; }
out.event = await new Promise((resolve) => {
  const stop = host.listen('test-host-ping', ({ event, payload }) => { stop(); resolve({ event, payload }); });
  host.invoke('test_host_emit', { event: 'test-host-ping', payload: { n: 7, text: '</script>' } });
  setTimeout(() => resolve('no event'), 5000);
});
out.catalog = await (await fetch('./firmware/catalog.json')).text();
out.held = await host.invoke('test_host_hold_reply', {});
// The recovery modes put a private store in place of the web view's local storage.
out.storageReplaceable = (() => {
  const own = Object.getOwnPropertyDescriptor(window, 'localStorage');
  const privateCopy = { getItem: () => 'private' };
  try {
    Object.defineProperty(window, 'localStorage', { configurable: true, enumerable: true, get: () => privateCopy });
    return localStorage.getItem('tovren.theme') === 'private';
  } catch (e) {
    return String(e);
  } finally {
    if (own) Object.defineProperty(window, 'localStorage', own); else delete window.localStorage;
  }
})();
out.assetHeaders = {};
for (const path of ['./', './index.html', './a.71f911c6ae08a97b.js', './style.css', './assets/tovren-front.jpg', './missing.js']) {
  const response = await fetch(path);
  out.assetHeaders[path] = { status: response.status, cacheControl: response.headers.get('cache-control'),
    csp: response.headers.get('content-security-policy') };
}
// The receiver journal of the setup script over the view's own Web Locks and local storage: the
// record begun by one run is read back by the next run on the same folders.
out.journal = await (async () => {
  const setup = await import('./c.671ec9e2d66b877d.js');
  const journal = setup.openOtaJournal();
  const device = '1f'.repeat(32);
  const found = journal.getPending(device);
  const fields = { kind: 'transfer', nativeIntent: false, layout: 1, flash: 4194304, capacity: 1966080,
    previousSlot: 16, targetSlot: 17, previousVersion: '1.0.0', targetVersion: null, digest: 'cd'.repeat(32),
    catalogSha256: null, sequence: null, online: false };
  const begun = found ? null
    : await journal.withLock(device, (tx) => tx.begin(fields, '0123456789abcdef0123456789abcdef').transactionId);
  const busy = await journal.withLock(device, () => journal.withLock(device, () => 'ran').catch((e) => e.message));
  const refused = await setup.openOtaJournal({ locks: null }).withLock(device, () => 'ran').catch((e) => e.message);
  return { locks: typeof navigator.locks?.request, found: found && found.transactionId, begun, busy, refused,
    key: Object.keys(localStorage).filter((k) => k.startsWith('tovren.ota.pending.v2:')) };
})().catch((e) => 'failed: ' + e.message);
// The package checks of the setup script over the view's Web Crypto: a Stage B keyset made here
// with two fresh RSA-3072 keys passes once pinned, a swapped signature does not, and the script's
// own checks (the generated pins) refuse it.
out.packageChecks = await (async () => {
  const setup = await import('./c.671ec9e2d66b877d.js');
  const s = crypto.subtle;
  const generate = () => s.generateKey({ name: 'RSA-PSS', modulusLength: 3072, publicExponent: new Uint8Array([1, 0, 1]),
    hash: 'SHA-256' }, true, ['sign', 'verify']);
  const [sb, ota] = await Promise.all([generate(), generate()]);
  const der = async (k) => setup.hex(new Uint8Array(await s.exportKey('spki', k.publicKey)));
  const keyset = { schema: 'TOVREN-SHW-KEYSET-1', keyset_id: '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0', test_only: false,
    sb_der: await der(sb), ota_der: await der(ota) };
  keyset.sb_efuse_digest = await setup.secureBootKeyDigest(setup.unhex(keyset.sb_der));
  const text = new TextEncoder();
  const message = new Uint8Array([...text.encode(setup.PACKAGE_TRUST.keysetLabel), 0, ...text.encode(setup.canonicalJson(keyset))]);
  const sign = async (k) => setup.hex(new Uint8Array(await s.sign({ name: 'RSA-PSS', saltLength: 32 }, k.privateKey, message)));
  keyset.sb_signature = await sign(sb);
  keyset.ota_signature = await sign(ota);
  const swapped = { ...keyset, sb_signature: keyset.ota_signature };
  const digestOf = (k) => setup.sha256(text.encode(setup.canonicalJson(k)));
  const pins = [await digestOf(keyset), await digestOf(swapped)];
  const own = setup.createPackageChecks({ trust: { ...setup.PACKAGE_TRUST, pins } });
  const outcome = (promise) => promise.then((v) => v, (e) => e.message);
  return { passed: (await own.checkKeysetInPage(keyset)) === pins[0], swapped: await outcome(own.checkKeysetInPage(swapped)),
    shipped: await outcome(setup.packageChecks.checkKeysetInPage(keyset)) };
})().catch((e) => 'failed: ' + e.message);
// The flasher the setup script loads on demand arrives as its chunk files over the asset scheme.
out.flasher = await (async () => {
  const setup = await import('./c.671ec9e2d66b877d.js');
  const f = await setup.loadFlasher();
  return { loader: typeof f.ESPLoader, restart: typeof f.resetToApplication, md5: f.md5('abc') };
})().catch((e) => 'failed: ' + e.message);
out.hidStatus = await host.invoke('hid_status', {});
// With the simulated receiver attached, auto-connect runs the connect flow in this window.
const line = document.getElementById('result');
for (let i = 0; out.hidStatus && line && line.dataset.connected !== 'true' && i < 200; i++) {
  await new Promise((resolve) => setTimeout(resolve, 50));
}
out.connectionLine = line ? line.textContent : null;
return JSON.stringify(out);
)JS";

// Run in the foreign page. It records typeof for each global because an absent one then reads
// 'undefined'; the bare value would be left out by JSON.stringify(). A missing message handler and
// a refused call both end in the catch, so the report holds the error text in either case.
const char* kForeignPageChecks = R"JS(
const out = { href: location.href, hostApi: typeof window.__WVHOST__,
  platform: typeof window.__TOVREN_PLATFORM__, values: typeof window.__TOVREN_USER_VALUES__ };
try {
  await window.webkit.messageHandlers.wvhost.postMessage({ nonce: '', name: 'test_host_echo', args: {} });
  out.bridge = 'answered';
} catch (e) { out.bridge = e.message; }
return JSON.stringify(out);
)JS";

// Drives one window through a chain of callbacks and records what it finds without judging it: a
// run that reaches the end exits with 0 whatever the report says, so the reader of the file must
// check the values. The shared pointers keep the state alive between callbacks. finish() ends the
// process, so the return at the bottom is reached only if the main loop stops some other way.
int page_check(app::PageHost& host, const std::string& file) {
    auto report = std::make_shared<Json>(Json::object());
    auto committed = std::make_shared<std::vector<std::string>>();
    if (auto error = host.open_main_window()) finish(file, {{"openError", *error}}, 1);
    WebKitWebView* view = host.web_view();
    // Logs the address of each load that commits from here on, so a target that should have been
    // refused would appear in the list. The handler holds a raw pointer; the shared pointer in
    // this frame keeps the vector alive while gtk_main() runs.
    g_signal_connect_data(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_COMMITTED)
                static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
        }),
        committed.get(), nullptr, GConnectFlags(0));
    const std::uint16_t foreign_port = serve_foreign_page();
    const std::string foreign_url = "http://localhost:" + std::to_string(foreign_port) + "/other.html";

    // 0 waits for the app page, 1 covers its checks and the refused navigations, 2 waits for the
    // foreign page, 3 covers the checks there. Loads that finish during 1 or 3 are ignored, so a
    // stray navigation cannot start a step twice.
    auto stage = std::make_shared<int>(0);
    on_load_finished(view, [&host, view, report, committed, stage, file, foreign_url](std::string uri) {
        if (*stage == 0) {
            *stage = 1;
            run_js(view, kAppPageChecks, [&host, view, report, committed, stage, file, foreign_url](Json app) {
                (*report)["app"] = app;
                // Opening again while the window is minimised and hidden brings back the same one.
                GtkWindow* before = host.window();
                gtk_window_iconify(before);
                host.hide_main_window();
                // The pointer taken before hiding is compared with the window afterwards, which
                // tells a window shown again from a newly created one.
                const auto reopened = host.open_main_window();
                (*report)["reopen"] = {{"error", reopened ? *reopened : std::string()},
                                       {"sameWindow", host.window() == before},
                                       {"visible", host.window() && gtk_widget_get_visible(GTK_WIDGET(host.window()))},
                                       {"iconName", host.window() && gtk_window_get_icon_name(host.window())
                                                        ? gtk_window_get_icon_name(host.window()) : ""}};
                // Refused targets: another host, a file, an unknown scheme. None may load.
                run_js(view,
                       "location.href='https://example.com/';"
                       "setTimeout(()=>{location.href='file:///etc/hostname';},100);"
                       "setTimeout(()=>{location.href='data:text/html,x';},200);return 'ok';",
                       [&host, view, report, committed, stage, file, foreign_url](Json) {
                           // The last of the three navigations starts after 200 ms, so this leaves
                           // more than a second for a wrongly admitted one to commit. The address
                           // read then should still be the app page's.
                           after_ms(1500, [&host, view, report, committed, stage, file, foreign_url] {
                               (*report)["afterRefused"] = webkit_web_view_get_uri(view);
                               *stage = 2;
                               // The stage is already 2 here; otherwise the finished load of the
                               // foreign page would be ignored.
                               webkit_web_view_load_uri(view, foreign_url.c_str());
                           });
                       });
            });
        } else if (*stage == 2) {
            *stage = 3;
            (*report)["foreignUri"] = uri;
            run_js(view, kForeignPageChecks, [&host, view, report, committed, file](Json foreign) {
                (*report)["foreign"] = foreign;
                // Sent while the foreign page is showing. The half second that follows gives a
                // wrongly delivered event time to reach __dispatch before __leaked is read.
                host.emit("test-host-ping", {{"secret", "for the app only"}});
                after_ms(500, [view, report, committed, file] {
                    run_js(view, "return JSON.stringify(window.__leaked === undefined ? null : window.__leaked);",
                           [report, committed, file](Json leaked) {
                               (*report)["foreignEvent"] = leaked;
                               (*report)["heldReplyDropped"] = g_held_reply_dropped.load();
                               (*report)["replyUnrefsOffLoop"] = g_reply_unrefs_off_loop.load();
                               (*report)["committed"] = *committed;
                               finish(file, *report, 0);
                           });
                });
            });
        }
    });
    // Limits the whole run. The partial results go under "timeout" with status 1, which shows how
    // far the chain got; finish() ends the process first when all goes well.
    after_ms(60000, [file, report] { finish(file, {{"timeout", *report}}, 1); });
    gtk_main();
    return 1;
}

// For a line "VmRSS:    5120 kB", substr(6) skips the label, and stol skips the blanks and stops
// at the unit, giving 5120. A process that has already ended, or has no such line, counts as 0.
long rss_kb(const std::string& status_file) {
    std::ifstream in(status_file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Resident memory of this process and of its child processes (the web engine's helpers).
Json memory_now() {
    // Sums the direct children only; a process started by a child is not included.
    long children = 0;
    const std::string self = std::to_string(getpid());
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            const std::string pid = entry->d_name;
            // Only the all-digit names in /proc are processes.
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The second field is the program name in parentheses, and it may itself contain
            // blanks or a ')'. Taking the last ')' avoids both: "42 (a) b) S 7" leaves "S 7", so
            // the state is S and the parent is 7.
            const auto close = text.rfind(')');
            // A process that ended after the folder was read gives empty text and is skipped.
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string state, ppid;
            fields >> state >> ppid;
            if (ppid == self) children += rss_kb("/proc/" + pid + "/status");
        }
        closedir(dir);
    }
    return {{"uiRssKb", rss_kb("/proc/self/status")}, {"childRssKb", children}};
}

// On Linux this clock is shared by all processes since boot, so the raw values in the report can
// be compared with a reading taken outside this process.
long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The last part of each benchmark. The caller must already have put __benchCall into the page; the
// steps after it only collect figures.
void bench_report_after_round_trip(WebKitWebView* view, const std::string& file, long long started_ns) {
    run_js(view, "await window.__benchCall(); return 'done';", [view, file, started_ns](Json) {
        // Taken first in the callback, so the waiting and the later scripts do not count. It is a
        // point in time: the duration is roundTripNs minus mainStartNs.
        const long long round_trip = monotonic_ns();
        after_ms(1000, [view, file, started_ns, round_trip] {
            // Memory is read after a second of settling and before the two reporting scripts run,
            // so their cost is not included.
            Json report = memory_now();
            report["mainStartNs"] = started_ns;
            report["roundTripNs"] = round_trip;
            // What the app page started with (the blank page has none), and the theme its start
            // applied, read a second after the round trip rather than at the end of the load: under
            // load the theme was at times not yet applied then.
            run_js(view,
                   "const p = window.__benchPage;"
                   "return JSON.stringify(p ? { ...p, theme: document.documentElement.getAttribute('data-theme') } : null);",
                   [view, file, report](Json page) mutable {
                report["page"] = page;
                // Where the page's load went: its navigation phases, in ms from the navigation's start.
                run_js(view,
                       "const n=performance.getEntriesByType('navigation')[0];const r=(x)=>Math.round(x*10)/10;"
                       "return JSON.stringify(n?{responseEnd:r(n.responseEnd),domInteractive:r(n.domInteractive),"
                       "domContentLoadedEnd:r(n.domContentLoadedEventEnd),loadEventEnd:r(n.loadEventEnd)}:null);",
                       [file, report](Json timing) mutable {
                           report["timing"] = timing;
                           // Written only here, once page and timing are both in; each lambda
                           // carries its own copy of the report.
                           finish(file, report, 0);
                       });
            });
        });
    });
}

// Measures the engine alone: the handler answers null directly, with no dispatcher, page host or
// page content. With console_settings the view gets the console's settings, so the two variants
// show what those settings cost.
int bench_blank(const std::string& file, long long started_ns, bool console_settings) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         // The answer must be made in the JavaScript context of the message it
                         // replies to.
                         JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), "null");
                         webkit_script_message_reply_return_value(reply, answer);
                         // The reply call does not take over this reference. Returning TRUE
                         // afterwards tells WebKit that the message was handled.
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     nullptr);
    // Registered after the signal is connected, so no message can arrive without a handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    WebKitSettings* settings = console_settings ? app::new_page_view_settings() : webkit_settings_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    // The view keeps its own reference, so the one from creation is dropped here.
    g_object_unref(settings);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The same size as the console's main window, so the drawing surface is comparable between the
    // benchmarks.
    gtk_window_set_default_size(GTK_WINDOW(window), app::kMainWindowWidth, app::kMainWindowHeight);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Connected before the load starts, so its end cannot be missed. There is a single load, so no
    // flag is needed as in the other two benchmarks.
    on_load_finished(view, [view, file, started_ns](std::string) {
        run_js(view,
               "window.__benchCall=()=>window.webkit.messageHandlers.bench.postMessage({});return 'ok';",
               [view, file, started_ns](Json) { bench_report_after_round_trip(view, file, started_ns); });
    });
    webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

// The shipped windowed run, setup included; the round trip uses one of its own commands.
int bench_shipped(const std::string& file, long long started_ns, char* program) {
    // Only the program name is passed on, so the shipped command line does not see the benchmark
    // options.
    char* args[] = {program, nullptr};
    app::WindowedObserver observer;
    // Hooks in once the program's own setup has run, so the time measured from main() includes
    // that setup.
    observer.after_setup = [file, started_ns](app::PageHost& host) {
        WebKitWebView* view = host.web_view();
        if (!view) finish(file, {{"openError", "the main window did not open"}}, 1);
        // Only the first finished load is measured; a reload would otherwise start a second
        // report.
        auto done = std::make_shared<bool>(false);
        on_load_finished(view, [view, file, started_ns, done](std::string) {
            if (*done) return;
            *done = true;
            run_js(view, "window.__benchCall=()=>window.__WVHOST__.invoke('app_mode',{});return 'ok';",
                   [view, file, started_ns](Json) { bench_report_after_round_trip(view, file, started_ns); });
        });
        // Ends a run whose round trip never completes, with status 1 and a report that says only
        // "timeout".
        after_ms(60000, [file] { finish(file, {{"timeout", true}}, 1); });
    };
    return app::run_windowed(app::CommandLine::from_argv(1, args), app::built_services(), std::cerr, observer);
}

// Like the shipped benchmark, but over the test build's own page host and commands, with the echo
// command as the round trip.
int bench_app(app::PageHost& host, const std::string& file, long long started_ns) {
    if (auto error = host.open_main_window()) finish(file, {{"openError", *error}}, 1);
    WebKitWebView* view = host.web_view();
    auto done = std::make_shared<bool>(false);
    on_load_finished(view, [view, file, started_ns, done](std::string) {
        if (*done) return;
        *done = true;
        run_js(view,
               "window.__benchCall=()=>window.__WVHOST__.invoke('test_host_echo',{});"
               "window.__benchPage={values:window.__TOVREN_USER_VALUES__??null,"
               "recovery:window.__TOVREN_USER_RECOVERY__??null,revision:window.__TOVREN_USER_REVISION__??null};"
               "return 'ok';",
               [view, file, started_ns](Json) { bench_report_after_round_trip(view, file, started_ns); });
    });
    gtk_main();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Read before anything else, so GTK's start and the whole setup fall within the measured time.
    const long long started_ns = monotonic_ns();
    // Must come before gtk_init(): GLib remembers the XDG folders once it has looked them up, and
    // changing the environment is only sound while no other thread runs.
    use_scratch_for_unset_xdg_folders();
    g_loop_thread = g_thread_self();
    gtk_init(&argc, &argv);
    const auto bench = option(argc, argv, "--bench=");
    // This mode and the next return before the dispatcher, the test commands and the simulated
    // receiver exist, so none of them adds to the figures.
    if (bench && flag(argc, argv, "--blank")) return bench_blank(*bench, started_ns, flag(argc, argv, "--console-settings"));
    if (bench && flag(argc, argv, "--shipped-setup")) return bench_shipped(*bench, started_ns, argv[0]);

    // The program's first-run stored values; only the page check asks for hostile ones.
    const auto check = option(argc, argv, "--page-check=");
    app::PageGlobals globals;
    if (check) {
        // These strings would close the script element or break a line if they were written into
        // the page unescaped. The page check reports them back as the page saw them.
        globals.values = {{"tovren.theme", "light"}, {"tovren.note", "</script><b>\u2028\u2029"}};
        globals.recovery = "</script><script>alert(1)</script>\u2028\u2029";
        globals.revision = 3;
    }

    // The order of these objects matters: the dispatcher uses the table and the runtime, the
    // host's callback uses the dispatcher, and the simulated receiver uses the table and the host.
    // Each must be built after what it refers to.
    common::CommandTable commands;
    app::AsyncRuntime runtime;
    app::Dispatcher dispatcher(commands, runtime);
    app::PageHost host(
        [&dispatcher](std::string_view name, Json args, common::CallContext ctx,
                      std::function<void(common::Reply)> reply) {
            // Caught before the dispatcher because the test needs the reply function itself, to
            // decide which thread lets go of it last.
            if (name == "test_host_hold_reply") {
                // A worker answers, and lets go of its reply function only after the event loop
                // has delivered the answer: the worker is then the reply's last holder.
                std::thread([reply = std::move(reply)]() mutable {
                    reply(common::Reply::of("held"));
                    std::promise<void> delivered;
                    app::post_to_main_loop([&delivered] { delivered.set_value(); });
                    delivered.get_future().wait();
                    reply = nullptr;
                    // Set only after the release, so the report can tell a release that did happen
                    // from one that never came; g_reply_unrefs_off_loop shows whether it reached
                    // WebKit on the wrong thread.
                    g_held_reply_dropped = true;
                }).detach();
                return;
            }
            dispatcher.dispatch(name, std::move(args), std::move(ctx), std::move(reply));
        },
        [globals] { return common::Expected<app::PageGlobals>(globals); });
    test_support::add_test_host_commands(commands, host);
    test_support::SimHost sim(commands, host, flag(argc, argv, "--sim-receiver"));

    if (bench) return bench_app(host, *bench, started_ns);
    if (check) return page_check(host, *check);
    // Only the plain run ends when the window closes; the benchmark and the page check end through
    // finish().
    host.set_destroyed_handler([] { gtk_main_quit(); });
    if (auto error = host.open_main_window()) {
        std::cerr << *error << '\n';
        return 1;
    }
    gtk_main();
    // Leaves through exit_run() so that the scratch folder is removed. The objects above are not
    // destroyed.
    exit_run(0);
}
