// Build tool: writes what `cmake --install` puts under share/: the launcher entry for the
// installed executable (the same text the program writes for itself at every start) and the
// application icon, the tray artwork, in the hicolor sizes.
//   tovren-desktop-files OUTPUT_DIR INSTALLED_EXECUTABLE
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/notifications.h"
#include "app/tray.h"
#include "common/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

bool write_png(const fs::path& file, int size) {
    auto rgba = app::icon_image(size);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    if (!ok) std::cerr << file << ": " << (error ? error->message : "save failed") << '\n';
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tovren-desktop-files OUTPUT_DIR INSTALLED_EXECUTABLE\n";
        return 2;
    }
    const fs::path out = argv[1];
    const std::string id = common::kAppIdentifier;
    auto text = app::launcher_entry_text(argv[2]);
    if (!text) {
        std::cerr << "the executable path holds a line break\n";
        return 1;
    }
    fs::create_directories(out / "applications");
    std::ofstream(out / "applications" / (id + app::kLauncherSuffix), std::ios::binary) << *text;
    for (int size : kSizes) {
        const auto dir = out / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        fs::create_directories(dir);
        if (!write_png(dir / (id + ".png"), size)) return 1;
    }
    return 0;
}
