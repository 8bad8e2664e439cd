#pragma once
// The main window and the pages it hosts: a GTK window with one WebKit view showing the embedded
// pages from wvhost://localhost/, the command bridge from the pages to an invoke callback, and
// the emitter of native events to the pages. Independent of the dispatcher.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/page_policy.h"
#include "common/commands.h"
#include "common/expected.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebView WebKitWebView;

namespace app {

// The settings of the console's web view, a new reference (the benchmarks' blank page takes
// them too, to show what the pages themselves cost).
WebKitSettings* new_page_view_settings();

// Runs one page command and answers through `reply` exactly once, on any thread.
using InvokeCallback = std::function<void(std::string_view name, common::Json args, common::CallContext ctx,
                                          std::function<void(common::Reply)> reply)>;

// The page globals for a window about to be built, or the error text that stops the build.
using PageGlobalsProvider = std::function<common::Expected<PageGlobals>()>;

class PageHost final : public common::EventSink {
public:
    PageHost(InvokeCallback invoke, PageGlobalsProvider globals);
    ~PageHost() override;
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // Event-loop thread only.
    // Shows, unminimises and focuses the window labelled "main", or builds it; the error text otherwise.
    std::optional<std::string> open_main_window();
    bool main_window_exists() const;
    bool main_window_focused() const;
    void hide_main_window();
    void destroy_main_window();  // raises no close request
    // While set, the window's close button only calls this and the window stays.
    void set_close_request_handler(std::function<void()> handler);
    void set_destroyed_handler(std::function<void()> handler);
    // Called after the window was shown, hidden, mapped, unmapped, focused or unfocused, or destroyed.
    void set_window_changed_handler(std::function<void()> handler);
    GtkWindow* window() const;        // null without a window
    WebKitWebView* web_view() const;  // null without a window

    // Any thread: delivered to the app page of the window, if one is showing.
    void emit(std::string_view event, const common::Json& payload) override;
    void emit_record(std::string_view event, const nlohmann::ordered_json& payload) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The text a call from outside the app's pages is refused with.
inline constexpr std::string_view kBridgeRefused = "command bridge refused a caller outside the app origin";

}  // namespace app
