// relaunch_app and relaunch_as_admin: the child's argument vector for both branches, a real run of the shell with
// paths that hold shell syntax, the application's exit, and the failures that keep it running.
#include "app_test_support.hpp"

#include "quirn/app/relaunch_commands.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>

#include <mutex>
#include <stdexcept>

namespace quirn::app {
namespace {

namespace fs = std::filesystem;
using state::ConnectionPhase;
using test::AppFixture;

// The shell script for the bundle case: it waits 0.4 seconds, then runs open -n on its first
// positional argument, so the bundle path reaches open as one argument however many blanks or
// quotes it holds, since it is never spliced into the script text.
const std::string kBundleScript = R"(sleep 0.4; open -n "$1")";
// Without a bundle the executable itself is started in the background with its output discarded,
// again passed as "$1" and not as script text.
const std::string kPlainScript = R"(sleep 0.4; "$1" >/dev/null 2>&1 &)";

// One case of the table: the name serves as the test's name and, through PrintTo, as its printed
// form; argv is the whole vector expected, where "_" fills $0 so that the path lands in $1.
struct CommandCase {
    const char* name;
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
    std::string executable;
    std::vector<std::string> argv;
};

class RelaunchCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RelaunchCommand, NamesTheBundleOrTheExecutable) {
    // With the bare word "open" as the open program nothing needs quoting, so the script equals
    // kBundleScript character for character.
    EXPECT_EQ(relaunch_command(GetParam().executable, "open"), GetParam().argv);
}

INSTANTIATE_TEST_SUITE_P(
    App, RelaunchCommand,
    ::testing::Values(
        CommandCase{"BundleWithBlank", "/Applications/Quirn Support.app/Contents/MacOS/quirn-support",
                    {"/bin/sh", "-c", kBundleScript, "_", "/Applications/Quirn Support.app"}},
        // The nearest bundle counts, also the executable itself.
        CommandCase{"NearestBundle", "/A.app/Contents/Helpers/B.app/Contents/MacOS/b",
                    {"/bin/sh", "-c", kBundleScript, "_", "/A.app/Contents/Helpers/B.app"}},
        CommandCase{"ExecutableIsTheBundle", "/opt/x/Tool.app", {"/bin/sh", "-c", kBundleScript, "_", "/opt/x/Tool.app"}},
        CommandCase{"NoBundle", "/usr/local/bin/quirn-support",
                    {"/bin/sh", "-c", kPlainScript, "_", "/usr/local/bin/quirn-support"}},
        // Only the exact extension "app" names a bundle.
        CommandCase{"UpperCaseExtension", "/Applications/Quirn.APP/Contents/MacOS/q",
                    {"/bin/sh", "-c", kPlainScript, "_", "/Applications/Quirn.APP/Contents/MacOS/q"}},
        CommandCase{"HiddenNameHasNoExtension", "/home/u/.app/q", {"/bin/sh", "-c", kPlainScript, "_", "/home/u/.app/q"}},
        CommandCase{"AppInTheMiddleOfAName", "/home/u/x.apps/q", {"/bin/sh", "-c", kPlainScript, "_", "/home/u/x.apps/q"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The open program, unlike the bundle path, is spliced into the script: a path with a blank or
// apostrophe is wrapped in single quotes and each ' becomes '\'' (close, escaped quote, reopen),
// while a path of plain characters stays bare.
TEST(RelaunchCommandOpen, AnOpenProgramWithShellSyntaxIsQuoted) {
    EXPECT_EQ(relaunch_command("/A.app/Contents/MacOS/a", "/opt/build dir/it's/open-standin")[2],
              R"(sleep 0.4; '/opt/build dir/it'\''s/open-standin' -n "$1")");
    EXPECT_EQ(relaunch_command("/A.app/Contents/MacOS/a", "/opt/b/open-standin")[2],
              R"(sleep 0.4; /opt/b/open-standin -n "$1")");
}

// A folder name that the shell would read as quoting, expansion, command substitution and a line break.
const std::string kNastyFolder = "say \"hi\" $HOME `false` $(false) 'x'\nline two";

// Runs the real detached spawn, with the executable's path taken from exe_, so each test picks the
// path or makes its lookup fail.
class Relaunch : public AppFixture {
protected:
    Application::Options options() {
        Application::Options o = AppFixture::options();
        o.blocking_pool = &runtime_.blocking_pool();
        // An empty exe_ makes the lookup fail with a system-style message, which the missing-path
        // test expects after the command's own prefix.
        o.system.executable_path = [this] {
            if (!exe_) return Result<fs::path>(boost::system::in_place_error, Error("No such file or directory"));
            return Result<fs::path>(boost::system::in_place_value, *exe_);
        };
        // Restores the system's spawn, so /bin/sh really runs and the recorder script shows what
        // the child received.
        o.system.spawn_detached = SystemCalls{}.spawn_detached;  // the real child
        return o;
    }
    // A script that writes its $0 and arguments, each ended by a NUL byte, to `record`.
    void write_recorder(const fs::path& script, const fs::path& record) {
        fs::create_directories(script.parent_path());
        // printf ends each argument with a NUL, so kNastyFolder's line break stays inside one
        // argument; writing to ".part" and renaming afterwards means the record only appears once
        // complete, so a test waiting on fs::exists never reads half a file.
        quirn::test::write_file(script, "#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; } > '" + record.string() +
                                            ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n");
        // owner_all includes execute, which the shell or open needs to run the script as a
        // program.
        fs::permissions(script, fs::perms::owner_all);
    }
    // The application with the window shell attached, without the automatic session start (screen recording is
    // not granted).
    void start(Application::Options o) {
        perms_->set(false, true);
        make_app(std::move(o));
        // setup attaches shell_, whose recorded exit codes and events the tests check.
        ASSERT_TRUE(app_->setup(shell_));
    }
    std::vector<std::string> read_record(const fs::path& record) {
        std::vector<std::string> out;
        // A missing record reads as empty text and yields an empty vector.
        const std::string text = quirn::test::read_file(record).value_or("");
        std::size_t start = 0;
        // Splits at each NUL and drops anything after the last one; "a\0-n\0b\0" gives {"a", "-n",
        // "b"}.
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

    quirn::test::TempDir dir_;
    // Left empty, the executable's path cannot be found.
    std::optional<fs::path> exe_;
};

TEST_F(Relaunch, TheBundlePathReachesOpenUnchangedAndTheApplicationExits) {
    const fs::path record = dir_.path() / "open.calls";
    const fs::path open_tool = dir_.path() / "open";
    write_recorder(open_tool, record);
    // The application's open tool is replaced by the recorder, so the bundle test sees exactly the
    // arguments open would get.
    quirn::test::ScopedTool tool(platform::Tool::Open, open_tool.string());
    // The bundle sits under a folder full of shell syntax; only the "$1" passing keeps it intact.
    const fs::path bundle = dir_.path() / kNastyFolder / "Quirn Support.app";
    exe_ = bundle / "Contents" / "MacOS" / "quirn-support";
    start(options());

    // The answer comes before the child runs: it is ok with "null", the shell is asked to exit
    // with 0, the exit flag is set and the session is stopped.
    auto a = answer("relaunch_app");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, "null");
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(rt_.exit_requested->load());
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Stopped);

    // The child sleeps 0.4 seconds first, so the record is waited for after the answer.
    ASSERT_TRUE(shell_.wait_for([&] { return fs::exists(record); }));
    // $0 is the open tool's path, followed by -n and the bundle path byte for byte.
    EXPECT_EQ(read_record(record), (std::vector<std::string>{open_tool.string(), "-n", bundle.string()}));
}

TEST_F(Relaunch, WithoutABundleTheExecutableItselfStartsWithoutArguments) {
    const fs::path record = dir_.path() / "exe.calls";
    exe_ = dir_.path() / kNastyFolder / "bin" / "quirn-support";
    write_recorder(*exe_, record);
    // Service mode keeps the in-process session untouched, which the Idle check below shows.
    rt_.service_mode->store(true);
    start(options());

    auto a = answer("relaunch_app");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Idle) << "in service mode the session is left alone";

    ASSERT_TRUE(shell_.wait_for([&] { return fs::exists(record); }));
    // Only $0: the executable starts with no arguments.
    EXPECT_EQ(read_record(record), std::vector<std::string>{exe_->string()});
}

// The session is already stopped when the path lookup fails, yet neither an exit code nor an exit
// request follows.
TEST_F(Relaunch, WithoutTheExecutablesPathTheApplicationRunsOnWithTheSessionStopped) {
    start(options());
    auto a = answer("relaunch_app");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Programmpfad nicht gefunden: No such file or directory");
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_TRUE(shell_.exit_codes().empty());
    EXPECT_FALSE(rt_.exit_requested->load());
}

// A failing spawn likewise leaves the session stopped but the application running.
TEST_F(Relaunch, AChildThatCannotStartKeepsTheApplicationRunning) {
    exe_ = dir_.path() / "quirn-support";
    Application::Options o = options();
    o.system.spawn_detached = [](const std::vector<std::string>&) -> Result<void> {
        return Error("Resource temporarily unavailable");
    };
    start(std::move(o));
    auto a = answer("relaunch_app");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Neustart fehlgeschlagen: Resource temporarily unavailable");
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_TRUE(shell_.exit_codes().empty());
    EXPECT_FALSE(rt_.exit_requested->load());
}

// Here the session stays Idle, unlike a failed relaunch_app: the unavailable branch stops nothing.
TEST_F(Relaunch, AsAdminOnThisMachineChangesNothing) {
    start(options());
    auto a = answer("relaunch_as_admin");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Administrator-Neustart ist nur unter Windows verfügbar.");
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Idle);
    EXPECT_FALSE(rt_.exit_requested->load());
    EXPECT_TRUE(shell_.exit_codes().empty());
}

TEST_F(Relaunch, AsAdminWhereItWorksEndsTheSessionAndTheApplication) {
    struct Seen {
        std::string relay_url;
        bool read_only = false;
        std::string device_id;
    };
    // Shared so that the copy of the lambda held by the options writes into the same record the
    // test reads.
    auto seen = std::make_shared<Seen>();
    Application::Options o = options();
    o.system.relaunch_elevated = [seen](std::string_view relay, bool read_only, std::string_view device) {
        *seen = {std::string(relay), read_only, std::string(device)};
        return ok();
    };
    start(std::move(o));
    auto a = answer("relaunch_as_admin");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, "null");
    EXPECT_EQ(seen->relay_url, "https://relay.test");
    EXPECT_TRUE(seen->read_only);
    EXPECT_FALSE(seen->device_id.empty());
    EXPECT_TRUE(rt_.exit_requested->load());
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
}

// An exception from the elevated relaunch becomes a failed answer carrying its message after a
// prefix; the application neither exits nor requests exit.
TEST_F(Relaunch, AsAdminThatDoesNotCompleteIsAnInternalError) {
    Application::Options o = options();
    o.system.relaunch_elevated = [](std::string_view, bool, std::string_view) -> Result<void> {
        throw std::runtime_error("UAC-Dialog abgestürzt");
    };
    start(std::move(o));
    auto a = answer("relaunch_as_admin");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Interner Fehler beim Neustart: UAC-Dialog abgestürzt");
    EXPECT_FALSE(rt_.exit_requested->load());
    EXPECT_TRUE(shell_.exit_codes().empty());
}

}  // namespace
}  // namespace quirn::app
