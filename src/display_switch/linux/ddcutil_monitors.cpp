/*
 * Lists monitors over DDC/CI and opens them to read or set their input source. enumerate resolves
 * the library, refreshes its cached display list when it is old, and joins each entry with its DRM
 * connector and XRandR geometry by comparing EDID bytes. open_physical then uses the index stored
 * in the monitor to find the entry in the cached list, so an enumerate call has to come first. The
 * PhysicalDdc it returns owns the open display handle and closes it on destruction.
 */
#include "display_switch/linux/ddcutil_monitors.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <ddcutil_c_api.h>

#include "display_switch/linux/xrandr_outputs.h"

namespace display_switch {

namespace {

// The entry points this program uses, resolved once from the shared library.
struct Ddcutil {
    decltype(&ddca_get_display_info_list2) list = nullptr;
    decltype(&ddca_free_display_info_list) free_list = nullptr;
    decltype(&ddca_redetect_displays) redetect = nullptr;
    decltype(&ddca_open_display2) open = nullptr;
    decltype(&ddca_close_display) close = nullptr;
    decltype(&ddca_get_non_table_vcp_value) get = nullptr;
    decltype(&ddca_set_non_table_vcp_value) set = nullptr;
    decltype(&ddca_rc_desc) describe = nullptr;

    std::string text(DDCA_Status rc) const {
        const char* d = describe ? describe(rc) : nullptr;
        return (d && *d ? std::string(d) : std::string("DDC/CI 错误")) + " (" + std::to_string(rc) + ")";
    }
};

// Loads the library once per process and keeps the outcome: a failure is stored too, so later
// calls return the same error without trying again. The dlopen handle is not closed, which keeps
// the resolved pointers valid.
common::Expected<const Ddcutil*> load_ddcutil() {
    static std::once_flag once;
    static Ddcutil lib;
    static std::string error;
    std::call_once(once, [] {
        void* h = ::dlopen("libddcutil.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = ::dlerror();
            error = std::string("无法加载 libddcutil：") + (e ? e : "未知错误");
            return;
        }
        auto sym = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(h, name));
            if (!slot && error.empty()) error = std::string("libddcutil 缺少 ") + name;
        };
        sym(lib.list, "ddca_get_display_info_list2");
        sym(lib.free_list, "ddca_free_display_info_list");
        sym(lib.redetect, "ddca_redetect_displays");
        sym(lib.open, "ddca_open_display2");
        sym(lib.close, "ddca_close_display");
        sym(lib.get, "ddca_get_non_table_vcp_value");
        sym(lib.set, "ddca_set_non_table_vcp_value");
        sym(lib.describe, "ddca_rc_desc");
    });
    if (!error.empty()) return common::Unexpected(error);
    return &lib;
}

// The length is bounded by the array, so text that fills it without a closing zero is not read
// past its end.
std::string field(const char* chars, std::size_t size) { return std::string(chars, ::strnlen(chars, size)); }

std::string hex4(unsigned v) {
    static const char* digits = "0123456789abcdef";
    std::string s(4, '0');
    // Fills from the right, four bits at a time: 0x5C becomes "005c". Bits above the low sixteen
    // are dropped.
    for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return s;
}

// The DRM connector ("card0-DP-1") whose EDID starts with these bytes; bus numbers move between
// starts, connectors stay.
std::string connector_of(const std::uint8_t (&edid)[128]) {
    // With the error code a missing directory yields an empty loop, and the empty result makes
    // enumerate fall back to the bus number.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
        std::ifstream in(entry.path() / "edid", std::ios::binary);
        if (!in) continue;
        char head[128];
        // A connector whose edid file gives fewer than 128 bytes, such as one with nothing
        // attached, is passed over.
        if (!in.read(head, sizeof head)) continue;
        if (std::memcmp(head, edid, sizeof head) == 0) return entry.path().filename().string();
    }
    return {};
}

class PhysicalDdc final : public PhysicalMonitor {
public:
    PhysicalDdc(const Ddcutil& lib, DDCA_Display_Handle h) : lib_(lib), h_(h) {}
    ~PhysicalDdc() override { lib_.close(h_); }
    common::Expected<InputReading> get_input_source() override {
        DDCA_Non_Table_Vcp_Value v{};
        if (DDCA_Status rc = lib_.get(h_, kInputSourceFeature, &v); rc != 0) return common::Unexpected(lib_.text(rc));
        // The value arrives as high and low bytes; only the low bytes of current and maximum are
        // kept.
        return InputReading{v.sl, v.ml};
    }
    common::Status set_input_source(std::uint8_t code) override {
        if (DDCA_Status rc = lib_.set(h_, kInputSourceFeature, 0, code); rc != 0) return common::Unexpected(lib_.text(rc));
        return {};
    }

private:
    const Ddcutil& lib_;
    DDCA_Display_Handle h_;
};

constexpr std::chrono::seconds kRedetectAfter{5};

class DdcutilMonitors final : public MonitorApi {
public:
    ~DdcutilMonitors() override {
        if (list_ && lib_) lib_->free_list(list_);
    }

    common::Expected<std::vector<DisplayMonitor>> enumerate() override {
        std::lock_guard lock(mutex_);
        auto lib = load_ddcutil();
        if (!lib) return common::Unexpected(lib.error());
        lib_ = lib.value();
        // Monitors plugged in since the last look are found only by a new detection, which takes
        // a while; every attempt of a retry window need not pay for it.
        auto now = std::chrono::steady_clock::now();
        // A list more than five seconds old is dropped and detection runs again: after a listing
        // at 0 s, a call at 3 s reuses it and one at 6 s does not. The first call has no list and
        // skips this.
        if (list_ && now - listed_at_ > kRedetectAfter) {
            lib_->free_list(list_);
            list_ = nullptr;
            lib_->redetect();
        }
        if (!list_) {
            if (DDCA_Status rc = lib_->list(false, &list_); rc != 0) {
                // A null list makes the next call ask again instead of using a failed result.
                list_ = nullptr;
                return common::Unexpected(lib_->text(rc));
            }
            listed_at_ = now;
        }
        // Read on each call, so size and primary flag are current even when the monitor list is a
        // cached one.
        auto outputs = list_xrandr_outputs();
        std::vector<DisplayMonitor> out;
        for (int i = 0; i < list_->ct; ++i) {
            const DDCA_Display_Info& d = list_->info[i];
            DisplayMonitor m;
            std::string mfg = field(d.mfg_id, sizeof d.mfg_id);
            std::string model = field(d.model_name, sizeof d.model_name);
            std::string serial = field(d.sn, sizeof d.sn);
            m.device_name = connector_of(d.edid_bytes);
            // Without a connector the name is built from the bus, such as "i2c-5", and it also
            // becomes part of the identity below.
            if (m.device_name.empty()) m.device_name = "i2c-" + std::to_string(d.path.path.i2c_busno);
            // The monitor's own identity from its EDID, with the connector it hangs on.
            m.id_source = "edid:" + mfg + "-" + hex4(d.product_code) + "-" + serial + "@" + m.device_name;
            m.friendly_name = model;
            m.description = mfg.empty() ? model : mfg + " " + model;
            for (const auto& o : outputs) {
                // The size test keeps memcmp within the property data; without a match the
                // geometry fields are left as they were.
                if (o.edid.size() >= 128 && std::memcmp(o.edid.data(), d.edid_bytes, 128) == 0) {
                    m.width = o.width;
                    m.height = o.height;
                    m.primary = o.primary;
                    break;
                }
            }
            m.handle = static_cast<std::size_t>(i);
            out.push_back(std::move(m));
        }
        return out;
    }

    common::Expected<std::vector<std::unique_ptr<PhysicalMonitor>>> open_physical(const DisplayMonitor& m) override {
        std::lock_guard lock(mutex_);
        // Refuses a call made before any enumeration, and an index past the end of a list that has
        // since shrunk.
        if (!lib_ || !list_ || m.handle >= static_cast<std::size_t>(list_->ct))
            return common::Unexpected(std::string("显示器列表已变化"));
        DDCA_Display_Handle h = nullptr;
        if (DDCA_Status rc = lib_->open(list_->info[m.handle].dref, false, &h); rc != 0)
            return common::Unexpected(lib_->text(rc));
        std::vector<std::unique_ptr<PhysicalMonitor>> out;
        out.push_back(std::make_unique<PhysicalDdc>(*lib_, h));
        return out;
    }

private:
    std::mutex mutex_;
    const Ddcutil* lib_ = nullptr;
    DDCA_Display_Info_List* list_ = nullptr;
    std::chrono::steady_clock::time_point listed_at_{};
};

}  // namespace

std::shared_ptr<MonitorApi> make_ddcutil_monitor_api() { return std::make_shared<DdcutilMonitors>(); }

}  // namespace display_switch
