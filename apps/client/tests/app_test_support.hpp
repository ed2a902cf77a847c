// A window shell that records what the application asks of it, page calls with recorded answers, and waits
// with generous limits.
#pragma once

#include "quirn/app/application.hpp"
#include "quirn/base/async/runtime.hpp"
#include "quirn/platform/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirn::app::test {

using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;

// A mutex, a condition and a predicate wait: the base of the recorders below. The predicate runs without the
// lock (it may use the locking accessors and look at state outside the recorder) and is checked again at every
// change and every few milliseconds.
class Recorder {
public:
    template <class F>
    bool wait_for(F pred, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (pred()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            std::unique_lock lock(mutex_);
            cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
        }
    }

protected:
    template <class F>
    void change(F fn) {
        {
            std::lock_guard lock(mutex_);
            fn();
        }
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
};

class FakeShell final : public shell::Shell, public Recorder {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    void emit(std::string_view event, std::string payload_json) override {
        change([&] { events_.push_back({std::string(event), std::move(payload_json)}); });
    }
    bool has_window(std::string_view label) const override { return label == "main"; }
    void show_window(std::string_view label) override { log("show:" + std::string(label)); }
    void focus_window(std::string_view label) override { log("focus:" + std::string(label)); }
    void raise_window(std::string_view label) override { log("raise:" + std::string(label)); }
    Result<void> create_tray(const shell::TraySpec& spec) override {
        change([&] { trays_.push_back(spec); });
        if (fail_tray) return Error("tray failed");
        return ok();
    }
    void set_tray_tooltip(std::string tooltip) override { change([&] { tooltips_.push_back(std::move(tooltip)); }); }
    void request_exit(int code) override { change([&] { exit_codes_.push_back(code); }); }
    void post(std::function<void()> fn) override { fn(); }

    bool fail_tray = false;

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::size_t count(std::string_view name) const { return events_named(name).size(); }
    std::vector<std::string> window_calls() const {
        std::lock_guard lock(mutex_);
        return window_calls_;
    }
    std::size_t raises() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : window_calls_) n += c == "raise:main";
        return n;
    }
    std::vector<std::string> tooltips() const {
        std::lock_guard lock(mutex_);
        return tooltips_;
    }
    std::vector<shell::TraySpec> trays() const {
        std::lock_guard lock(mutex_);
        return trays_;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }
    bool wait_events(std::string_view name, std::size_t n) {
        return wait_for([&] { return count(name) >= n; });
    }
    bool wait_exit() {
        return wait_for([&] { return !exit_codes().empty(); });
    }

private:
    void log(std::string call) { change([&] { window_calls_.push_back(std::move(call)); }); }

    std::vector<Event> events_;
    std::vector<std::string> window_calls_;
    std::vector<std::string> tooltips_;
    std::vector<shell::TraySpec> trays_;
    std::vector<int> exit_codes_;
};

// The answers a page call received; exactly one is expected.
class Answers : public Recorder {
public:
    struct Answer {
        bool ok = false;
        std::string payload;
    };

    shell::Resolver resolver() {
        return shell::Resolver([this](bool ok, std::string payload) {
            change([&] { answers_.push_back({ok, std::move(payload)}); });
        });
    }
    // Waits for the first answer.
    std::optional<Answer> wait() {
        if (!wait_for([&] { return count() > 0; })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return answers_.front();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::vector<Answer> answers_;
};

// Permission records the test sets, read by the application as the system's.
class FakePermissions {
public:
    explicit FakePermissions(bool screen_recording = true, bool accessibility = true) {
        set(screen_recording, accessibility);
    }
    void set(bool screen_recording, bool accessibility) {
        std::lock_guard lock(mutex_);
        status_.screen_recording = screen_recording;
        status_.accessibility = accessibility;
        status_.needs_setup = !(screen_recording && accessibility);
    }
    permissions::PermissionStatus get() const {
        std::lock_guard lock(mutex_);
        ++reads_;
        return status_;
    }
    std::size_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    permissions::PermissionStatus status_;
    mutable std::size_t reads_ = 0;
};

// An application on its own runtime with a fake shell and fake permissions; setup() is run by the tests that
// need the background tasks.
class AppFixture : public ::testing::Test {
protected:
    AppFixture() : rt_{controller_, UpdaterHandle{}, std::make_shared<SharedConfig>(config::ClientConfig{})} {}

    void TearDown() override {
        if (app_) app_->detach_shell();
        runtime_.stop();
    }

    Application::Options options() {
        Application::Options o;
        o.timings.permission_poll_needs_setup = 20ms;
        o.timings.permission_poll_granted = 60ms;
        o.system.check_permissions = [p = perms_] { return p->get(); };
        o.system.request_accessibility_prompt = [] { return true; };
        o.system.request_screen_recording_prompt = [] { return false; };
        o.system.open_privacy_settings = [this](std::string_view kind) -> Result<void> {
            std::lock_guard lock(opened_mutex_);
            if (kind == "fail") return Error("open konnte nicht gestartet werden");
            opened_.emplace_back(kind);
            return ok();
        };
        o.system.watch_signals = false;
        // Nothing of the user's and no new instance of the test program: tests that need these set their own.
        o.system.set_autostart_enabled = [](bool) -> Result<void> { return Error("kein Anmeldeobjekt im Test"); };
        o.system.save_client_config = [](const config::ClientConfig&) -> Result<void> {
            return Error("keine Einstellungsdatei im Test");
        };
        o.system.executable_path = [] {
            return Result<std::filesystem::path>(boost::system::in_place_error, Error("kein Programmpfad im Test"));
        };
        o.system.spawn_detached = [](const std::vector<std::string>&) -> Result<void> {
            return Error("kein Neustart im Test");
        };
        return o;
    }

    Application& make_app(Application::Options o) {
        app_ = Application::create(rt_, start_, runtime_.executor(), std::nullopt, std::move(o));
        return *app_;
    }
    Application& make_app() { return make_app(options()); }
    // Runs the setup step. With screen recording granted it starts a session at once; the engine is not found
    // beside the test program, so that start ends in the phase "error". The tests go on once it has, so that its
    // initial stop (which clears the chat) does not race with them.
    Application& start_app() {
        make_app();
        EXPECT_TRUE(app_->setup(shell_));
        if (perms_->get().screen_recording) {
            EXPECT_TRUE(shell_.wait_for([&] { return controller_.snapshot().phase == state::ConnectionPhase::Error; }));
        }
        return *app_;
    }

    // Sends a page call; the answers are recorded.
    Answers& call(std::string name, std::string args = "{}") {
        answers_.push_back(std::make_unique<Answers>());
        shell::PageCall pc{std::move(name), std::move(args), answers_.back()->resolver()};
        handled_ = app_->on_command(pc);
        return *answers_.back();
    }
    // The answer of one call, waited for.
    Answers::Answer answer(std::string name, std::string args = "{}") {
        auto a = call(std::move(name), std::move(args)).wait();
        EXPECT_TRUE(a.has_value());
        return a.value_or(Answers::Answer{false, "<no answer>"});
    }

    std::vector<std::string> opened() {
        std::lock_guard lock(opened_mutex_);
        return opened_;
    }

    async::Runtime runtime_{{.io_threads = 2, .blocking_threads = 2}};
    FakeShell shell_;
    std::shared_ptr<FakePermissions> perms_ = std::make_shared<FakePermissions>();
    controller::SupportController controller_{"https://relay.test", true, std::vector<proto::DisplayInfo>{}};
    AppRuntime rt_;
    StartValues start_{"https://relay.test", true, false, true, std::nullopt};
    std::shared_ptr<Application> app_;
    std::vector<std::unique_ptr<Answers>> answers_;
    bool handled_ = false;
    std::mutex opened_mutex_;
    std::vector<std::string> opened_;
};

}  // namespace quirn::app::test
