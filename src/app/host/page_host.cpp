/*
 * Shows the page in one GTK window around a WebKit view, serves its files from the embedded assets
 * under the app's own scheme, and carries calls and events between page and program.
 * open_main_window builds the window. A page message passes the checks in on_message and goes to
 * the invoke callback, and its answer returns through PendingReply on the event-loop thread.
 * Events travel the other way, as scripts that emit_record queues for the view. The signal
 * handlers and public methods share one Impl, and the window functions belong on the event-loop
 * thread.
 */
#include "app/host/page_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <string_view>

#include "app/host/assets.h"
#include "app/host/bridge_call.h"
#include "app/host/main_loop.h"
#include "common/files.h"
#include "common/paths.h"

namespace app {
namespace {

constexpr const char* kMessageHandler = "wvhost";

// Looks at the address the view has now, so the answer can change as the view navigates. A null
// view, or an address without an origin, gives false.
bool shows_app_origin(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    const auto origin = uri ? url_origin(uri) : std::nullopt;
    return origin && *origin == kAppOrigin;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto origin = url_origin(uri ? uri : "");
    std::optional<LoadedAsset> asset;
    // Another origin under the same scheme gets the same 404 as an unknown path, without a table
    // lookup.
    if (origin && *origin == kAppOrigin) asset = load_embedded_asset(webkit_uri_scheme_request_get_path(request));
    const bool found = asset.has_value();
    if (!found) asset = LoadedAsset{"not found", "text/plain; charset=utf-8"};

    // g_bytes_new copies the body, so the stream stays valid when WebKit reads it after asset has
    // gone out of scope.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "cache-control", std::string(kCacheControl).c_str());
    soup_message_headers_replace(headers, "content-security-policy", std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The web view keeps its data (the local storage, which holds the preset banks) in
// <data home>/<program name> and its caches in <cache home>/<program name>. They stay where they
// are; before the web view starts they are made this user's alone. Files the engine creates
// during a run take its default mode inside these folders and are tightened at the next start.
void make_web_data_private() {
    const char* name = g_get_prgname();
    // The name must be a single path component: an empty one would make the user's whole data
    // folder the target of the tightening below, and a slash would lead into some other folder.
    if (!name || !*name || std::string_view(name).find('/') != std::string_view::npos) return;
    const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / name;
    const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / name;
    (void)common::create_private_dirs(data / "localstorage");
    (void)common::create_private_dirs(cache);
    // Folders that existed before are covered along with new ones. The cache folder itself is
    // tightened, but the files in it are not visited.
    for (const auto& dir : {data, data / "localstorage", cache}) common::tighten_dir(dir);
    common::tighten_files_in(data);
    common::tighten_files_in(data / "localstorage");
}

void register_scheme_once() {
    // The default web context lasts as long as the process, so the scheme is registered once even
    // when the window is destroyed and built again. The plain flag relies on calls coming from one
    // thread.
    static bool done = false;
    if (done) return;
    done = true;
    make_web_data_private();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
}

// Answers one bridge call exactly once, on the event-loop thread, from whichever thread replies.
// A call whose reply function is dropped unanswered still settles, with an error.
// The references are handed to the event loop with the answer and released there: the last
// holder of this object is often a worker thread, and the reply and its script context must
// never be freed off the event-loop thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // The exchange lets one caller win when several threads answer at once; the destructor takes
    // part in the same contest.
    std::atomic<bool> answered{false};

    // Takes its own references, because the answer may come long after the message handler has
    // returned.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // No release is needed here: finish gives up both references, either now or in the earlier
    // answer.
    ~PendingReply() {
        if (!answered.exchange(true)) finish(reply, context, common::Reply::fail("command ended without a reply"));
    }

    void answer(common::Reply result) {
        if (answered.exchange(true)) return;
        finish(reply, context, std::move(result));
    }

    // Takes one reference each of reply and context.
    static void finish(WebKitScriptMessageReply* reply, JSCContext* context, common::Reply result) {
        // Captures the two pointers and not the object, which may be destroyed before the queued
        // work runs.
        post_to_main_loop([reply, context, result = std::move(result)] {
            if (result.ok) {
                // The reply goes over as its JSON text, parsed by the page: handing over an object
                // loses its key order on the way, so a page comparing replies saw a change each time.
                const std::string json = result.value_text();
                JSCValue* value = jsc_value_new_string(context, json.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, result.error.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
};

}  // namespace

// The caller owns the returned reference.
WebKitSettings* new_page_view_settings() {
    WebKitSettings* settings = webkit_settings_new();
    // Painted in the web process without the GL compositor: the pages use no WebGL, video or 3D
    // layers, and the compositor's GL context (a software one without a GPU) took more than
    // 100 MB and woke its threads every frame.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

// The signal handlers receive this as a raw data pointer. Shared ownership exists for emit_record,
// whose queued work holds a weak reference and so notices when the host is gone.
struct PageHost::Impl {
    InvokeCallback invoke;
    PageGlobalsProvider globals;
    std::function<void()> on_close_request;
    std::function<void()> on_destroyed;
    std::function<void()> on_changed;
    // Set by build and cleared with view in on_destroy. GTK owns the widgets, so neither pointer
    // keeps anything alive.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Renewed for each window built and given to the page through the host script; on_message
    // expects it back with every call.
    std::string nonce;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Created before the checks so that each way out of this handler answers through it.
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        // Checked before the conversion to JSON, so a message from another origin is refused
        // without parsing anything.
        if (!shows_app_origin(self->view)) {
            pending->answer(common::Reply::fail(std::string(kBridgeRefused)));
            // TRUE tells WebKit that the reply is taken care of here, although it is sent later
            // from the event loop.
            return TRUE;
        }
        char* text = jsc_value_to_json(value, 0);
        // A value with no JSON form can give null; it is read as empty text, which the parser
        // refuses with an error for the page.
        auto call = parse_bridge_call(text ? text : "");
        g_free(text);
        if (!call) {
            pending->answer(common::Reply::fail(call.error()));
            return TRUE;
        }
        // The call's nonce is optional, and an absent one compares unequal to any string, so it is
        // refused like a wrong one.
        if (call->nonce != self->nonce) {
            pending->answer(common::Reply::fail(std::string(kBridgeRefused)));
            return TRUE;
        }
        try {
            // The reply function may run before invoke returns or later on another thread; its
            // copy of pending keeps the reply alive until then.
            self->invoke(call->name, std::move(call->args), common::CallContext{std::string(kMainWindowLabel)},
                         [pending](common::Reply result) { pending->answer(std::move(result)); });
        } catch (const std::exception& e) {
            // Has no effect if the callback had already replied before the exception.
            pending->answer(common::Reply::fail(e.what()));
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);  // one window only
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // FALSE leaves the decision to WebKit's default, which lets the navigation go on; a
        // missing address is refused.
        if (uri && allow_navigation(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // FALSE lets GTK destroy the window, and TRUE keeps it open, so an installed handler must
        // hide or destroy the window itself.
        if (!self->on_close_request) return FALSE;
        self->on_close_request();
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Both pointers are cleared before the callbacks, so a callback sees that no window
        // exists, and one that calls open_main_window builds a new window instead of presenting
        // the one being destroyed.
        self->window = nullptr;
        self->view = nullptr;
        if (self->on_destroyed) self->on_destroyed();
        if (self->on_changed) self->on_changed();
    }

    static void on_window_changed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->on_changed) self->on_changed();
    }
    // A notify signal passes a GParamSpec before the data pointer, so on_window_changed cannot be
    // connected to it directly.
    static void on_focus_changed(GObject*, GParamSpec*, gpointer data) { on_window_changed(nullptr, data); }

    // Expects that no window exists. The scripts and the message handler go into the content
    // manager before the view is created with it, and the signals are connected before the load,
    // so the first navigation already passes on_decide_policy.
    void build(const PageGlobals& page_globals) {
        register_scheme_once();
        nonce = random_token();

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Limits the injected scripts, and with them the nonce, to pages of the app's origin; the
        // top-frame setting below keeps them out of embedded frames.
        const std::string allowed = std::string(kAppOrigin) + "/*";
        const char* allow_list[] = {allowed.c_str(), nullptr};
        auto add_script = [&](const std::string& source) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        };
        for (const std::string& source : page_init_scripts(page_globals)) add_script(source);
        add_script(host_api_script({{"transport", "webkit"},
                                    {"handler", kMessageHandler},
                                    {"nonce", nonce},
                                    {"origin", std::string(kAppOrigin)}}));
        // The part after "::" selects messages for this handler name. Connecting before the
        // registration leaves no moment in which a message could arrive unheard.
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                         G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

        WebKitSettings* settings = new_page_view_settings();
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
        // The view holds its own references to the settings and the content manager, so the ones
        // from their creation are dropped.
        g_object_unref(settings);
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, std::string(kMainWindowLabel).c_str());
        gtk_window_set_role(GTK_WINDOW(window), std::string(kMainWindowLabel).c_str());
        gtk_window_set_title(GTK_WINDOW(window), std::string(kMainWindowTitle).c_str());
        // The launcher's icon (installed under hicolor), so the window and task switcher show it too.
        gtk_window_set_icon_name(GTK_WINDOW(window), common::kAppIdentifier);
        gtk_window_set_default_size(GTK_WINDOW(window), kMainWindowWidth, kMainWindowHeight);
        GdkGeometry hints{};
        hints.min_width = kMainWindowMinWidth;
        hints.min_height = kMainWindowMinHeight;
        // The mask names the fields GTK reads, so the zeroed rest of the geometry has no effect.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // The window now owns the view, and destroying the window destroys both.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
        // Connected before gtk_widget_show_all, so the first showing is reported as well.
        for (const char* signal : {"show", "hide", "map", "unmap"})
            g_signal_connect(window, signal, G_CALLBACK(on_window_changed), this);
        g_signal_connect(window, "notify::is-active", G_CALLBACK(on_focus_changed), this);
        webkit_web_view_load_uri(view, std::string(kAppStartUrl).c_str());
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    }
};

PageHost::PageHost(InvokeCallback invoke, PageGlobalsProvider globals) : impl_(std::make_shared<Impl>()) {
    impl_->invoke = std::move(invoke);
    impl_->globals = std::move(globals);
}

// The signal handlers hold a raw Impl pointer, so the window has to go while impl_ is still alive.
// on_destroy calls the installed handlers during this, so what they capture must still exist.
PageHost::~PageHost() {
    destroy_main_window();
}

// Returns nothing on success and an error text otherwise. A failing globals provider is reported
// the same way whether it throws or returns an error, and no window is built then.
std::optional<std::string> PageHost::open_main_window() {
    if (impl_->window) {
        gtk_widget_show(impl_->window);
        // Showing a minimised window does not restore it, hence the separate call.
        gtk_window_deiconify(GTK_WINDOW(impl_->window));
        gtk_window_present(GTK_WINDOW(impl_->window));
        return std::nullopt;
    }
    common::Expected<PageGlobals> globals = PageGlobals{};
    try {
        if (impl_->globals) globals = impl_->globals();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    if (!globals) return globals.error();
    try {
        impl_->build(globals.value());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

bool PageHost::main_window_exists() const {
    return impl_->window != nullptr;
}

bool PageHost::main_window_focused() const {
    return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window));
}

// The page keeps running while hidden, and open_main_window shows the same page again.
void PageHost::hide_main_window() {
    if (impl_->window) gtk_widget_hide(impl_->window);
}

void PageHost::destroy_main_window() {
    // on_destroy runs within this call and clears the pointer, so calling again does nothing.
    if (impl_->window) gtk_widget_destroy(impl_->window);
}

void PageHost::set_close_request_handler(std::function<void()> handler) {
    impl_->on_close_request = std::move(handler);
}

void PageHost::set_destroyed_handler(std::function<void()> handler) {
    impl_->on_destroyed = std::move(handler);
}

// There is one slot, so a new handler replaces the earlier one; PageHostConsoleWindow takes it
// when constructed.
void PageHost::set_window_changed_handler(std::function<void()> handler) {
    impl_->on_changed = std::move(handler);
}

GtkWindow* PageHost::window() const {
    return impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}

WebKitWebView* PageHost::web_view() const {
    return impl_->view;
}

// A generic payload keeps its byte order of keys when it becomes an ordered value.
void PageHost::emit(std::string_view event, const common::Json& payload) { emit_record(event, payload); }

// Event "tick" with {"n":1} becomes window.__dispatch&&window.__dispatch("tick",{"n":1}); where
// nothing needs escaping. The && drops the event quietly while the page has not defined the
// function.
void PageHost::emit_record(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string script = "window.__dispatch&&window.__dispatch(" + escape_script_json(std::string(event)) + "," +
                         escape_script_json(payload) + ");";
    std::weak_ptr<Impl> weak = impl_;
    post_to_main_loop([weak, script = std::move(script)] {
        // Checked when the work runs and not when it is queued, since the window may close or
        // navigate in between; a closed window has a null view and fails the origin test.
        auto self = weak.lock();
        // Native events carry the user's data: only the app's own page receives them.
        if (!self || !shows_app_origin(self->view)) return;
        // The length -1 means the script is null-terminated. No callback is given, so the script's
        // result and errors are not reported.
        webkit_web_view_evaluate_javascript(self->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
}

}  // namespace app
