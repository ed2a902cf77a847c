/*
 * Runs the application's one window: a WebKit view in a GTK top-level window, whose pages come
 * from a custom URI scheme served by the application's asset callback, plus an optional tray
 * indicator. run_gtk_shell makes a shared Core, builds the window, hands a GtkShell to the setup
 * handler, shows the window and runs the main loop until request_exit quits it, then calls on_exit
 * and tears everything down. A page call is parked in Core::replies under a fresh id and answered
 * later through MainQueue when the application's Resolver fires. Most GtkShell methods post their
 * GTK work to that queue and hold Core only weakly, so work that runs after Core is gone does
 * nothing.
 */
#include "quirn/platform/gtk_shell.hpp"

#include "main_queue.hpp"
#include "page_bridge.hpp"
#include "quirn/base/json.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quirn::shell {

namespace {

// Key under which each tray menu item keeps its own copy of its item id, read back in
// on_tray_item.
constexpr const char* item_id_key = "quirn-item-id";

// Runs an application handler from a GTK callback: nothing may unwind through GTK's C frames.
template <class Fn>
auto guarded(const char* what, Fn&& fn, decltype(fn()) fallback) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        spdlog::error("shell handler failed handler={} err={}", what, e.what());
    } catch (...) {
        spdlog::error("shell handler failed handler={}", what);
    }
    // Any exception ends here, so every caller passes the answer that lets things go on: false for
    // "not prevented" or "not handled", an error result for setup.
    return fallback;
}

// Same as guarded for handlers that return nothing; exceptions are logged and dropped.
template <class Fn>
void guarded_void(const char* what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        spdlog::error("shell handler failed handler={} err={}", what, e.what());
    } catch (...) {
        spdlog::error("shell handler failed handler={}", what);
    }
}

// A page call waiting for its answer: one reference to WebKit's reply and one to the JavaScript
// context the answer is built in. answer() or teardown() drops both.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

// Everything the shell keeps. GTK objects are touched on the main thread only and released in teardown(), so
// the destructor (which may run on another thread that still held a resolver) touches none of them.
struct Core : std::enable_shared_from_this<Core> {
    AppContext ctx;
    Handlers handlers;
    // Taken when Core is constructed, which run_gtk_shell does on the thread that set up GTK and
    // runs the loop.
    std::thread::id main_thread = std::this_thread::get_id();
    MainQueue queue;

    GMainLoop* loop = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // The folder and PNG written for the tray icon; they stay empty when no picture was written,
    // and teardown removes whatever was set.
    std::string tray_icon_dir;
    std::string tray_icon_file;

    // Set once an exit is accepted, when setup fails, or after the loop. request_exit, on_delete,
    // on_destroy and posted events check it.
    bool exiting = false;
    int exit_code = 0;
    bool shown_logged = false;

    // Page calls awaiting answers. Ids come from next_reply, which starts at 1 and only grows, so
    // a second answer for one id finds nothing.
    std::unordered_map<std::uint64_t, PendingReply> replies;
    std::uint64_t next_reply = 1;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // There is only one window. A label matches only while that window exists and equals the
    // configured label.
    bool is_main_label(std::string_view label) const { return window && label == ctx.window.label; }

    // Asks on_exit_requested first; true from it keeps the loop running, and a throwing handler
    // counts as not preventing. Once exiting is set, later requests return at once, so the first
    // accepted code wins. No code, as when the last window closes, exits with 0.
    void request_exit(std::optional<int> code) {
        if (exiting) return;
        const bool prevent = handlers.on_exit_requested
                                 ? guarded("exit request", [&] { return handlers.on_exit_requested(code); }, false)
                                 : false;
        if (prevent) {
            spdlog::info("exit request held back by the application");
            return;
        }
        exiting = true;
        exit_code = code.value_or(0);
        spdlog::info("window shell exiting code={}", exit_code);
        g_main_loop_quit(loop);
    }

    // Unknown ids, already answered or released, are ignored. The envelope is handed over as a
    // parsed JSON value when it parses, otherwise as a plain string.
    void answer(std::uint64_t id, const std::string& envelope) {
        auto it = replies.find(id);
        if (it == replies.end()) return;
        // Copied before erase, because erasing invalidates the iterator.
        PendingReply pending = it->second;
        replies.erase(it);
        JSCValue* value = jsc_value_new_from_json(pending.context, envelope.c_str());
        if (!value) value = jsc_value_new_string(pending.context, envelope.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }

    // Gate for page calls and emitted events: only a page whose current URI is in the
    // application's scheme may use the bridge.
    bool page_is_ours() const {
        if (!view) return false;
        const char* uri = webkit_web_view_get_uri(view);
        return uri && bridge::is_app_uri(uri, ctx.scheme);
    }

    void teardown() {
        // Each parked call still holds its two references; they are dropped without an answer.
        for (auto& [id, pending] : replies) {
            webkit_script_message_reply_unref(pending.reply);
            g_object_unref(pending.context);
        }
        replies.clear();
        if (window) gtk_widget_destroy(window);  // clears window and view through the destroy handler
        window = nullptr;
        view = nullptr;
        if (indicator) g_object_unref(indicator);
        indicator = nullptr;
        if (menu) {
            // The menu was sunk in create_tray, so destroying it leaves Core's own reference,
            // which the unref drops.
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        menu = nullptr;
        // The file goes before the folder, since g_rmdir only removes an empty directory.
        if (!tray_icon_file.empty()) g_unlink(tray_icon_file.c_str());
        if (!tray_icon_dir.empty()) g_rmdir(tray_icon_dir.c_str());
        if (content) g_object_unref(content);
        content = nullptr;
        if (web_context) g_object_unref(web_context);
        web_context = nullptr;
        if (loop) g_main_loop_unref(loop);
        loop = nullptr;
    }
};

// ---------------------------------------------------------------------------------------------
// Page requests and page calls

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    // Handles every request on the registered scheme. A foreign URI, no asset callback, a callback
    // that returns nothing, or one that throws all end in a not-found error. A found asset is sent
    // with status 200, its MIME type, and the policy header when it is HTML.
    auto* core = static_cast<Core*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    if (uri && bridge::is_app_uri(uri, core->ctx.scheme) && core->ctx.assets) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A null path is passed on as an empty one.
        asset = guarded("asset lookup", [&] { return core->ctx.assets(path ? path : ""); }, std::optional<Asset>{});
    }
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the body, so the asset may go away when this function returns.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // A std::string serves both the comparison below and the C call that needs a terminated
    // string.
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy goes with documents; scripts and style sheets are served without one.
    if (mime == "text/html" && !core->ctx.content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", core->ctx.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Gives a value only when the property is a JavaScript string; a missing or non-string property
// gives nullopt. The property reference is dropped on every path.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        gchar* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

// The call's arguments as the text of a JSON object; undefined arguments are an empty object.
std::optional<std::string> args_property(JSCValue* object) {
    // Only a plain object, or no args at all, qualifies. Arrays, functions and other values give
    // nullopt, which on_page_call answers as a malformed call.
    JSCValue* v = jsc_value_object_get_property(object, "args");
    if (!v) return std::nullopt;
    std::optional<std::string> out;
    if (jsc_value_is_undefined(v)) {
        out = "{}";
    } else if (jsc_value_is_object(v) && !jsc_value_is_array(v) && !jsc_value_is_function(v)) {
        gchar* text = jsc_value_to_json(v, 0);
        if (text) {
            // The JSON text is parsed again and kept only if it is an object, since serialisation
            // can turn an object into something else, for example through its toJSON method.
            auto parsed = json::parse(text);
            if (parsed && parsed->kind() == json::Kind::Object) out = text;
            g_free(text);
        }
    }
    g_object_unref(v);
    return out;
}

// Always returns TRUE: every path either answers the reply at once or keeps a reference to answer
// it later.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Calls from a page outside the application's scheme are refused at once and never reach the
    // handlers.
    if (!core->page_is_ours()) {
        webkit_script_message_reply_return_error_message(reply, "Aufruf nicht erlaubt");
        return TRUE;
    }
    std::optional<std::string> name;
    std::optional<std::string> args;
    if (jsc_value_is_object(message)) {
        name = string_property(message, "command");
        args = args_property(message);
    }
    if (!name || !args) {
        webkit_script_message_reply_return_error_message(reply, std::string(bridge::malformed_call_text).c_str());
        return TRUE;
    }

    const std::uint64_t id = core->next_reply++;
    // The extra references keep the reply and its context usable after this handler returns, until
    // answer() or teardown().
    core->replies.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                           JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
    // The Resolver holds Core only weakly, so a resolver the application keeps does not keep Core
    // alive. If Core is gone, the answer is dropped.
    std::weak_ptr<Core> weak = core->weak_from_this();
    PageCall call{*name, std::move(*args), Resolver([weak, id](bool ok, std::string payload) {
                      // The envelope is built on whatever thread resolves. Core is checked once to
                      // reach the queue and again on the main thread before answering.
                      auto envelope = bridge::reply_envelope(ok, payload);
                      if (auto c = weak.lock()) {
                          c->queue.post([weak, id, envelope = std::move(envelope)] {
                              if (auto target = weak.lock()) target->answer(id, envelope);
                          });
                      }
                  })};
    const bool handled =
        core->handlers.on_command ? guarded("page command", [&] { return core->handlers.on_command(call); }, false)
                                  : false;
    // A handler that returns false or throws gets the unknown-command rejection through the same
    // path. If it already resolved, answer() finds the id gone and drops this second answer.
    if (!handled) {
        spdlog::warn("page called an unknown command command={}", bridge::clip_for_log(*name, 64));
        call.resolver.reject(bridge::unknown_command_text(*name));
    }
    return TRUE;
}

gboolean on_page_diagnostic(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply*, gpointer) {
    if (!jsc_value_is_object(message)) return FALSE;
    // A missing level counts as "error" and a missing text as empty.
    const auto line = bridge::diagnostic_line(string_property(message, "level").value_or("error"),
                                              string_property(message, "text").value_or(""));
    switch (line.level) {
        case bridge::DiagnosticLine::Level::info: spdlog::info("{}", line.text); break;
        case bridge::DiagnosticLine::Level::warning: spdlog::warn("{}", line.text); break;
        case bridge::DiagnosticLine::Level::error: spdlog::error("{}", line.text); break;
    }
    return FALSE;  // answered with undefined
}

// Navigation is allowed only inside the application's scheme, and new windows are always refused.
// Other decision types return FALSE and are left to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* core = static_cast<Core*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && bridge::is_app_uri(uri, core->ctx.scheme)) {
                webkit_policy_decision_use(decision);
            } else {
                spdlog::warn("navigation outside the application refused");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            spdlog::warn("new window refused");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// Returning null from "create" means no new view opens for window.open and similar requests.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        spdlog::info("page loaded uri={}", bridge::clip_for_log(uri ? uri : "", 200));
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    spdlog::error("page failed to load err={}", error ? error->message : "unknown");
    // FALSE leaves the failure to WebKit's own handling after the log line.
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    spdlog::error("page process ended reason={}", static_cast<int>(reason));
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission request the page makes is denied; TRUE marks it handled.
    webkit_permission_request_deny(request);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Window and tray

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // TRUE keeps the window open. Nothing is asked while exiting or when there is no handler, and
    // a throwing handler lets the close go ahead.
    auto* core = static_cast<Core*>(data);
    if (core->exiting || !core->handlers.on_close_requested) return FALSE;
    const std::string label = core->ctx.window.label;
    const bool prevent = guarded("close request", [&] { return core->handlers.on_close_requested(label); }, false);
    if (prevent) spdlog::info("close request held back by the application label={}", label);
    return prevent ? TRUE : FALSE;
}

// Runs both when the user closes the window and when teardown destroys it. Only a destroy that
// comes while not exiting asks to exit, with no code.
void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    core->window = nullptr;
    core->view = nullptr;
    if (!core->exiting) {
        spdlog::info("last window closed");
        core->request_exit(std::nullopt);
    }
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->ctx.window.maximizable) return;
    // Window managers that honour the Motif hints leave out the zoom control; the window stays resizable.
    int functions = GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
    if (core->ctx.window.resizable) functions |= GDK_FUNC_RESIZE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

// Returning FALSE lets other handlers see the state change too.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Where the window manager maximizes anyway (a double click on the title bar, a keyboard shortcut), undo it.
    if (!core->ctx.window.maximizable && (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) &&
        (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
        gtk_window_unmaximize(GTK_WINDOW(widget));
    }
    return FALSE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // The window can be mapped again after being hidden; the flag limits the log to the first
    // time.
    if (!core->shown_logged) {
        core->shown_logged = true;
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        spdlog::info("window shown label={} width={} height={}", core->ctx.window.label, width, height);
    }
    return FALSE;
}

void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
    // Items without a stored id, or no menu handler, do nothing.
    if (!id || !core->handlers.on_tray_menu) return;
    const std::string item_id = id;
    guarded_void("tray menu", [&] { core->handlers.on_tray_menu(item_id); });
}

// Decodes the PNG in memory and makes it the default icon for windows created afterwards. A bad
// picture logs a warning and leaves the icon as it was.
void set_default_icon(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    } else {
        spdlog::warn("window icon not usable err={}", error ? error->message : "unknown");
        // The loader is closed on the failing path too, and the error from that close is ignored.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
}

// ---------------------------------------------------------------------------------------------
// The Shell the application sees

class GtkShell final : public Shell {
public:
    explicit GtkShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // The script is built on the calling thread; a payload that is not JSON is dropped here. It
    // runs on the main thread only while Core lives, is not exiting, and shows an application
    // page.
    void emit(std::string_view event, std::string payload_json) override {
        auto script = bridge::event_script(event, payload_json);
        if (!script) {
            spdlog::warn("event dropped: payload is not json event={}", bridge::clip_for_log(event, 64));
            return;
        }
        std::weak_ptr<Core> weak = core_;
        core_->queue.post([weak, script = std::move(*script)] {
            auto core = weak.lock();
            if (!core || core->exiting || !core->page_is_ours()) return;
            // The result is ignored: no cancellable and no callback.
            webkit_web_view_evaluate_javascript(core->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    // Answers at once from Core's state, without going through the queue.
    bool has_window(std::string_view label) const override { return core_->is_main_label(label); }

    void show_window(std::string_view label) override {
        on_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }

    void focus_window(std::string_view label) override {
        on_window(label, [](GtkWindow* w) { gtk_window_present(w); });
    }

    // Shown and de-iconified before present, so a hidden or minimised window comes to the front.
    void raise_window(std::string_view label) override {
        on_window(label, [](GtkWindow* w) {
            gtk_widget_show(GTK_WIDGET(w));
            gtk_window_deiconify(w);
            gtk_window_present(w);
        });
    }

    // Unlike the other methods, this one does not post: it must be called on the main thread, and
    // only one tray may exist. Errors come back for the wrong thread, an existing tray, or an
    // indicator that cannot be made.
    Result<void> create_tray(const TraySpec& spec) override {
        Core& c = *core_;
        if (!c.on_main()) return Error("tray icon can only be created on the main thread");
        if (c.indicator) return Error("tray icon exists already");

        std::string icon_name = "application-x-executable";
        if (spec.icon_png) {
            // An indicator takes an icon name or the path of a picture file: the picture goes to a private folder.
            // (No icon theme path: the library reads past the theme's search path list when one is set.)
            gchar* dir = g_build_filename(g_get_user_runtime_dir(), "quirn-support", nullptr);
            // The pid in the name keeps two running instances from sharing one file.
            const std::string name = "tray-" + std::to_string(::getpid());
            gchar* file = g_build_filename(dir, (name + ".png").c_str(), nullptr);
            // The folder is made with mode 0700, so only the user can read it. If the folder or
            // file cannot be written, the theme icon name above is kept.
            if (g_mkdir_with_parents(dir, 0700) == 0 &&
                g_file_set_contents(file, spec.icon_png->data(), static_cast<gssize>(spec.icon_png->size()), nullptr)) {
                c.tray_icon_dir = dir;
                c.tray_icon_file = file;
                icon_name = file;
            } else {
                spdlog::warn("tray icon picture not written; using a theme icon");
            }
            g_free(file);
            g_free(dir);
        }

        c.indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!c.indicator) return Error("tray icon could not be created");

        c.menu = gtk_menu_new();
        // gtk_menu_new gives a floating reference; sinking it makes the menu Core's until
        // teardown.
        g_object_ref_sink(c.menu);
        for (const auto& item : spec.items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
            // Each item owns a copy of its id, freed with the item.
            g_object_set_data_full(G_OBJECT(entry), item_id_key, g_strdup(item.id.c_str()), g_free);
            // The raw Core pointer stays valid for the menu's life, because teardown destroys the
            // menu.
            g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), &c);
            gtk_menu_shell_append(GTK_MENU_SHELL(c.menu), entry);
        }
        gtk_widget_show_all(c.menu);
        app_indicator_set_menu(c.indicator, GTK_MENU(c.menu));
        // Indicators have no tooltip of their own; hosts show the title in its place.
        app_indicator_set_title(c.indicator, spec.tooltip.c_str());
        app_indicator_set_status(c.indicator, APP_INDICATOR_STATUS_ACTIVE);
        spdlog::info("tray icon created id={} items={}", spec.id, spec.items.size());
        return ok();
    }

    void set_tray_tooltip(std::string tooltip) override {
        std::weak_ptr<Core> weak = core_;
        // Ignored if no tray exists when the posted work runs.
        core_->queue.post([weak, tooltip = std::move(tooltip)] {
            auto core = weak.lock();
            if (core && core->indicator) app_indicator_set_title(core->indicator, tooltip.c_str());
        });
    }

    void request_exit(int code) override {
        std::weak_ptr<Core> weak = core_;
        // Posting makes Core::request_exit and the application's handler run on the main thread.
        core_->queue.post([weak, code] {
            if (auto core = weak.lock()) core->request_exit(code);
        });
    }

    void post(std::function<void()> fn) override { core_->queue.post(std::move(fn)); }

private:
    template <class Fn>
    void on_window(std::string_view label, Fn fn) {
        std::weak_ptr<Core> weak = core_;
        // The label is copied into a std::string because a string_view does not own its text. The
        // label is checked again on the main thread when the work runs.
        core_->queue.post([weak, label = std::string(label), fn] {
            auto core = weak.lock();
            if (core && core->is_main_label(label)) fn(GTK_WINDOW(core->window));
        });
    }

    std::shared_ptr<Core> core_;
};

void build_window(Core& c) {
    // An ephemeral context keeps no data on disk. The scheme is registered before the view is
    // made, so the first load can be served.
    c.web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(c.web_context, c.ctx.scheme.c_str(), serve_request, &c, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c.web_context);
    // Secure: the page may use the clipboard. CORS-enabled: module scripts are fetched in CORS mode.
    webkit_security_manager_register_uri_scheme_as_secure(security, c.ctx.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, c.ctx.scheme.c_str());

    c.content = webkit_user_content_manager_new();
    // The "::name" detail limits each connection to messages for that one handler name.
    g_signal_connect(c.content, (std::string("script-message-with-reply-received::") + bridge::command_handler).c_str(),
                     G_CALLBACK(on_page_call), &c);
    g_signal_connect(c.content,
                     (std::string("script-message-with-reply-received::") + bridge::diagnostics_handler).c_str(),
                     G_CALLBACK(on_page_diagnostic), &c);
    // A null world name registers the handlers in the page's default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(c.content, bridge::command_handler, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(c.content, bridge::diagnostics_handler,
                                                                           nullptr);
    const std::string diagnostics(bridge::diagnostics_script());
    // Injected into the top frame only, at document start, so it is in place before the page's own
    // scripts run.
    WebKitUserScript* script = webkit_user_script_new(diagnostics.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(c.content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools are off, scripts cannot open windows, file URLs get no extra access, and
    // console messages are not echoed to stdout.
    g_object_set(settings, "enable-developer-extras", FALSE, "enable-javascript", TRUE,
                 "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
                 "allow-universal-access-from-file-urls", FALSE, "enable-write-console-messages-to-stdout", FALSE,
                 nullptr);
    c.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", c.web_context, "user-content-manager",
                                          c.content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(c.view, "decide-policy", G_CALLBACK(on_decide_policy), &c);
    g_signal_connect(c.view, "create", G_CALLBACK(on_create_web_view), &c);
    g_signal_connect(c.view, "load-changed", G_CALLBACK(on_load_changed), &c);
    g_signal_connect(c.view, "load-failed", G_CALLBACK(on_load_failed), &c);
    g_signal_connect(c.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &c);
    g_signal_connect(c.view, "permission-request", G_CALLBACK(on_permission_request), &c);

    const WindowSpec& w = c.ctx.window;
    c.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(c.window);
    gtk_window_set_title(window, w.title.c_str());
    gtk_window_set_default_size(window, w.width, w.height);
    // Only the minimum size is sent; the other fields stay zero and are ignored under
    // GDK_HINT_MIN_SIZE.
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, w.resizable ? TRUE : FALSE);
    if (w.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    g_signal_connect(c.window, "realize", G_CALLBACK(on_realize), &c);
    g_signal_connect(c.window, "window-state-event", G_CALLBACK(on_window_state), &c);
    g_signal_connect(c.window, "delete-event", G_CALLBACK(on_delete), &c);
    g_signal_connect(c.window, "destroy", G_CALLBACK(on_destroy), &c);
    g_signal_connect(c.window, "map-event", G_CALLBACK(on_map), &c);
    gtk_container_add(GTK_CONTAINER(c.window), GTK_WIDGET(c.view));

    const std::string start = c.ctx.scheme + "://localhost/";
    webkit_web_view_load_uri(c.view, start.c_str());
}

}  // namespace

// Returns 1 when there is no display or setup fails; otherwise it returns the exit code of the
// first accepted exit request, or 0.
int run_gtk_shell(const AppContext& context, Handlers handlers) {
    if (!gtk_init_check(nullptr, nullptr)) {
        spdlog::error("window shell cannot open the display");
        return 1;
    }
    auto core = std::make_shared<Core>();
    core->ctx = context;
    core->handlers = std::move(handlers);
    core->loop = g_main_loop_new(nullptr, FALSE);
    // The GtkShell lives on this stack only until return; work it posted holds Core weakly.
    GtkShell shell(core);

    g_set_application_name(context.window.title.c_str());
    if (context.icon_png) set_default_icon(*context.icon_png);
    // The window exists before setup runs, so has_window and the window methods can reach it from
    // setup.
    build_window(*core);

    if (core->handlers.setup) {
        auto setup = guarded("setup", [&] { return core->handlers.setup(shell); },
                             Result<void>(Error("application setup threw")));
        if (!setup) {
            spdlog::error("application setup failed err={}", setup.error().outermost());
            // On a failed setup the queue is closed and exiting is set before teardown, so the
            // destroy handler does not ask to exit; on_exit is not called.
            core->queue.close();
            core->exiting = true;
            core->teardown();
            return 1;
        }
    }

    if (core->window) {
        gtk_widget_show_all(core->window);
        gtk_window_present(GTK_WINDOW(core->window));
    }
    // If exiting was already set before this point, the loop is not run.
    if (!core->exiting) g_main_loop_run(core->loop);

    core->queue.close();
    // Set again here so that destroying the window in teardown does not start another exit
    // request.
    core->exiting = true;
    if (core->handlers.on_exit) guarded_void("exit", [&] { core->handlers.on_exit(); });
    const int code = core->exit_code;
    core->teardown();
    spdlog::info("window shell ended code={}", code);
    return code;
}

}  // namespace quirn::shell
