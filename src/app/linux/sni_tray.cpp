/*
 * Puts a tray icon on the session bus as a StatusNotifierItem and serves its menu through a
 * dbusmenu server. SniTray::build exports the object and fills the menu before it asks for a bus
 * name and watches for the tray watcher; the callbacks of those two steps meet in
 * register_with_watcher. Clicks and menu choices come back through on_method and
 * on_item_activated, which hand them to the shared tray handlers with the stored TrayActions.
 * These callbacks reach Impl by raw pointer, so ~Impl has to undo the registrations before that
 * state goes.
 */
#include "app/linux/sni_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "app/host/page_policy.h"
#include "common/paths.h"

namespace app {
namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// GDBus dispatches by what this text declares, so a property added here also needs a value of the
// same type from Impl::property.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Counts items across the process, so two trays under one PID still get different bus names.
std::atomic<int> next_item_number{1};

// One pixmap in the item's format: ARGB32 in network byte order.
GVariant* pixmap_array(bool with_icon) {
    // The builder gets the full array type because an array without elements has nothing to infer
    // it from; without an icon the result is that empty array.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (with_icon) {
        const TrayIconImage rgba = tray_icon_image();
        std::vector<guint8> argb(rgba.size());
        // Alpha moves from the end of each pixel to the front: the bytes 10 20 30 FF become FF 10
        // 20 30. Working on single bytes keeps this order whatever the processor's endianness.
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            argb[i] = rgba[i + 3];
            argb[i + 1] = rgba[i];
            argb[i + 2] = rgba[i + 1];
            argb[i + 3] = rgba[i + 2];
        }
        // The variant copies argb, which ends with this block, and the builder takes over the
        // variant's floating reference through the "@" in its format.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", kTrayIconSize, kTrayIconSize, bytes);
    }
    return g_variant_builder_end(&builder);
}

}  // namespace

struct SniTray::Impl {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Zero in this id and the next two means "not set up", which tells ~Impl what there is to
    // undo.
    guint registration = 0;
    guint owner = 0;
    guint watch = 0;
    bool name_owned = false;
    bool watcher_present = false;
    std::string name;
    DbusmenuServer* server = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // Borrowed, as root holds the reference; stays null when the menu has no check entry.
    DbusmenuMenuitem* startup = nullptr;
    struct Item {
        std::string id;
        Impl* owner;
    };
    // Held by pointer so that an Item keeps its address when the vector grows: the signal handlers
    // were given that address.
    std::vector<std::unique_ptr<Item>> items;
    TrayActions actions;

    // Also cleans up after a build that failed half way. The bus goes last because unregistering
    // the object needs it. The items vector is destroyed after this body, so our references to the
    // menu are dropped before the records its signals point to.
    ~Impl() {
        if (watch) g_bus_unwatch_name(watch);
        if (owner) g_bus_unown_name(owner);
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (server) g_object_unref(server);
        if (root) g_object_unref(root);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }

    // The watcher is told once both the name is ours and a watcher listens; again after it restarts.
    void register_with_watcher() {
        if (!name_owned || !watcher_present) return;
        // Sent without waiting: there is no callback, so the reply is dropped and the event loop
        // is not held up.
        g_dbus_connection_call(bus, kSniWatcherName, kSniWatcherPath, kSniWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    }

    // Makes a fresh value for each read, and GDBus takes it over. The last line returns a string,
    // so a property of another type must have its own branch above it.
    GVariant* property(const char* prop) const {
        std::string_view p(prop);
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(common::kAppIdentifier);
        if (p == "Title") return g_variant_new_string(std::string(kMainWindowTitle).c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmap_array(true);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_array(false);
        if (p == "ToolTip") {
            // The fields are icon name, icon pixmaps, title and text; our tooltip goes in as the
            // title.
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_array(false), std::string(kTrayTooltip).c_str(), "");
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kSniMenuPath);
        return g_variant_new_string("");  // the icon, overlay and attention names and the movie
    }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<SniTray::Impl*>(data);
    // The methods return nothing, so the reply is empty; it is sent before the action so that the
    // host need not wait for it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Hosts call Activate for the left button; the menu belongs to the right one, via dbusmenu.
    const TrayClick click = std::string_view(method) == "Activate" ? TrayClick::LeftRelease : TrayClick::Other;
    handle_tray_icon_event(click, impl->actions);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                          gpointer data) {
    return static_cast<SniTray::Impl*>(data)->property(prop);
}

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* item = static_cast<SniTray::Impl::Item*>(data);
    // Only the entry's id is passed on; the check mark is not changed here but through set_check.
    handle_tray_menu_event(item->id, item->owner->actions);
}

// The null slot is the property setter: kItemXml declares its properties read-only.
const GDBusInterfaceVTable kItemVTable = {on_method, on_get_property, nullptr, {}};

void set_check(DbusmenuMenuitem* item, bool checked) {
    dbusmenu_menuitem_property_set_int(
        item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

}  // namespace

bool session_bus_available() {
    GError* error = nullptr;
    // GDBus shares one session connection within the process, so the unref below gives up only our
    // own reference to it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (!bus) return false;
    g_object_unref(bus);
    return true;
}

common::Expected<std::unique_ptr<SniTray>> SniTray::build(bool startup_checked, TrayActions actions) {
    // Impl is shared so that set_startup_checked can keep a weak reference to it. On an early
    // return below, its destructor releases what was already set up.
    auto impl = std::make_shared<Impl>();
    impl->actions = std::move(actions);
    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Copies the message before freeing the error, then resets the pointer, since GLib expects it
    // to be null when it is passed to another call.
    auto take_error = [&error] {
        std::string text = error ? error->message : "unknown D-Bus error";
        if (error) g_error_free(error);
        error = nullptr;
        return text;
    };
    if (!impl->bus) return common::Unexpected(take_error());
    impl->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!impl->node) return common::Unexpected(take_error());
    // The object is exported before the name is requested, so a host that hears of the item can
    // read it at once.
    impl->registration = g_dbus_connection_register_object(
        impl->bus, kSniObjectPath, g_dbus_node_info_lookup_interface(impl->node, kItemInterface), &kItemVTable,
        impl.get(), nullptr, &error);
    if (!impl->registration) return common::Unexpected(take_error());

    impl->root = dbusmenu_menuitem_new();
    for (const auto& entry : tray_menu(startup_checked)) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        if (entry.kind == TrayMenuEntry::Kind::Check) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
            set_check(item, entry.checked);
            impl->startup = item;
        }
        impl->items.push_back(std::make_unique<Impl::Item>(Impl::Item{entry.id, impl.get()}));
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                         impl->items.back().get());
        dbusmenu_menuitem_child_append(impl->root, item);
        g_object_unref(item);  // the root holds it
    }
    impl->server = dbusmenu_server_new(kSniMenuPath);
    dbusmenu_server_set_root(impl->server, impl->root);

    // With PID 4321 the first item is named "org.kde.StatusNotifierItem-4321-1" and the next one
    // ends in "-2".
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_item_number++);
    // The name and the watcher can turn up in either order: the callback that comes first finds
    // the other flag false and sends nothing, and the second one registers the item.
    impl->owner = g_bus_own_name_on_connection(
        impl->bus, impl->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->name_owned = true;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->name_owned = false; },
        impl.get(), nullptr);
    impl->watch = g_bus_watch_name_on_connection(
        impl->bus, kSniWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->watcher_present = true;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->watcher_present = false; },
        impl.get(), nullptr);
    return std::unique_ptr<SniTray>(new SniTray(std::move(impl)));
}

// Queued jobs hold only weak references, so they do not keep the item on the bus after this.
SniTray::~SniTray() = default;

void SniTray::set_startup_checked(bool checked) {
    struct Job {
        std::weak_ptr<Impl> impl;
        bool checked;
    };
    // The null context is GLib's default one: the job runs at once when the caller owns that
    // context and is queued to it otherwise.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            // The tray may have gone while the job was queued; lock() then gives null and nothing
            // happens. While the job runs, the locked pointer keeps Impl alive.
            if (auto impl = job->impl.lock(); impl && impl->startup) set_check(impl->startup, job->checked);
            return G_SOURCE_REMOVE;
        },
        new Job{impl_, checked}, [](gpointer data) { delete static_cast<Job*>(data); });
}

const std::string& SniTray::bus_name() const { return impl_->name; }

}  // namespace app
