#include "app/linux/libnotify_notifier.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <libnotify/notify.h>

namespace app {
namespace {

inline constexpr char kBodyMarkupCap[] = "body-markup";
inline constexpr char kDesktopEntryHint[] = "desktop-entry";
inline constexpr char kInitFailed[] = "通知服务初始化失败";

// libnotify's state is process-wide, so every instance shares one lock.
std::mutex& libnotify_mutex() {
    static std::mutex m;
    return m;
}

// Servers that announce body markup read the body as markup; the others show it as it is.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    // Unknown capabilities: escape, so no text of ours is ever read as markup.
    if (!caps) return true;
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (c->data && std::strcmp(static_cast<const char*>(c->data), kBodyMarkupCap) == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

// libnotify binds its service proxy, and so the dispatch of the service's signals, to the
// thread-default main context of its first call. Every call runs with this private context pushed
// and drains it before leaving, so those signals reach libnotify only under the lock and never on
// the window's main loop.
class PrivateContext {
public:
    explicit PrivateContext(GMainContext* ctx) : ctx_(ctx) { g_main_context_push_thread_default(ctx_); }
    ~PrivateContext() {
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

private:
    GMainContext* ctx_;
};

GMainContext* libnotify_context() {
    static GMainContext* ctx = g_main_context_new();
    return ctx;
}

class LibnotifyNotifier final : public Notifier {
public:
    ~LibnotifyNotifier() override {
        std::lock_guard lock(libnotify_mutex());
        for (auto& [tag, n] : by_tag_) g_object_unref(n);
    }

    std::optional<std::string> register_app(std::string_view app_id, std::string_view display_name) override {
        std::lock_guard lock(libnotify_mutex());
        PrivateContext context(libnotify_context());
        app_id_ = std::string(app_id);
        display_name_ = std::string(display_name);
        return init_locked();
    }

    std::optional<std::string> show(const std::string& tag, const std::string& title,
                                    const std::string& body) override {
        std::lock_guard lock(libnotify_mutex());
        PrivateContext context(libnotify_context());
        if (auto e = init_locked()) return std::string(kStepToastNotifier) + ": " + *e;
        const std::string shown_body = server_reads_body_markup() ? escape_xml_text(body) : body;
        // One notification object per tag: showing it again keeps its id, so the service
        // replaces the earlier one instead of adding another.
        NotifyNotification* n = nullptr;
        if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
            n = it->second;
            notify_notification_update(n, title.c_str(), shown_body.c_str(), nullptr);
        } else {
            n = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
            if (!n) return std::string(kStepToastNotification) + ": " + kInitFailed;
            by_tag_.emplace(tag, n);
        }
        if (!app_id_.empty()) notify_notification_set_hint_string(n, kDesktopEntryHint, app_id_.c_str());
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            std::string text = error && error->message ? error->message : kInitFailed;
            if (error) g_error_free(error);
            return std::string(kStepShow) + ": " + text;
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> init_locked() {
        if (notify_is_initted()) {
            if (!display_name_.empty()) notify_set_app_name(display_name_.c_str());
            return std::nullopt;
        }
        const std::string name = display_name_.empty() ? std::string(kNotificationDisplayName) : display_name_;
        if (!notify_init(name.c_str())) return std::string(kInitFailed);
        return std::nullopt;
    }

    std::string app_id_;
    std::string display_name_;
    std::map<std::string, NotifyNotification*> by_tag_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

std::shared_ptr<Notifier> desktop_notifier() {
    static std::shared_ptr<Notifier> notifier = make_libnotify_notifier();
    return notifier;
}

}  // namespace app
