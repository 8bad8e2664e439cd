// Tray: the menu model and icon, what entries and clicks do, and the item as a tray host reads it
// over D-Bus.
#include <gio/gio.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/linux/sni_tray.h"
#include "app/tray.h"
#include "support/sni_watcher.h"

namespace app {
namespace {

// The menu is built for both states of the log-on setting, and `checked` may change just the
// second entry; ids, kinds, texts and order stay the same.
TEST(TrayMenu, EntriesInOrderWithTheirTexts) {
    for (bool checked : {false, true}) {
        auto menu = tray_menu(checked);
        // Asserted because the loop uses menu indexes on the four-element `expected` array.
        ASSERT_EQ(menu.size(), 4u);
        const struct {
            const char* id;
            TrayMenuEntry::Kind kind;
            const char* text;
        } expected[] = {
            {"open", TrayMenuEntry::Kind::Plain, "打开控制台"},
            {"startup", TrayMenuEntry::Kind::Check, "登录后自动连接"},
            {"game-pause", TrayMenuEntry::Kind::Plain, "暂停 / 恢复游戏预设自动切换"},
            {"quit", TrayMenuEntry::Kind::Plain, "退出并断开连接"},
        };
        for (std::size_t i = 0; i < menu.size(); ++i) {
            EXPECT_EQ(menu[i].id, expected[i].id);
            EXPECT_EQ(menu[i].kind, expected[i].kind);
            EXPECT_EQ(menu[i].text, expected[i].text);
            EXPECT_TRUE(menu[i].enabled);
            EXPECT_EQ(menu[i].checked, i == 1 && checked);
        }
    }
    EXPECT_EQ(kTrayTooltip, "Tovren · 原生 HID 自动连接");
}

TEST(TrayIcon, BlueSquareWhiteCardBluePlus) {
    const auto image = tray_icon_image();
    auto px = [&](int row, int col) {
        // Pixels are stored row by row with four bytes each, in the order red, green, blue, alpha.
        // Pixel (2,2), for example, starts at byte (2 * 32 + 2) * 4 = 264.
        const auto* p = &image[static_cast<std::size_t>((row * 32 + col) * 4)];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<int, 4> clear{0, 0, 0, 0}, blue{0x28, 0x5D, 0xE5, 255}, white{255, 255, 255, 255};
    // The probes sit on both sides of each edge. The square spans rows and columns 2 to 29, and
    // the card rows 11 to 21 and columns 7 to 24. The plus joins a bar over rows 15 to 17, columns
    // 8 to 14, with one over rows 13 to 19, columns 10 to 12.
    const struct {
        int row, col;
        std::array<int, 4> colour;
    } probes[] = {
        {0, 0, clear},   {1, 15, clear},  {2, 2, blue},    {29, 29, blue},  {30, 29, clear}, {29, 30, clear},
        {10, 7, blue},   {11, 6, blue},   {11, 7, white},  {21, 24, white}, {22, 24, blue},  {21, 25, blue},
        {15, 8, blue},   {17, 14, blue},  {15, 15, white}, {14, 8, white},  {13, 10, blue},  {19, 12, blue},
        {12, 13, white}, {20, 10, white}, {16, 11, blue},  {13, 9, white},
    };
    for (const auto& p : probes) EXPECT_EQ(px(p.row, p.col), p.colour) << p.row << "," << p.col;
    // Counting catches stray pixels that the probes miss. The expected totals are 165 white, 619
    // blue and 240 clear, which add up to 1024, so no pixel may have another colour such as a
    // blended edge.
    int whites = 0, blues = 0, clears = 0;
    for (int r = 0; r < 32; ++r) {
        for (int c = 0; c < 32; ++c) {
            auto v = px(r, c);
            whites += v == white;
            blues += v == blue;
            clears += v == clear;
        }
    }
    // The card is 11 x 18 less the plus (21 + 21 - 9 shared).
    EXPECT_EQ(whites, 11 * 18 - 33);
    EXPECT_EQ(blues, 28 * 28 - whites);
    EXPECT_EQ(clears, 32 * 32 - 28 * 28);
}

// The application icon is the same artwork at the hicolor sizes: twice the size doubles every
// pixel, and smaller or odd sizes keep the transparent margin, the card and the plus.
TEST(TrayIcon, ApplicationIconSizesKeepTheArtwork) {
    const auto small = tray_icon_image();
    const auto big = icon_image(64);
    ASSERT_EQ(big.size(), 64u * 64u * 4u);
    // Integer division maps each 2 x 2 block of the large image to one small pixel: (5,7) in the
    // large one is compared with (2,3) in the small one. Counting the differences gives a single
    // failure message instead of thousands.
    int differing = 0;
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c)
            for (int k = 0; k < 4; ++k)
                differing += big[static_cast<std::size_t>((r * 64 + c) * 4 + k)] !=
                             small[static_cast<std::size_t>(((r / 2) * 32 + c / 2) * 4 + k)];
    EXPECT_EQ(differing, 0);
    // The three-iterator form of std::equal reads as many bytes from the second image as `small`
    // holds. The temporary image lives until the end of the statement.
    EXPECT_TRUE(std::equal(small.begin(), small.end(), icon_image(32).begin()));

    for (int size : {16, 22, 24, 48, 128, 256}) {
        const auto image = icon_image(size);
        ASSERT_EQ(image.size(), static_cast<std::size_t>(size * size * 4)) << size;
        auto at = [&](double y, double x) {  // a point of the 32-unit artwork
            // Scales artwork units to pixels and truncates. At size 16 the point (16.5, 11.5)
            // becomes 8.25 and 5.75, so pixel (8,5); at size 22 it becomes pixel (11,7).
            const auto row = static_cast<int>(y * size / 32), col = static_cast<int>(x * size / 32);
            const auto* p = &image[static_cast<std::size_t>((row * size + col) * 4)];
            return std::array<int, 4>{p[0], p[1], p[2], p[3]};
        };
        const std::array<int, 4> clear{0, 0, 0, 0}, blue{0x28, 0x5D, 0xE5, 255}, white{255, 255, 255, 255};
        // The points lie inside their areas and not on an edge, so that rounding at sizes like 22
        // cannot move them into a neighbouring colour.
        EXPECT_EQ(at(0.5, 0.5), clear) << size;
        EXPECT_EQ(at(31.5, 31.5), clear) << size;
        EXPECT_EQ(at(4, 4), blue) << size;
        EXPECT_EQ(at(16.5, 11.5), blue) << size;   // the plus
        EXPECT_EQ(at(16.5, 20.5), white) << size;  // the card
    }
}

// Records what the tray's entries asked for.
struct Recorder {
    int opens = 0, pauses = 0, quits = 0;
    std::vector<bool> sets;
    // What autostart_status answers: by default readable and off. A test can store an error here
    // to act as an unreadable setting.
    common::Expected<bool> status = false;

    // The lambdas capture `this`, so the Recorder must outlive the actions it hands out, and a
    // later change to `status` is still seen.
    TrayActions actions() {
        TrayActions a;
        // Returns a message as a failed open would, so the handlers are exercised with a result
        // they have to cope with.
        a.open_main_window = [this]() -> std::optional<std::string> {
            ++opens;
            return "ignored";
        };
        a.autostart_status = [this] { return status; };
        // Records the requested state and then reports an error, so no test can depend on the
        // setting having really changed.
        a.set_autostart = [this](bool on) -> common::Expected<bool> {
            sets.push_back(on);
            return common::Unexpected(std::string("ignored"));
        };
        a.toggle_game_pause = [this] { ++pauses; };
        a.quit = [this] { ++quits; };
        return a;
    }
};

// The expected counts cover all recorded actions in each row, so an entry that also triggers a
// second action fails as well.
TEST(TrayEvents, EntriesAndClicks) {
    struct Case {
        const char* name;
        std::function<void(const TrayActions&)> act;
        common::Expected<bool> status;
        int opens, pauses, quits;
        std::vector<bool> sets;
    };
    // "startup" is a toggle: it reads the status and asks for the opposite, so off gives {true}
    // and on gives {false}. When the status cannot be read nothing is set, because the opposite is
    // unknown. The "Open" row shows that ids are matched by exact case.
    const std::vector<Case> cases = {
        {"open", [](auto& a) { handle_tray_menu_event("open", a); }, false, 1, 0, 0, {}},
        {"startup when off", [](auto& a) { handle_tray_menu_event("startup", a); }, false, 0, 0, 0, {true}},
        {"startup when on", [](auto& a) { handle_tray_menu_event("startup", a); }, true, 0, 0, 0, {false}},
        {"startup when unreadable", [](auto& a) { handle_tray_menu_event("startup", a); }, common::Unexpected(std::string("denied")), 0,
         0, 0, {}},
        {"game pause", [](auto& a) { handle_tray_menu_event("game-pause", a); }, false, 0, 1, 0, {}},
        {"quit", [](auto& a) { handle_tray_menu_event("quit", a); }, false, 0, 0, 1, {}},
        {"unknown entry", [](auto& a) { handle_tray_menu_event("Open", a); }, false, 0, 0, 0, {}},
        {"left release", [](auto& a) { handle_tray_icon_event(TrayClick::LeftRelease, a); }, false, 1, 0, 0, {}},
        {"other click", [](auto& a) { handle_tray_icon_event(TrayClick::Other, a); }, false, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.status = c.status;
        c.act(r.actions());
        EXPECT_EQ(r.opens, c.opens);
        EXPECT_EQ(r.pauses, c.pauses);
        EXPECT_EQ(r.quits, c.quits);
        EXPECT_EQ(r.sets, c.sets);
    }
    // Entries whose action is not built do nothing.
    for (const char* id : {"open", "startup", "game-pause", "quit"}) handle_tray_menu_event(id, TrayActions{});
}

// One D-Bus call, answered while the default main context runs (the item answers there too).
GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
               const char* method, GVariant* params) {
    // Lives in this stack frame and is filled in by the callback through a raw pointer, so the
    // function keeps the main loop turning until `done` is set.
    struct Result {
        GVariant* value = nullptr;
        bool done = false;
    } result;
    // The call is asynchronous because the tray answers on the same main context: a blocking call
    // would stop the loop that has to produce the reply. The time limit is 5000 ms.
    g_dbus_connection_call(
        bus, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            // Gives null on an error, which the callback also records as a test failure. Callers
            // therefore just skip a null reply and need no message of their own.
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (error) {
                ADD_FAILURE() << error->message;
                g_error_free(error);
            }
            // Set after an error too; otherwise a refused call would keep the wait going until its
            // own limit.
            r->done = true;
        },
        &result);
    EXPECT_TRUE(test_support::SniWatcher::iterate_until([&] { return result.done; }));
    // The caller owns this reference and has to release it with g_variant_unref.
    return result.value;
}

// Properties.Get wraps its answer as a variant inside a tuple. This takes the inner value out and
// returns it with a reference of its own, so the outer reply can be released first. The caller
// releases the result.
GVariant* item_property(GDBusConnection* bus, const std::string& item, const char* name) {
    GVariant* reply = call(bus, item, kSniObjectPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
}

std::string string_property(GDBusConnection* bus, const std::string& item, const char* name) {
    GVariant* v = item_property(bus, item, name);
    if (!v) return "<missing>";
    // Object paths count as strings here because the Menu property is expected to be a path.
    // Another type is returned as its type string in angle brackets, such as "<b>" for a boolean,
    // so a mismatch shows up in the failure message.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "<" + std::string(g_variant_get_type_string(v)) + ">";
    g_variant_unref(v);
    return out;
}

struct MenuRow {
    int id;
    std::string label;
    // 0 or 1 as the menu sends it, or -1 when the entry has no toggle-state property.
    int toggle_state;
};

std::vector<MenuRow> menu_layout(GDBusConnection* bus, const std::string& item) {
    // Parent 0 is the root of the menu, depth -1 asks for all levels, and the empty name list asks
    // for all properties.
    GVariant* reply = call(bus, item, kSniMenuPath, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuRow> rows;
    if (!reply) return rows;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    // A layout node is (id, properties, children), so index 2 is the list of children. Its
    // elements are boxed in variants, which is why the loop unwraps each one before reading it.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuRow row{};
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
        // "&s" borrows the text from `props`, so it has to be copied into the row before `props`
        // is released.
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) row.label = label;
        // The lookup leaves its target alone when the key is missing, so this default has to be
        // set first.
        row.toggle_state = -1;
        g_variant_lookup(props, "toggle-state", "i", &row.toggle_state);
        rows.push_back(row);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return rows;
}

TEST(SniTray, RegistersAndReadsBackOverDBus) {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS") || !session_bus_available()) {
        GTEST_SKIP() << "no D-Bus session bus (scripts/test.sh starts one)";
    }
    // Plays the tray host's side on the bus. It must be ready before the tray is built, so that
    // the item has something to register with.
    test_support::SniWatcher watcher;
    ASSERT_TRUE(watcher.connected());
    ASSERT_TRUE(test_support::SniWatcher::iterate_until([&] { return watcher.ready(); }));

    // Declared before the tray and therefore destroyed after it, because the tray's actions point
    // into this object.
    Recorder r;
    auto built = SniTray::build(false, r.actions());
    ASSERT_TRUE(built.has_value()) << built.error();
    auto tray = std::move(built.value());
    // Other items on a shared test bus may register too; ours is found by its name.
    const std::string item = tray->bus_name();
    // Registration arrives as a D-Bus message, so the main loop has to run until the name appears
    // in the list.
    ASSERT_TRUE(test_support::SniWatcher::iterate_until([&] {
        return std::find(watcher.items().begin(), watcher.items().end(), item) != watcher.items().end();
    }));

    GDBusConnection* bus = watcher.bus();
    EXPECT_EQ(string_property(bus, item, "Id"), "com.tovren.console.native");
    EXPECT_EQ(string_property(bus, item, "Title"), "Tovren · 原生控制台");
    EXPECT_EQ(string_property(bus, item, "Status"), "Active");
    EXPECT_EQ(string_property(bus, item, "Menu"), kSniMenuPath);
    // A null value means the call failed and has already been recorded, so the remaining
    // properties can still be checked.
    if (GVariant* v = item_property(bus, item, "ItemIsMenu")) {
        EXPECT_FALSE(g_variant_get_boolean(v));  // so hosts send the left click as Activate
        g_variant_unref(v);
    }
    if (GVariant* v = item_property(bus, item, "ToolTip")) {
        // Element 2 of the tooltip structure is its title. The pointer borrows from `v`, so the
        // comparison comes before the release.
        const gchar* title = nullptr;
        g_variant_get_child(v, 2, "&s", &title);
        EXPECT_STREQ(title, "Tovren · 原生 HID 自动连接");
        g_variant_unref(v);
    }
    if (GVariant* v = item_property(bus, item, "IconPixmap")) {
        ASSERT_EQ(g_variant_n_children(v), 1u);
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &bytes);
        EXPECT_EQ(w, 32);
        EXPECT_EQ(h, 32);
        gsize n = 0;
        // Points into `bytes` without copying, so `bytes` is released after the pixel has been
        // compared.
        const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
        ASSERT_EQ(n, 32u * 32 * 4);
        // Pixel (2,2) is the blue square, in network-order ARGB.
        const std::size_t at = (2 * 32 + 2) * 4;
        // The same pixel is {0x28, 0x5D, 0xE5, 255} in the icon image. The tray protocol puts
        // alpha first, so the bytes must have been reordered on the way out.
        EXPECT_EQ((std::array<int, 4>{argb[at], argb[at + 1], argb[at + 2], argb[at + 3]}),
                  (std::array<int, 4>{255, 0x28, 0x5D, 0xE5}));
        g_variant_unref(bytes);
        g_variant_unref(v);
    }

    auto rows = menu_layout(bus, item);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].label, "打开控制台");
    EXPECT_EQ(rows[1].label, "登录后自动连接");
    // 0 and not -1: the entry does have a check mark, which is off because the tray was built with
    // false.
    EXPECT_EQ(rows[1].toggle_state, 0);
    EXPECT_EQ(rows[2].label, "暂停 / 恢复游戏预设自动切换");
    EXPECT_EQ(rows[3].label, "退出并断开连接");

    // The left click (Activate) opens the window; choosing entries runs their actions.
    g_variant_unref(call(bus, item, kSniObjectPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
    EXPECT_EQ(r.opens, 1);
    // Picks the log-on entry and the quit entry. The ids come from the layout just read, as a host
    // would do it, so the test does not depend on how they are numbered.
    for (int i : {1, 3}) {
        GVariant* reply = call(bus, item, kSniMenuPath, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", rows[i].id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
    }
    // The reply to Event does not show that the action has run, so the loop turns until both have
    // been recorded. Quit just counts here, and the tray stays usable for the steps below.
    EXPECT_TRUE(test_support::SniWatcher::iterate_until([&] { return r.quits == 1 && r.sets.size() == 1; }));
    // The recorded status is off, so the click asks for on.
    EXPECT_EQ(r.sets, std::vector<bool>{true});

    // The check mark follows the log-on entry.
    tray->set_startup_checked(true);
    // Reads the whole menu again on each try until the new state is visible to a host. The earlier
    // click had its change answered with an error, so the mark moves through set_startup_checked
    // here.
    EXPECT_TRUE(test_support::SniWatcher::iterate_until([&] { return menu_layout(bus, item)[1].toggle_state == 1; }));
}

}  // namespace
}  // namespace app
