#pragma once
// A stand-in for the desktop's StatusNotifierWatcher on the test's session bus, so tests can see
// which items register and read them back. Runs on the default main context; tests iterate it.
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace test_support {

class SniWatcher {
public:
    // Connects to the session bus and asks for the watcher's name; check ready() after iterating.
    SniWatcher();
    ~SniWatcher();
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;

    bool connected() const { return bus_ != nullptr; }
    bool ready() const { return owned_; }
    // What items passed to RegisterStatusNotifierItem, in order.
    const std::vector<std::string>& items() const { return items_; }
    GDBusConnection* bus() const { return bus_; }

    // Runs the default main context until `done` or about 5 s have passed; returns done().
    template <class F>
    static bool iterate_until(F done);
    static bool iterate_until_impl(bool (*done)(void*), void* ctx);

private:
    GDBusConnection* bus_ = nullptr;
    unsigned registration_ = 0;
    unsigned owner_ = 0;
    bool owned_ = false;
    std::vector<std::string> items_;
    void* node_ = nullptr;
};

template <class F>
bool SniWatcher::iterate_until(F done) {
    return iterate_until_impl([](void* ctx) { return (*static_cast<F*>(ctx))(); }, &done);
}

}  // namespace test_support
