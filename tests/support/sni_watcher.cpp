/*
 * Answers the org.kde.StatusNotifierWatcher interface over GDBus and keeps the service strings
 * that items register. The constructor only sets things up; method calls and name ownership arrive
 * as callbacks once a caller iterates the main context, usually through the polling loop at the
 * end. The callbacks receive the object as their data pointer and share its item list, so it must
 * outlive them.
 */
#include "support/sni_watcher.h"

#include <gio/gio.h>

#include <chrono>

namespace test_support {
namespace {

// GDBus checks incoming calls against this description, so the handler can unpack its one string
// argument without testing the type.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";


}  // namespace

SniWatcher::SniWatcher() {
    // Without a session bus the pointer stays null and connected() reports false.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    // A private connection, so the watcher's name is not on the connection of the item under test.
    const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // Drops only this reference; the shared connection may have other users.
    g_object_unref(bus_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return;
    auto* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    node_ = node;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
                const gchar* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                // The unpacked string is borrowed from the parameters, so the list stores its own
                // copy.
                static_cast<SniWatcher*>(data)->items_.emplace_back(service);
            }
            // Host registrations get this empty reply too, but are not recorded.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer data) -> GVariant* {
            std::string_view p(prop);
            if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (p == "ProtocolVersion") return g_variant_new_int32(0);
            // Only the item list is left here; the explicit type makes an empty list a valid empty
            // array.
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& item : static_cast<SniWatcher*>(data)->items_) g_variant_builder_add(&b, "s", item.c_str());
            return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // Requested after the object is exported, so a client that sees the name appear finds the
    // object there.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<SniWatcher*>(data)->owned_ = true; },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<SniWatcher*>(data)->owned_ = false; }, this,
        nullptr);
}

SniWatcher::~SniWatcher() {
    // Withdraws the name and object before the connection they live on is closed; zero ids mean
    // setup stopped early.
    if (owner_) g_bus_unown_name(owner_);
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (node_) g_dbus_node_info_unref(static_cast<GDBusNodeInfo*>(node_));
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
}

bool SniWatcher::iterate_until_impl(bool (*done)(void*), void* ctx) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(ctx)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // FALSE keeps an idle context from blocking past the deadline.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

}  // namespace test_support
