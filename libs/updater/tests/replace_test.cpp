// Replacing the installed bundle on real folders: what is on disk after each fault of the copy, the two renames and
// the relaunch; the relaunch's arguments; and the start-up clean-up's rules.
#include "quirn/updater/replace.hpp"

#include "update_fixtures.hpp"

#include "quirn/platform/files.hpp"
#include "quirn/platform/tools.hpp"
#include "quirn/testing/log_capture.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quirn::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Tool;

// Expected result of fixtures::bundle_version for a path that holds nothing; "<no version>" in the
// cases below instead marks a folder that exists but carries no version.
constexpr const char* kAbsent = "<absent>";

// An installed bundle (version "0.5.2") in <dir>/Applications, the running executable inside it, and a staged bundle
// (version "0.6.0") in a work folder whose executable records its arguments.
class Replacement : public ::testing::Test {
public:
    // The staged executable writes its arguments to a ".tmp" file and then moves it onto
    // `relaunched`, so the file appears only once it is complete; the tests poll for its existence
    // and read it right away.
    void SetUp() override {
        fixtures::make_bundle(bundle, "0.5.2", "#!/bin/sh\nexit 0\n");
        fixtures::make_bundle(staged, "0.6.0",
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + relaunched.string() + ".tmp'\nmv '" +
                                  relaunched.string() + ".tmp' '" + relaunched.string() + "'\n");
        // The work folder must exist before apply, because each case checks whether it was removed
        // (on success) or kept (on every failure).
        test::write_file(work / "package.zip", "kept until the relaunch");
    }

    // The version, work folder and staged bundle that the replacement installs.
    PreparedUpdate prepared() const { return PreparedUpdate{"0.6.0", work, staged}; }
    // Defaults are a read-only relaunch with a fixed relay and device; `moves` is passed along so
    // a test can swap out the exchange or the renames before calling apply.
    Result<void> apply(bool read_only = true, std::string relay = "wss://relay.example/tunnel",
                       std::string device = "device-1") {
        return apply_prepared_update_and_relaunch_with(prepared(), std::move(relay), read_only, std::move(device),
                                                       moves);
    }
    // The swap as on a file system without the exchange: two renames.
    void without_exchange() {
        // Reporting NotSupported, rather than an error, makes the replacement fall back to two
        // renames; an Error result is treated as a failure instead (see
        // ExchangeFailsAndTheNewBundleStays).
        moves.exchange = [](const fs::path&, const fs::path&) -> Result<platform::Exchange> {
            return platform::Exchange::NotSupported;
        };
    }
    // A ditto that runs `script` (with the source and target as $1 and $2).
    void replace_ditto(const std::string& script) {
        // The script lives in the test's temporary folder and is made executable; emplace drops
        // any earlier override first, so at most one tool is replaced through `tool_` at a time.
        const fs::path program = dir.path() / "ditto-fixture";
        test::write_file(program, "#!/bin/sh\n" + script + "\n");
        ::chmod(program.c_str(), 0755);
        tool_.emplace(Tool::Ditto, program.string());
    }
    // Points a tool at any program, for example a path that does not exist, so the tool cannot
    // even start.
    void replace_tool(Tool tool, const std::string& program) { tool_.emplace(tool, program); }

    test::TempDir dir;
    fs::path apps = dir.path() / "Applications";
    // The installed bundle; ScopedExecutable below makes the code see its running executable
    // inside it.
    fs::path bundle = apps / "Quirn Support.app";
    // The copy target and the parking place of the previous bundle are hidden siblings of the
    // installed bundle in the same folder.
    fs::path fresh = apps / ".Quirn Support.app.new";
    fs::path previous = apps / ".Quirn Support.app.old";
    // Named with the "quirn-update-" prefix that the start-up clean-up looks for in TMPDIR.
    fs::path work = dir.path() / "quirn-update-0.6.0-1-abcdef";
    fs::path staged = work / "extracted" / "Quirn Support.app";
    fs::path relaunched = dir.path() / "relaunched.args";
    fixtures::ScopedExecutable exe{bundle / "Contents" / "MacOS" / "quirn-support"};
    // Left default unless a case overrides exchange or rename.
    BundleMoves moves;

private:
    std::optional<test::ScopedTool> tool_;
};

// One fault and the disk state it leaves: the versions found at the installed path, ".new" and ".old".
struct FaultCase {
    const char* name;
    std::function<void(Replacement&)> arrange;  // replaces tools, plants folders or takes the exchange away
    // Compared with the error's outermost message only; an empty string means apply must succeed.
    std::string error;  // empty: success
    // Expected versions at the installed path, ".new" and ".old" after apply.
    std::string installed;
    std::string fresh;
    std::string previous;
    // True for exactly the failing cases: the work folder goes only after a successful
    // replacement.
    bool work_kept;
};
// Lets gtest print the case's name instead of its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReplacementFaults : public Replacement, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReplacementFaults, LeavesTheDiskAsDescribed) {
    const FaultCase& c = GetParam();
    // Runs before apply so the replaced tools, planted folders or changed moves are in place for
    // the whole replacement.
    c.arrange(*this);
    auto applied = apply();
    if (c.error.empty()) {
        ASSERT_TRUE(applied) << applied.error().full();
        // The relaunched program runs on its own, so its argument file is polled for rather than
        // checked once.
        EXPECT_TRUE(test::eventually([&] { return fs::exists(relaunched); })) << "the new version was started";
    } else {
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().outermost(), c.error) << applied.error().full();
    }
    EXPECT_EQ(fixtures::bundle_version(bundle), c.installed);
    EXPECT_EQ(fixtures::bundle_version(fresh), c.fresh);
    EXPECT_EQ(fixtures::bundle_version(previous), c.previous);
    EXPECT_EQ(fs::exists(work), c.work_kept);
}

// On success the new version is installed, ".new" is gone, ".old" keeps 0.5.2 for the start-up
// clean-up, and the work folder is removed.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplacementFaults,
    ::testing::Values(
        FaultCase{"Success", [](Replacement&) {}, "", "0.6.0", kAbsent, "0.5.2", false},
        FaultCase{"LeftoversOfAnInterruptedReplacementAreRemovedFirst",
                  [](Replacement& r) {
                      // After apply ".old" holds 0.5.2 and not 0.5.0, which shows these leftovers
                      // were removed before the new swap rather than reused.
                      fixtures::make_bundle(r.fresh, "half copied", "#!/bin/sh\n");
                      fixtures::make_bundle(r.previous, "0.5.0", "#!/bin/sh\n");
                  },
                  "", "0.6.0", kAbsent, "0.5.2", false},
        FaultCase{"CopyCannotStart",
                  [](Replacement& r) {
                      // Unlike CopyFails, the copy program cannot be launched at all, which yields
                      // a different outermost error.
                      r.replace_tool(Tool::Ditto, "/nonexistent/ditto");
                  },
                  "Update-Bundle konnte nicht in Zielordner vorbereitet werden", "0.5.2", kAbsent, kAbsent, true},
        FaultCase{"CopyFails",
                  [](Replacement& r) {
                      // The partial ".new" this script leaves behind is expected to be gone
                      // afterwards (fresh is kAbsent), while the installed bundle is untouched.
                      r.replace_ditto(
                          "mkdir -p \"$2/Contents\" && echo partial > \"$2/Contents/version\"; exit 3");
                  },
                  "Vorbereitung des neuen App-Bundles fehlgeschlagen", "0.5.2", kAbsent, kAbsent, true},
        FaultCase{"PreviousBundleCannotTakeItsNameAfterTheExchange",
                  [](Replacement& r) {
                      // A folder with content appears where the previous bundle must go: the new one is installed
                      // all the same, and the previous one stays where the exchange put it.
                      r.replace_ditto("cp -a \"$1\" \"$2\" && mkdir -p '" + r.previous.string() + "/blocker'");
                  },
                  "", "0.6.0", "0.5.2", "<no version>", false},
        FaultCase{"ExchangeFindsNoNewBundleAndNothingMoves",
                  [](Replacement& r) {
                      // The copy reports success without having made the new bundle.
                      r.replace_ditto("exit 0");
                  },
                  "Neues App-Bundle konnte nicht aktiviert werden", "0.5.2", kAbsent, kAbsent, true},
        FaultCase{"ExchangeFailsAndTheNewBundleStays",
                  [](Replacement& r) {
                      // A failing exchange leaves both bundles in place: 0.5.2 stays installed and
                      // the finished copy stays at ".new".
                      r.moves.exchange = [](const fs::path&, const fs::path&) -> Result<platform::Exchange> {
                          return Error("injected failure");
                      };
                  },
                  "Bestehende App konnte nicht verschoben werden", "0.5.2", "0.6.0", kAbsent, true},
        FaultCase{"WithoutExchangeSuccess", [](Replacement& r) { r.without_exchange(); }, "", "0.6.0", kAbsent,
                  "0.5.2", false},
        FaultCase{"FirstRenameFails",
                  [](Replacement& r) {
                      // With the blocker, the first rename (installed to ".old") cannot succeed,
                      // so 0.5.2 stays installed, 0.6.0 stays at ".new", and the blocker folder
                      // remains at ".old".
                      r.without_exchange();
                      // The copy succeeds, but a folder with content appears where the installed bundle must go.
                      r.replace_ditto("cp -a \"$1\" \"$2\" && mkdir -p '" + r.previous.string() + "/blocker'");
                  },
                  "Bestehende App konnte nicht verschoben werden", "0.5.2", "0.6.0", "<no version>", true},
        FaultCase{"SecondRenameFailsAndIsRolledBack",
                  [](Replacement& r) {
                      // The first rename parks 0.5.2 at ".old", the second finds no ".new", and
                      // the roll-back moves 0.5.2 back, leaving ".old" empty.
                      r.without_exchange();
                      // The copy reports success without having made the new bundle.
                      r.replace_ditto("exit 0");
                  },
                  "Neues App-Bundle konnte nicht aktiviert werden", "0.5.2", kAbsent, kAbsent, true},
        FaultCase{"RelaunchCannotStart",
                  [](Replacement& r) {
                      // The swap is already done when the launcher fails, so 0.6.0 is installed
                      // and 0.5.2 sits at ".old", yet the work folder is kept.
                      r.replace_tool(Tool::Open, "/nonexistent/open");
                  },
                  "Aktualisierte App konnte nicht neu gestartet werden", "0.6.0", kAbsent, "0.5.2", true},
        FaultCase{"RelaunchFails",
                  [](Replacement& r) {
                      // The stand-in launcher fails when the new bundle has no executable to start.
                      r.replace_ditto("cp -a \"$1\" \"$2\" && rm \"$2/Contents/MacOS/quirn-support\"");
                  },
                  "Aktualisierte App konnte nicht neu gestartet werden", "0.6.0", kAbsent, "0.5.2", true}),
    [](const auto& p) { return std::string(p.param.name); });

// What the installed path holds before and after each move of the swap.
TEST_F(Replacement, InstalledPathExistsAtEveryStep) {
    std::vector<std::string> seen;
    // Records the installed path's version before and after each move, so a moment where the path
    // is missing would show up as kAbsent.
    const auto look = [&] { seen.push_back(fixtures::bundle_version(bundle)); };
    moves.exchange = [&](const fs::path& a, const fs::path& b) {
        look();
        auto done = platform::exchange_paths(a, b);
        look();
        return done;
    };
    moves.rename = [&](const fs::path& from, const fs::path& to) {
        look();
        auto done = platform::rename_path(from, to);
        look();
        return done;
    };
    auto applied = apply();
    ASSERT_TRUE(applied) << applied.error().full();
    // Exchange: 0.5.2 before, 0.6.0 after. The rename then moves ".new", now holding 0.5.2, to
    // ".old", and the installed path reads 0.6.0 on both sides of it.
    EXPECT_EQ(seen, (std::vector<std::string>{"0.5.2", "0.6.0", "0.6.0", "0.6.0"})) << "one exchange, one rename";
    EXPECT_EQ(fixtures::bundle_version(previous), "0.5.2");
    EXPECT_EQ(fixtures::bundle_version(fresh), kAbsent);
}

// Cut short right after the exchange (the process killed there): the new version is installed, and the start-up
// clean-up removes the previous one.
TEST_F(Replacement, CutShortAfterTheExchangeLeavesTheNewVersionInstalled) {
    struct Killed {};
    // Throwing out of the rename stands for the process dying between the exchange and the rename;
    // the exception passes out of apply unchanged.
    moves.rename = [](const fs::path&, const fs::path&) -> Result<void> { throw Killed{}; };
    EXPECT_THROW((void)apply(), Killed);
    EXPECT_EQ(fixtures::bundle_version(bundle), "0.6.0");
    // The exchange has put the previous bundle at ".new", where the clean-up must treat it as a
    // leftover.
    EXPECT_EQ(fixtures::bundle_version(fresh), "0.5.2");

    // Points TMPDIR into the test's folder so the clean-up scans no real temporary folder.
    test::ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
    cleanup_old_update_artifacts(std::nullopt);
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});
    EXPECT_EQ(fixtures::bundle_version(bundle), "0.6.0");
}

// Without the exchange, both renames into the installed path fail: the previous bundle is left at ".<name>.old", the
// log says where, and the next start-up puts it back instead of removing it.
TEST_F(Replacement, FailedRollBackIsLoggedAndRepairedAtStartUp) {
    without_exchange();
    moves.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
        // Both the forward rename from ".new" and the roll-back from ".old" target the installed
        // path, so both fail while the rename to ".old" still works.
        if (to == bundle) return Error("injected failure");
        return platform::rename_path(from, to);
    };
    std::vector<std::string> logged;
    // Initialised so the result can be assigned inside the scope that captures the log.
    Result<void> applied = ok();
    {
        test::LogCapture log;
        applied = apply();
        // Read before the capture goes out of scope, so only messages logged during apply are
        // kept.
        logged = log.starting_with("update roll-back failed");
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().outermost(), "Neues App-Bundle konnte nicht aktiviert werden");
    EXPECT_EQ(fixtures::bundle_version(bundle), kAbsent);
    EXPECT_EQ(fixtures::bundle_version(previous), "0.5.2");
    ASSERT_EQ(logged.size(), 1u);
    // The log must name where the previous bundle was left.
    EXPECT_THAT(logged[0], ::testing::HasSubstr("path=" + previous.string()));

    test::ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
    // Because the installed path is missing and ".old" exists, the clean-up renames ".old" back
    // instead of removing it.
    cleanup_old_update_artifacts(std::nullopt);
    EXPECT_EQ(fixtures::bundle_version(bundle), "0.5.2");
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});
}

TEST_F(Replacement, OutsideABundleNothingIsTouched) {
    // While `outside` lives, the running executable is not inside an app bundle, so apply refuses
    // before changing anything: Applications is unchanged and the work folder is kept.
    fixtures::ScopedExecutable outside(dir.path() / "bin" / "quirn-support");
    auto applied = apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().outermost(), "Auto-Update ist nur für das installierte Quirn Support.app-Bundle verfügbar.");
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});
    EXPECT_TRUE(fs::exists(work));
}

// The launcher's and the quarantine tool's arguments, recorded by fixture tools.
struct RelaunchCase {
    const char* name;
    bool read_only;
    std::string relay;
    std::string device;
    // Expected arguments after the bundle path, each followed by a newline as the fixture tool
    // records them.
    std::string args_after_bundle;  // one argument per line
};
void PrintTo(const RelaunchCase& c, std::ostream* os) { *os << c.name; }

class RelaunchArguments : public Replacement, public ::testing::WithParamInterface<RelaunchCase> {};

TEST_P(RelaunchArguments, InTheirOrder) {
    const RelaunchCase& c = GetParam();
    // Fixture tools that record their arguments instead of launching anything or changing
    // attributes.
    const test::FixtureTool open = test::make_tool(dir.path(), "open", "");
    const test::FixtureTool xattr = test::make_tool(dir.path(), "xattr", "");
    test::ScopedTool open_tool(Tool::Open, open.program.string());
    test::ScopedTool xattr_tool(Tool::Xattr, xattr.program.string());

    auto applied = apply(c.read_only, c.relay, c.device);
    ASSERT_TRUE(applied) << applied.error().full();
    // open gets "-n -a <bundle>", and everything meant for the new version follows "--args".
    EXPECT_EQ(open.args(), "-n\n-a\n" + bundle.string() + "\n" + c.args_after_bundle);
    // xattr deletes the quarantine attribute recursively (-d, -r) from the installed bundle, not
    // from the staged copy.
    EXPECT_EQ(xattr.args(), "-dr\ncom.apple.quarantine\n" + bundle.string() + "\n");
}

// With read_only false, "--control" is always appended last; ValuesThatLookLikeFlags shows each
// value passed as its own argument right after its flag, never read as a flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelaunchArguments,
    ::testing::Values(
        RelaunchCase{"ReadOnly", true, "wss://relay.example/tunnel", "device-1",
                     "--args\n--relay\nwss://relay.example/tunnel\n--device-id\ndevice-1\n--just-updated\n0.6.0\n"},
        RelaunchCase{"ControlAllowedLast", false, "wss://relay.example/tunnel", "device-1",
                     "--args\n--relay\nwss://relay.example/tunnel\n--device-id\ndevice-1\n--just-updated\n0.6.0\n"
                     "--control\n"},
        RelaunchCase{"ValuesThatLookLikeFlags", false, "--control", "--relay",
                     "--args\n--relay\n--control\n--device-id\n--relay\n--just-updated\n0.6.0\n--control\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Replacement, RealLauncherPassesTheArgumentsToTheNewVersion) {
    // No launcher override: the system open starts the installed 0.6.0 executable, which writes
    // what it received, so the relay value "--relay" and "device 2", space included, must each
    // arrive as one argument.
    auto applied = apply(false, "--relay", "device 2");
    ASSERT_TRUE(applied) << applied.error().full();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(relaunched); }));
    EXPECT_EQ(test::read_file(relaunched),
              "--relay\n--relay\n--device-id\ndevice 2\n--just-updated\n0.6.0\n--control\n");
}

TEST_F(Replacement, BundleNameThatIsNotUtf8UsesTheFixedNameForItsSiblings) {
    // "\xff" is not valid UTF-8, so no sibling name can be derived from this folder name.
    const fs::path odd = apps / "Quirn \xff.app";
    fs::rename(bundle, odd);
    fixtures::ScopedExecutable inside(odd / "Contents" / "MacOS" / "quirn-support");
    auto applied = apply();
    ASSERT_TRUE(applied) << applied.error().full();
    EXPECT_EQ(fixtures::bundle_version(odd), "0.6.0");
    EXPECT_EQ(fixtures::bundle_version(previous), "0.5.2");
    // The previous bundle is parked under the fixed ".Quirn Support.app.old", the new version is
    // installed under the odd name, and no ".new" remains.
    EXPECT_EQ(fixtures::names_in(apps), (std::vector<std::string>{".Quirn Support.app.old", "Quirn \xff.app"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up clean-up

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp);
        // An installed 0.6.0 with both sibling leftovers of an earlier swap next to it.
        fixtures::make_bundle(bundle, "0.6.0", "#!/bin/sh\n");
        fixtures::make_bundle(apps / ".Quirn Support.app.old", "0.5.2", "#!/bin/sh\n");
        fixtures::make_bundle(apps / ".Quirn Support.app.new", "0.6.0", "#!/bin/sh\n");
        // Target for symbolic-link entries, used to check that removing a link leaves its target
        // alone.
        fs::create_directories(elsewhere);
    }

    // A work folder (or file, or link) with the given age in seconds against `now`.
    void entry(const std::string& name, int age_seconds, char kind = 'd') {
        const fs::path path = temp / name;
        if (kind == 'd') {
            // A work folder with a package and a subfolder without write permission inside.
            fs::create_directories(path / "extracted" / "read-only");
            test::write_file(path / "package.zip", "zip");
            ::chmod((path / "extracted" / "read-only").c_str(), 0555);
        } else if (kind == 'f') {
            test::write_file(path, "file");
        } else {
            fs::create_symlink(elsewhere, path);
        }
        // The age is measured against `now`, the same time point the tests pass to the clean-up.
        fixtures::set_mtime(path, now - std::chrono::seconds(age_seconds));
    }

    test::TempDir dir;
    fs::path temp = dir.path() / "tmp";
    fs::path apps = dir.path() / "Applications";
    fs::path bundle = apps / "Quirn Support.app";
    fs::path elsewhere = dir.path() / "elsewhere";
    // Whole seconds, so modification times set relative to it land exactly on the cut-off, for
    // example at an age of 600 seconds.
    std::chrono::system_clock::time_point now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The clean-up finds work entries under TMPDIR, so this lasts as long as the fixture.
    test::ScopedEnv tmpdir{"TMPDIR", temp.string()};
};

TEST_F(Cleanup, RemovesThePreviousBundleAndStaleWorkFolders) {
    fixtures::ScopedExecutable exe(bundle / "Contents" / "MacOS" / "quirn-support");
    // Shows that the prefix alone, with no version after it, already makes the entry a work
    // folder.
    entry("quirn-update-", 601);
    entry("quirn-update-0.6.0-17-exactly", 600);
    entry("quirn-update-0.6.0-17-older", 601);
    entry("quirn-update-0.6.0-17-fresh", 0);
    entry("quirn-update-file", 3600, 'f');
    entry("quirn-update-link", 3600, 'l');
    entry("quirn-support-service", 3600);
    entry("other", 3600, 'f');

    // Expected: 600 seconds is kept and 601 removed, so only entries older than the cut-off go.
    // Files and links with the prefix go too. Names without the "quirn-update-" prefix stay, and
    // both hidden bundles leave Applications.
    cleanup_old_update_artifacts(now);

    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});
    EXPECT_EQ(fixtures::names_in(temp), (std::vector<std::string>{"other", "quirn-support-service",
                                                                  "quirn-update-0.6.0-17-exactly",
                                                                  "quirn-update-0.6.0-17-fresh"}));
    EXPECT_TRUE(fs::is_directory(elsewhere)) << "a link is removed, not what it points to";
}

// A swap cut short between its two renames: the installed path is missing and the previous bundle is ".<name>.old".
TEST_F(Cleanup, MissingBundlePathGetsThePreviousBundleBack) {
    fixtures::ScopedExecutable exe(bundle / "Contents" / "MacOS" / "quirn-support");
    // Stands for a swap cut short between its renames: the installed path is missing and ".old"
    // holds the only remaining copy.
    fs::remove_all(bundle);
    cleanup_old_update_artifacts(now);
    EXPECT_EQ(fixtures::bundle_version(bundle), "0.5.2");
    // ".new" is removed after ".old" has been renamed back.
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});
}

// The same, but the previous bundle cannot be put back: it is the only copy left, so it stays with its content, and
// nothing else is removed either.
TEST_F(Cleanup, PreviousBundleThatCannotBePutBackIsKept) {
    fixtures::ScopedExecutable exe(bundle / "Contents" / "MacOS" / "quirn-support");
    fs::remove_all(bundle);
    std::vector<std::pair<fs::path, fs::path>> tried;
    BundleMoves moves;
    moves.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
        tried.emplace_back(from, to);
        return Error("injected failure");
    };
    cleanup_old_update_artifacts_with(now, moves);
    // Exactly one attempt is made, ".old" to the installed path, and no removal follows its
    // failure: both hidden bundles stay.
    EXPECT_EQ(tried, (std::vector<std::pair<fs::path, fs::path>>{{apps / ".Quirn Support.app.old", bundle}}));
    EXPECT_EQ(fixtures::bundle_version(apps / ".Quirn Support.app.old"), "0.5.2");
    EXPECT_EQ(fixtures::names_in(apps),
              (std::vector<std::string>{".Quirn Support.app.new", ".Quirn Support.app.old"}));
}

TEST_F(Cleanup, MissingBundlePathWithoutAPreviousBundleRemovesNothing) {
    fixtures::ScopedExecutable exe(bundle / "Contents" / "MacOS" / "quirn-support");
    fs::remove_all(bundle);
    fs::remove_all(apps / ".Quirn Support.app.old");
    cleanup_old_update_artifacts(now);
    // Without ".old" nothing is put back, and ".new" is neither promoted nor removed.
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{".Quirn Support.app.new"});
}

TEST_F(Cleanup, WithoutACutOffEveryWorkFolderGoes) {
    fixtures::ScopedExecutable exe(bundle / "Contents" / "MacOS" / "quirn-support");
    entry("quirn-update-0.6.0-17-fresh", 0);
    entry("other", 0, 'f');
    // With no cut-off, age does not matter; only names with the work prefix go.
    cleanup_old_update_artifacts(std::nullopt);
    EXPECT_EQ(fixtures::names_in(temp), std::vector<std::string>{"other"});
}

TEST_F(Cleanup, QuarantineCopyKeepsBundlesButRemovesStaleWorkFolders) {
    // A copy run from an AppTranslocation path, holding its own bundle and ".old".
    const fs::path translocated = dir.path() / "AppTranslocation" / "X";
    fixtures::make_bundle(translocated / "Quirn Support.app", "0.6.0", "#!/bin/sh\n");
    fixtures::make_bundle(translocated / ".Quirn Support.app.old", "0.5.2", "#!/bin/sh\n");
    fixtures::ScopedExecutable exe(translocated / "Quirn Support.app" / "Contents" / "MacOS" / "quirn-support");
    entry("quirn-update-0.6.0-17-older", 601);

    cleanup_old_update_artifacts(now);

    // Bundles next to a translocated copy are not touched, and neither is Applications, but the
    // stale work folder is still removed.
    EXPECT_EQ(fixtures::names_in(translocated), (std::vector<std::string>{".Quirn Support.app.old", "Quirn Support.app"}));
    EXPECT_EQ(fixtures::names_in(apps).size(), 3u) << "nothing else is touched";
    EXPECT_TRUE(fixtures::names_in(temp).empty());
}

TEST_F(Cleanup, OutsideABundleOnlyWorkFoldersGoAndTheClockIsRead) {
    // The running executable lies outside any bundle, so only work folders are considered.
    fixtures::ScopedExecutable exe(dir.path() / "bin" / "quirn-support");
    // Against the real clock: a folder made just now stays, one of an hour ago goes.
    now = std::chrono::system_clock::now();
    entry("quirn-update-0.6.0-17-fresh", 0);
    entry("quirn-update-0.6.0-17-older", 3600);
    cleanup_old_update_artifacts();
    // The fresh folder stays and the hour-old one goes, and Applications keeps all three entries.
    EXPECT_EQ(fixtures::names_in(temp), std::vector<std::string>{"quirn-update-0.6.0-17-fresh"});
    EXPECT_EQ(fixtures::names_in(apps).size(), 3u);
}

}  // namespace
}  // namespace quirn::updater
