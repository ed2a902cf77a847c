// The install routine with scripted steps: the order of its steps and of what the observer hears, the failure of each
// step by an error or by an exception before and after the session's stop, the restart after a failure behind the
// stop only, and the task's own cancellation thrown on from every step.
#include "quirn/updater/install.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/testing/net.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quirn::updater {
namespace {

namespace asio = boost::asio;

// How a scripted step ends.
enum class Way {
    // The step succeeds; outcome returns no error and throws nothing.
    Answers,
    Fails,           // an error whose outermost message is "<step> failed"
    Throws,          // std::runtime_error("<step> broke")
    ThrowsSystem,    // a system error other than the cancellation
    ThrowsUnknown,   // something that is no std::exception
    Cancelled,       // operation_aborted, as a cancelled wait throws it
};

// One outcome per step of the install, all succeeding by default; the member pointers of this
// struct pick the step to change in with() and in CancelCase.
struct Script {
    Way probe = Way::Answers;
    Way download = Way::Answers;
    Way before_stop = Way::Answers;
    Way stop = Way::Answers;
    Way apply = Way::Answers;
    // Fed one by one to the progress callback before the download's outcome is applied, so a
    // failing download still reports them.
    std::vector<std::uint8_t> progress;  // reported by the download before it ends
};

// Throws as `way` says for `step`; returns the error of Way::Fails, else nothing.
std::optional<Error> outcome(Way way, const std::string& step) {
    // Each way either returns or throws, so callers only see a value for Answers (no error) or
    // Fails (the error).
    switch (way) {
    case Way::Answers: return std::nullopt;
    // The error carries two messages, the cause and the outer context; the failure test still
    // expects a chain of one, so the routine passes on only the outermost message.
    case Way::Fails: return Error("low-level cause").context(step + " failed");
    case Way::Throws: throw std::runtime_error(step + " broke");
    case Way::ThrowsSystem: throw boost::system::system_error(asio::error::connection_refused, step);
    case Way::ThrowsUnknown: throw 42;
    // The cancellation tests expect this exact code to leave the routine unchanged rather than
    // turn into a failure.
    case Way::Cancelled: throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

// The update handed to every run; only its version shows up in the recorded events, as "download
// 0.6.0".
AvailableUpdate update_to(std::string version) {
    AvailableUpdate u;
    u.latest_version = std::move(version);
    u.download_url = "https://relay.test/dl/Quirn.zip";
    return u;
}

// Runs the routine over `script`, recording every step and every call of the observer in order.
class InstallRoutine : public ::testing::Test {
protected:
    // Each step captures the script by value and records its name before applying its outcome, so
    // the events show which steps ran even when one throws.
    Result<void> run(const Script& script, bool with_before_stop = true) {
        InstallSequence steps;
        steps.check_install_location_writable = [this, script]() -> Result<std::filesystem::path> {
            note("probe");
            // The thread the probe runs on; the success test compares it with the thread of the
            // apply step.
            coroutine_thread_ = std::this_thread::get_id();
            if (auto e = outcome(script.probe, "probe")) return *e;
            // Builds the result holding a path value in place.
            return Result<std::filesystem::path>(boost::system::in_place_value, "/Applications/Quirn Support.app");
        };
        steps.download_and_stage = [this, script](AvailableUpdate u, DownloadProgress progress)
            -> asio::awaitable<Result<PreparedUpdate>> {
            note("download " + u.latest_version);
            // Progress goes through the routine's callback, whose calls reach the observer as
            // "progress N" events.
            for (std::uint8_t p : script.progress) progress(p);
            if (auto e = outcome(script.download, "download")) co_return *e;
            co_return PreparedUpdate{u.latest_version, "/tmp/work", "/tmp/work/Quirn Support.app"};
        };
        // When false, before_stop stays empty and the routine runs without it.
        if (with_before_stop) {
            steps.before_stop = [this, script]() -> asio::awaitable<Result<void>> {
                note("before stop");
                if (auto e = outcome(script.before_stop, "last step")) co_return *e;
                co_return ok();
            };
        }
        steps.stop_session = [this, script]() -> asio::awaitable<void> {
            note("stop");
            (void)outcome(script.stop, "stop");
            co_return;
        };
        steps.apply = [this, script](PreparedUpdate prepared) -> Result<void> {
            // The recorded path is the staged_app of the PreparedUpdate built by the download
            // step, which gives kApplied.
            note("apply " + prepared.staged_app.string());
            apply_thread_ = std::this_thread::get_id();
            if (auto e = outcome(script.apply, "apply")) return *e;
            return ok();
        };
        steps.restart_session = [this]() -> asio::awaitable<void> {
            note("restart");
            co_return;
        };
        // With a pool set, the success test expects apply to run on another thread than the probe.
        steps.blocking_pool = &rt_.blocking_pool();

        // Every observer callback records an event, so the expected lists also pin down when the
        // routine calls the observer relative to the steps.
        InstallObserver seen;
        seen.progress = [this](std::uint8_t p) { note("progress " + std::to_string(p)); };
        seen.staged = [this] { note("staged"); };
        seen.failed_before_stop = [this](const std::string& m) { note("failed before the stop: " + m); };
        seen.failed_after_stop = [this](const std::string& m) { note("failed after the stop: " + m); };
        seen.installed = [this] { note("installed"); };
        // Hands the routine to rt_ and returns its result; an exception thrown out of the routine
        // reaches the caller of run, which the cancellation tests catch.
        return test::run_async(rt_, run_install(update_to("0.6.0"), std::move(steps), std::move(seen)));
    }

    // Steps run on the io thread and apply may run on the blocking pool, so every access to
    // events_ takes the mutex.
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(what));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // One io thread and one blocking thread, so a step moved to the blocking pool cannot share a
    // thread with the probe.
    async::Runtime rt_{{.io_threads = 1, .blocking_threads = 1}};
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::thread::id coroutine_thread_;
    std::thread::id apply_thread_;
};

// The events of any run with no progress that gets through the stop; cases past the stop append to
// this list.
const std::vector<std::string> kUpToTheStop{"probe", "download 0.6.0", "staged", "before stop", "stop"};

std::vector<std::string> up_to_the_stop_and(std::vector<std::string> rest) {
    std::vector<std::string> out = kUpToTheStop;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Progress events fall between the download and "staged", and "installed" comes only after apply.
TEST_F(InstallRoutine, SuccessRunsEveryStepInOrderAndReplacesOnTheBlockingPool) {
    Script script;
    script.progress = {0, 50, 100};
    auto done = run(script);
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(events(), (std::vector<std::string>{"probe", "download 0.6.0", "progress 0", "progress 50",
                                                  "progress 100", "staged", "before stop", "stop",
                                                  "apply /tmp/work/Quirn Support.app", "installed"}));
    EXPECT_NE(apply_thread_, coroutine_thread_) << "the replacement blocks: it runs on the blocking pool";
}

// No before_stop, no observer callbacks and no blocking pool; the probe and download record
// nothing, so the events start at the stop.
TEST_F(InstallRoutine, WithoutTheOptionalStepAndObserverTheStepsStillRun) {
    Script script;
    script.progress = {10};
    InstallSequence steps;
    steps.check_install_location_writable = [] {
        return Result<std::filesystem::path>(boost::system::in_place_value, "/Applications/Quirn Support.app");
    };
    steps.download_and_stage = [&script](AvailableUpdate u,
                                         DownloadProgress progress) -> asio::awaitable<Result<PreparedUpdate>> {
        // The observer is default-constructed, so these calls must go through without any callback
        // set.
        for (std::uint8_t p : script.progress) progress(p);  // nobody listens
        co_return PreparedUpdate{u.latest_version, "/tmp/work", "/tmp/work/Quirn Support.app"};
    };
    steps.stop_session = [this]() -> asio::awaitable<void> {
        note("stop");
        co_return;
    };
    steps.apply = [this](PreparedUpdate) -> Result<void> {
        note("apply");
        // A failing apply after the stop must still lead to the restart, as the expected events
        // show.
        return Error("swap failed");
    };
    steps.restart_session = [this]() -> asio::awaitable<void> {
        note("restart");
        co_return;
    };
    auto done = test::run_async(rt_, run_install(update_to("0.6.0"), std::move(steps), InstallObserver{}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().outermost(), "swap failed");
    EXPECT_EQ(events(), (std::vector<std::string>{"stop", "apply", "restart"})) << "no pool: on the calling thread";
}

// --- failures --------------------------------------------------------------------------------------------------

struct FailureCase {
    // The case name, printed by PrintTo and used as the test name suffix.
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    Script script;
    std::string message;
    std::vector<std::string> events;
};

class InstallFailure : public InstallRoutine, public ::testing::WithParamInterface<FailureCase> {};

// A failure before the stop ends with failed_before_stop and no restart; a failure at or after the
// stop reports failed_after_stop and then restarts.
TEST_P(InstallFailure, EndsBeforeTheStopOrRestartsAfterItWithTheOutermostMessage) {
    const FailureCase& c = GetParam();
    auto done = run(c.script);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().outermost(), c.message);
    // Holds for every case, including Fails whose error was built with an inner cause.
    EXPECT_EQ(done.error().chain().size(), 1u) << "only the outermost message is returned";
    EXPECT_EQ(events(), c.events);
}

// A script where only the step chosen by the member pointer ends as `way`, with the given progress
// values; all other steps answer.
Script with(Way Script::*step, Way way, std::vector<std::uint8_t> progress = {}) {
    Script s;
    s.*step = way;
    s.progress = std::move(progress);
    return s;
}

const std::string kApplied = "apply /tmp/work/Quirn Support.app";
// Built from the same system_error that outcome throws for apply, so the expected text matches
// whatever Boost writes as what().
const std::string kRefused = "Interner Update-Fehler: " +
                              std::string(boost::system::system_error(asio::error::connection_refused, "apply").what());

// Exceptions derived from std::exception become the prefix followed by what(), anything else
// becomes the prefix followed by "unknown failure"; an error result keeps its outermost message. A
// throwing stop skips apply but still restarts.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallFailure,
    ::testing::Values(
        FailureCase{"ProbeFails", with(&Script::probe, Way::Fails), "probe failed",
                    {"probe", "failed before the stop: probe failed"}},
        FailureCase{"ProbeThrows", with(&Script::probe, Way::Throws), "Interner Update-Fehler: probe broke",
                    {"probe", "failed before the stop: Interner Update-Fehler: probe broke"}},
        FailureCase{"ProbeThrowsSomethingElse", with(&Script::probe, Way::ThrowsUnknown),
                    "Interner Update-Fehler: unknown failure",
                    {"probe", "failed before the stop: Interner Update-Fehler: unknown failure"}},
        FailureCase{"DownloadFails", with(&Script::download, Way::Fails, {0, 37}), "download failed",
                    {"probe", "download 0.6.0", "progress 0", "progress 37",
                     "failed before the stop: download failed"}},
        FailureCase{"StagingThrows", with(&Script::download, Way::Throws, {0, 60}),
                    "Interner Update-Fehler: download broke",
                    {"probe", "download 0.6.0", "progress 0", "progress 60",
                     "failed before the stop: Interner Update-Fehler: download broke"}},
        FailureCase{"LastStepFails", with(&Script::before_stop, Way::Fails), "last step failed",
                    {"probe", "download 0.6.0", "staged", "before stop", "failed before the stop: last step failed"}},
        FailureCase{"LastStepThrows", with(&Script::before_stop, Way::Throws),
                    "Interner Update-Fehler: last step broke",
                    {"probe", "download 0.6.0", "staged", "before stop",
                     "failed before the stop: Interner Update-Fehler: last step broke"}},
        FailureCase{"StopThrows", with(&Script::stop, Way::Throws), "Interner Update-Fehler: stop broke",
                    up_to_the_stop_and({"failed after the stop: Interner Update-Fehler: stop broke", "restart"})},
        FailureCase{"ReplacementFails", with(&Script::apply, Way::Fails), "apply failed",
                    up_to_the_stop_and({kApplied, "failed after the stop: apply failed", "restart"})},
        FailureCase{"ReplacementThrows", with(&Script::apply, Way::Throws), "Interner Update-Fehler: apply broke",
                    up_to_the_stop_and({kApplied, "failed after the stop: Interner Update-Fehler: apply broke",
                                        "restart"})},
        FailureCase{"ReplacementThrowsASystemError", with(&Script::apply, Way::ThrowsSystem),
                    kRefused, up_to_the_stop_and({kApplied, "failed after the stop: " + kRefused, "restart"})},
        FailureCase{"ReplacementThrowsSomethingElse", with(&Script::apply, Way::ThrowsUnknown),
                    "Interner Update-Fehler: unknown failure",
                    up_to_the_stop_and({kApplied, "failed after the stop: Interner Update-Fehler: unknown failure",
                                        "restart"})}),
    [](const auto& p) { return std::string(p.param.name); });

// --- cancellation ----------------------------------------------------------------------------------------------

struct CancelCase {
    const char* name;
    friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
    // The step that throws the cancellation; progress stays empty, so no progress events appear.
    Way Script::*step;
    std::vector<std::string> events;
};

class InstallCancelled : public InstallRoutine, public ::testing::WithParamInterface<CancelCase> {};

// The cancellation must leave the routine as the same system_error, with no failure report and no
// restart recorded.
TEST_P(InstallCancelled, ThrowsTheCancellationOnWithoutAFailureOrARestart) {
    const CancelCase& c = GetParam();
    try {
        (void)run(with(c.step, Way::Cancelled));
        // Reached only if run returned instead of throwing.
        ADD_FAILURE() << "the cancellation was swallowed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(events(), c.events);
}

// Each list ends with the step that threw, showing that no later step, observer call or restart
// followed.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallCancelled,
    ::testing::Values(CancelCase{"InTheProbe", &Script::probe, {"probe"}},
                      CancelCase{"InTheDownload", &Script::download, {"probe", "download 0.6.0"}},
                      CancelCase{"InTheLastStep", &Script::before_stop,
                                 {"probe", "download 0.6.0", "staged", "before stop"}},
                      CancelCase{"InTheStop", &Script::stop, kUpToTheStop},
                      CancelCase{"InTheReplacement", &Script::apply, up_to_the_stop_and({kApplied})}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::updater
