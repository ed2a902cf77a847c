// What the smoke test does to the virtual display:
//   quirn-window-tool screenshot <file.png>   saves a PNG of the whole screen
//   quirn-window-tool close <title> [times]   asks every shown top-level window with this title to close, as a
//                                             window manager's close button does (WM_DELETE_WINDOW); `times`
//                                             requests are sent back to back (a quick double click)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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
    if (!saved) std::fprintf(stderr, "quirn-window-tool: %s\n", error ? error->message : "cannot save");
    if (error) g_error_free(error);
    g_object_unref(picture);
    return saved ? 0 : 1;
}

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
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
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
        for (int n = 0; n < times; ++n) XSendEvent(display, children[i], False, NoEventMask, &event);
        ++sent;
    }
    if (children) XFree(children);
    XSync(display, False);
    if (sent == 0) std::fprintf(stderr, "quirn-window-tool: no shown window \"%s\"\n", title);
    return sent > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool shot = argc == 3 && std::strcmp(argv[1], "screenshot") == 0;
    const bool close = (argc == 3 || argc == 4) && std::strcmp(argv[1], "close") == 0;
    const int times = argc == 4 ? std::atoi(argv[3]) : 1;
    if ((!shot && !close) || times < 1 || times > 10) {
        std::fprintf(stderr, "usage: quirn-window-tool screenshot <file.png> | close <title> [times]\n");
        return 2;
    }
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "quirn-window-tool: cannot open the display\n");
        return 1;
    }
    return shot ? screenshot(argv[2]) : close_windows(argv[2], times);
}
