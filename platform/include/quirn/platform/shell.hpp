// The window shell as the application sees it: one window with the embedded page, one tray icon, page
// commands in, events out, and the application's close/exit lifecycle. The GTK implementation lives in
// platform/gtk; tests use a fake. All command and lifecycle logic of the application is written against
// this interface only.
#pragma once

#include "quirn/base/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::shell {

// The one answer of a page call. Exactly one of resolve/reject takes effect; later calls are ignored. A
// resolver dropped without an answer rejects with a fixed text, so the page never waits forever. Thread-safe:
// the answer is carried to the main thread by the implementation.
class Resolver {
public:
    using Sink = std::function<void(bool ok, std::string payload)>;  // payload: JSON value, or error text

    Resolver() = default;
    explicit Resolver(Sink sink);
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver();

    // `json_value` is the result, already written by the JSON writer.
    void resolve(std::string json_value);
    void reject(std::string error_text);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A call from the page: the command name, its arguments (the text of a JSON object with camelCase keys), and
// where the answer goes.
struct PageCall {
    std::string name;
    std::string args_json;
    Resolver resolver;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState button_state = ButtonState::Up;
};

struct TrayMenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

struct TraySpec {
    std::string id;                     // "main-tray"
    std::vector<TrayMenuItem> items;    // in menu order
    std::string tooltip;
    std::optional<std::string> icon_png;  // the application's default window icon, when it has one
};

// Handed to the application once the shell is ready. Every method may be called from any thread unless noted;
// the implementation carries the work to the main thread.
class Shell {
public:
    virtual ~Shell() = default;

    // Pushes an event to the page; the payload is the text of a JSON value from the JSON writer. A failed push
    // is dropped without a message.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Whether the window with this label exists; main thread only.
    virtual bool has_window(std::string_view label) const = 0;
    // Show / focus the window; failures are ignored.
    virtual void show_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    // Show, unminimise and focus: used when a supporter's request arrives.
    virtual void raise_window(std::string_view label) = 0;

    // Creates the tray icon with its menu; main thread only. Menu choices and icon events reach the
    // application's handlers on the main thread.
    virtual Result<void> create_tray(const TraySpec& spec) = 0;
    virtual void set_tray_tooltip(std::string tooltip) = 0;

    // Asks the application to exit with `code`; this raises an exit request (see Handlers::on_exit_requested).
    virtual void request_exit(int code) = 0;

    // Runs `fn` on the main thread.
    virtual void post(std::function<void()> fn) = 0;
};

// What the application gives the shell. Every handler runs on the main thread.
struct Handlers {
    // Runs once when the shell is ready, before the window is shown. An error ends the application.
    std::function<Result<void>(Shell&)> setup;
    // A page call that names none of the shell's own commands. Returns whether it was handled; an unhandled call
    // is rejected with the shell's not-found error.
    std::function<bool(PageCall&)> on_command;
    // A close request of a window: return true to prevent this close.
    std::function<bool(std::string_view label)> on_close_requested;
    // The application asks whether it may exit (last window closed, or request_exit): true prevents this exit.
    std::function<bool(std::optional<int> code)> on_exit_requested;
    // The event loop is ending; may block the main thread until the session is stopped.
    std::function<void()> on_exit;
    std::function<void(std::string_view item_id)> on_tray_menu;
    std::function<void(const TrayEvent&)> on_tray_event;
};

// The page's files as served from memory.
struct Asset {
    std::string_view body;  // uncompressed bytes
    std::string_view mime;
};

struct WindowSpec {
    std::string label = "main";
    std::string title = "Quirn Support";
    int width = 420;
    int height = 640;
    int min_width = 400;
    int min_height = 560;
    bool centered = true;
    bool resizable = true;
    bool maximizable = false;
};

struct AppContext {
    std::string scheme = "quirn";  // pages are loaded from quirn://localhost/
    WindowSpec window;
    // Looks up a page file by path ("/", "/index.html", "/assets/..."); unknown paths fall back to the document.
    std::function<std::optional<Asset>(std::string_view path)> assets;
    // The Content-Security-Policy header sent with every page file.
    std::string content_security_policy;
    std::optional<std::string> icon_png;
};

}  // namespace quirn::shell
