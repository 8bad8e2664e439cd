/* Renders the controller artwork: render IN.svg OUT.(png|jpg). Run by hand after editing an SVG;
   the pictures it writes are committed under web/assets/. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string.h>
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    GError* err = NULL;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(argv[1], &err);
    if (!pb) { g_printerr("%s\n", err->message); return 1; }
    const char* dot = strrchr(argv[2], '.');
    gboolean ok = dot && strcmp(dot, ".jpg") == 0
        ? gdk_pixbuf_save(pb, argv[2], "jpeg", &err, "quality", "85", NULL)
        : gdk_pixbuf_save(pb, argv[2], "png", &err, "compression", "9", NULL);
    if (!ok) { g_printerr("%s\n", err->message); return 1; }
    return 0;
}
