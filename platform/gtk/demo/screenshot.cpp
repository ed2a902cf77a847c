// Saves a PNG of the whole screen: quirn-screenshot <file.png>
#include <gtk/gtk.h>

#include <cstdio>

// Exits with 2 on wrong usage and 1 when the display cannot be opened or the screen cannot be read
// or saved. GTK gets no arguments, so argv[1] is used only as the output file. The capture covers
// the root window's full size, and the pixbuf and any error are freed before returning.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quirn-screenshot <file.png>\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "quirn-screenshot: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (!picture) {
        std::fprintf(stderr, "quirn-screenshot: cannot read the screen\n");
        return 1;
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, argv[1], "png", &error, nullptr);
    if (!saved) std::fprintf(stderr, "quirn-screenshot: %s\n", error ? error->message : "cannot save");
    if (error) g_error_free(error);
    g_object_unref(picture);
    return saved ? 0 : 1;
}
