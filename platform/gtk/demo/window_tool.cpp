// What the smoke test does to the virtual display:
//   quirn-window-tool screenshot <file.png>   saves a PNG of the whole screen
//   quirn-window-tool close <title> [times]   asks every shown top-level window with this title to close, as a
//                                             window manager's close button does (WM_DELETE_WINDOW); `times`
//                                             requests are sent back to back (a quick double click)
//   quirn-window-tool pixel <file.png> <x> <y> [<x> <y>]...
//                                             prints the colour of each point of the picture as #rrggbb, one
//                                             a line
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Grabs the root window at its full size and writes it as PNG. Returns 0 on success and 1 when the
// screen can't be read or the file can't be written. GTK must already be set up on the X11
// backend, as main does.
int screenshot(const char* path) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!picture) {
        std::fprintf(stderr, "quirn-window-tool: cannot read the screen\n");
        return 1;
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, path, "png", &error, nullptr);
    // The error may stay null when saving fails, so a fixed text takes the place of its message.
    if (!saved) std::fprintf(stderr, "quirn-window-tool: %s\n", error ? error->message : "cannot save");
    if (error) g_error_free(error);
    g_object_unref(picture);
    return saved ? 0 : 1;
}

// Reads `count` arguments as x,y pairs (main only passes an even count of at least two). Stops at
// the first pair that is not a whole decimal number inside the picture and returns 1; colours
// printed before that pair stay printed.
int print_pixels(const char* path, int count, char** coordinates) {
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(path, &error);
    if (!picture) {
        std::fprintf(stderr, "quirn-window-tool: %s\n", error ? error->message : "cannot read the picture");
        if (error) g_error_free(error);
        return 1;
    }
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    int rc = 0;
    // `i + 1 < count` keeps a lone trailing argument from being read as half a point.
    for (int i = 0; i + 1 < count; i += 2) {
        char* end_x = nullptr;
        char* end_y = nullptr;
        const long x = std::strtol(coordinates[i], &end_x, 10);
        const long y = std::strtol(coordinates[i + 1], &end_y, 10);
        // strtol leaves the end pointer at the first character it did not use, so "12px" is
        // refused. An empty argument is checked on its own because strtol returns 0 for it with
        // the end pointer already at the terminator.
        if (*coordinates[i] == '\0' || *end_x != '\0' || *coordinates[i + 1] == '\0' || *end_y != '\0' || x < 0 ||
            y < 0 || x >= width || y >= height) {
            std::fprintf(stderr, "quirn-window-tool: no point %s %s in a picture of %dx%d\n", coordinates[i],
                         coordinates[i + 1], width, height);
            rc = 1;
            break;
        }
        // Rows are `stride` bytes apart, which can be more than width*channels. For example, x=3,
        // y=2, stride 64 and 4 channels give byte 140. Only the first three channels are printed,
        // so any alpha channel is dropped.
        const guchar* p = pixels + y * stride + x * channels;
        std::printf("#%02x%02x%02x\n", p[0], p[1], p[2]);
    }
    g_object_unref(picture);
    return rc;
}

// Looks only at direct children of the root window. Each viewable child whose WM_NAME equals
// `title` exactly gets `times` copies of the same client message. Returns 0 when at least one
// window got them.
int close_windows(const char* title, int times) {
    Display* display = gdk_x11_get_default_xdisplay();
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 1;
    int sent = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // Windows that are unmapped, or mapped under an unmapped parent, are skipped, so hidden
        // windows with the same title are left open.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        // A window with no name cannot match.
        if (!XFetchName(display, children[i], &name) || !name) continue;
        const bool match = std::strcmp(name, title) == 0;
        XFree(name);
        if (!match) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask, XSendEvent delivers to the client that created the window.
        for (int n = 0; n < times; ++n) XSendEvent(display, children[i], False, NoEventMask, &event);
        ++sent;
    }
    if (children) XFree(children);
    // Flushes the queued events and waits for the server, so they are not lost in the output
    // buffer when the process exits.
    XSync(display, False);
    if (sent == 0) std::fprintf(stderr, "quirn-window-tool: no shown window \"%s\"\n", title);
    return sent > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // `pixel` needs the program, the verb, the file and whole pairs, so argc is odd and at least
    // 5; argc 7 means two points. The check comes before GTK is set up, so no display is opened.
    if (argc >= 5 && argc % 2 == 1 && std::strcmp(argv[1], "pixel") == 0) {
        return print_pixels(argv[2], argc - 3, argv + 3);  // no display needed
    }
    const bool shot = argc == 3 && std::strcmp(argv[1], "screenshot") == 0;
    const bool close = (argc == 3 || argc == 4) && std::strcmp(argv[1], "close") == 0;
    // atoi gives 0 for text that is not a number, and the range check below refuses that along
    // with anything above 10.
    const int times = argc == 4 ? std::atoi(argv[3]) : 1;
    if ((!shot && !close) || times < 1 || times > 10) {
        std::fprintf(stderr, "usage: quirn-window-tool screenshot <file.png> | close <title> [times] | "
                             "pixel <file.png> <x> <y> [<x> <y>]...\n");
        // Exit code 2 marks wrong usage, apart from the 1 used for failures.
        return 2;
    }
    // Limiting GDK to X11 keeps gdk_x11_get_default_xdisplay in close_windows backed by a real X
    // display.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "quirn-window-tool: cannot open the display\n");
        return 1;
    }
    return shot ? screenshot(argv[2]) : close_windows(argv[2], times);
}
