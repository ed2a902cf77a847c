// Finding the installed bundle, the write probe beside it, and staging a package with the stand-in tools (and
// fixture tools in their place for their failures): which bundle is taken, what is refused, and that a disk image is
// detached on every path.
#include "quirn/updater/staging.hpp"

#include "update_fixtures.hpp"

#include "quirn/platform/tools.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quirn::updater {
namespace {

namespace fs = std::filesystem;
using fixtures::Entry;
using fixtures::Format;
using platform::Tool;

// Expected outermost message when no ancestor of the executable path, the path itself included,
// ends in a lower-case .app extension; several bundle cases below share it.
const std::string kNotInBundle = "Auto-Update ist nur für das installierte Quirn Support.app-Bundle verfügbar.";
// Expected outermost message when the path runs through an AppTranslocation folder. The
// write-probe test below expects the same text before anything is written.
const std::string kQuarantine =
    "App wurde aus einem temporären macOS-Quarantäne-Pfad gestartet. Bitte nach „Programme“ verschieben oder neu "
    "herunterladen.";

// ---------------------------------------------------------------------------------------------------------------
// The installed bundle

struct BundleCase {
    // Used both as the instantiation's test-name suffix and by PrintTo, so it must consist of
    // identifier characters only.
    const char* name;
    std::string executable;
    std::optional<std::string> bundle;  // none: the error below
    // Compared exactly with the outermost message, and only when bundle is empty.
    std::string error;
};
// Found by googletest through argument-dependent lookup, so a failing case prints its name instead
// of the struct's raw bytes.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class FindBundle : public ::testing::TestWithParam<BundleCase> {};

// ScopedExecutable sets the path find_macos_app_bundle reads for the length of this test, so the
// real executable's location plays no part in the result.
TEST_P(FindBundle, NearestAncestorNamedApp) {
    const BundleCase& c = GetParam();
    fixtures::ScopedExecutable exe(c.executable);
    auto found = find_macos_app_bundle();
    if (c.bundle) {
        // The streamed message is only evaluated when the assertion fails, so error() is read only
        // when found holds no path.
        ASSERT_TRUE(found) << found.error().full();
        EXPECT_EQ(found->string(), *c.bundle);
    } else {
        // Likewise, found->string() runs only when a path was unexpectedly returned.
        ASSERT_FALSE(found) << found->string();
        EXPECT_EQ(found.error().outermost(), c.error);
    }
}

// Worked cases. NearestOfTwo shows the innermost .app ancestor wins over Outer.app.
// ExecutableItself shows the path itself can be the bundle. With .APP nothing matches, because the
// match is case-sensitive. In /opt/.app the filename has an empty extension under std::filesystem,
// so it is not a bundle. The quarantine check still applies when the path holds invalid UTF-8
// bytes, and an empty path yields its own message.
INSTANTIATE_TEST_SUITE_P(
    Paths, FindBundle,
    ::testing::Values(
        BundleCase{"Installed", "/Applications/Quirn Support.app/Contents/MacOS/quirn-support",
                   "/Applications/Quirn Support.app", ""},
        BundleCase{"NearestOfTwo", "/A/Outer.app/Contents/Inner.app/Contents/MacOS/quirn-support",
                   "/A/Outer.app/Contents/Inner.app", ""},
        BundleCase{"ExecutableItself", "/opt/tool.app", "/opt/tool.app", ""},
        BundleCase{"ExtensionIsCaseSensitive", "/opt/Quirn Support.APP/Contents/MacOS/quirn-support", std::nullopt,
                   kNotInBundle},
        BundleCase{"DotFileHasNoExtension", "/opt/.app/quirn-support", std::nullopt, kNotInBundle},
        BundleCase{"OutsideAnyBundle", "/opt/quirn/bin/quirn-support", std::nullopt, kNotInBundle},
        BundleCase{"QuarantineCopy",
                   "/private/var/folders/xy/T/AppTranslocation/0A1B/d/Quirn Support.app/Contents/MacOS/quirn-support",
                   std::nullopt, kQuarantine},
        BundleCase{"QuarantineInInvalidUtf8Path",
                   "/private/\xff/AppTranslocation/\xfe/Quirn Support.app/Contents/MacOS/quirn-support", std::nullopt,
                   kQuarantine},
        BundleCase{"PathUnknown", "", std::nullopt, "Programmpfad konnte nicht ermittelt werden"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// The write probe

class WriteProbe : public ::testing::Test {
protected:
    // Members are initialised before SetUp runs, so exe has already pointed the executable path
    // into the bundle that this line creates.
    void SetUp() override { fixtures::make_bundle(bundle, "0.5.2", "#!/bin/sh\n"); }

    // Where the check is expected to write: beside the bundle, suffixed with this process id. That
    // lets tests plant a file or link exactly there.
    fs::path probe() const { return apps / (".quirn-update-probe-" + std::to_string(::getpid())); }

    // Declaration order matters: apps, bundle and exe derive from dir. Destruction runs in
    // reverse, so the executable path is reset before the temporary folder goes away.
    test::TempDir dir;
    fs::path apps = dir.path() / "Applications";
    fs::path bundle = apps / "Quirn Support.app";
    fixtures::ScopedExecutable exe{bundle / "Contents" / "MacOS" / "quirn-support"};
};

// Success returns the bundle path. The folder then holds only the bundle, showing the probe file
// was removed again.
TEST_F(WriteProbe, ProvesTheFolderWritableAndLeavesNothing) {
    auto checked = check_install_location_writable();
    ASSERT_TRUE(checked) << checked.error().full();
    EXPECT_EQ(*checked, bundle);
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});

    // A probe file that an earlier crash left behind is replaced.
    test::write_file(probe(), "stale");
    // A leftover file with the probe's name does not make the check fail, and it is gone
    // afterwards.
    EXPECT_TRUE(check_install_location_writable());
    EXPECT_EQ(fixtures::names_in(apps), std::vector<std::string>{"Quirn Support.app"});
}

// With a symbolic link at the probe's name, the check reports the folder read-only. The link's
// target keeps its content and the link itself stays in place.
TEST_F(WriteProbe, NeverWritesThroughALinkAtTheProbesName) {
    const fs::path victim = dir.path() / "victim";
    test::write_file(victim, "precious");
    fs::create_symlink(victim, probe());

    auto checked = check_install_location_writable();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().outermost(),
              "Zielordner (" + apps.string() +
                  ") ist schreibgeschützt. Bitte App in „Programme“ verschieben oder manuell aktualisieren.");
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(probe()));
}

TEST_F(WriteProbe, ReadOnlyFolderIsReported) {
    // root ignores permission bits, so the check would succeed and the assertion below would not
    // hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ::chmod(apps.c_str(), 0555);
    // The mode is restored right after the call, before any assertion, so a failing ASSERT cannot
    // leave a folder that TempDir is unable to remove.
    auto checked = check_install_location_writable();
    ::chmod(apps.c_str(), 0755);
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().outermost(), ::testing::StartsWith("Zielordner (" + apps.string() + ")"));
}

// The inner ScopedExecutable overrides the fixture's path for this test. The parent folder still
// holding only the bundle afterwards shows no probe was created there.
TEST_F(WriteProbe, QuarantineCopyIsRefusedBeforeAnyWrite) {
    const fs::path translocated = dir.path() / "AppTranslocation" / "X" / "Quirn Support.app";
    fixtures::make_bundle(translocated, "0.5.2", "#!/bin/sh\n");
    fixtures::ScopedExecutable quarantined(translocated / "Contents" / "MacOS" / "quirn-support");
    auto checked = check_install_location_writable();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().outermost(), kQuarantine);
    EXPECT_EQ(fixtures::names_in(translocated.parent_path()), std::vector<std::string>{"Quirn Support.app"});
}

// ---------------------------------------------------------------------------------------------------------------
// Staging a package

// What replaces a tool for one case.
enum class Fault {
    // None keeps the configured tools, with hdiutil still routed through the logging wrapper from
    // SetUp.
    None,
    DittoMissing,    // ditto cannot be started
    DittoFails,      // ditto exits with 3 and does nothing
    HdiutilMissing,  // hdiutil cannot be started
    HdiutilFails,    // hdiutil attach exits with 1 and a message on standard error
};

struct StageCase {
    const char* name;
    // Its ending, "dmg" or "DMG", decides which hdiutil calls the test expects; any other name is
    // expected to leave hdiutil untouched.
    const char* package;  // file name of the package
    std::string content;  // its bytes
    Fault fault = Fault::None;
    std::string staged;  // the staged bundle's name in the destination; empty: fails
    std::string error;   // the expected outermost message (a prefix when it ends with "...")
};
// Lets a failing case print its name rather than its content bytes.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

// Both helpers build the archive in memory with libarchive. The returned bytes are written as the
// package file, so a .dmg case holds a gzip-compressed tar.
std::string zip(const std::vector<Entry>& entries) { return fixtures::make_archive(entries, Format::Zip); }
std::string image(const std::vector<Entry>& entries) { return fixtures::make_archive(entries, Format::TarGz); }

// Outside every case's destination: entries that try to reach it must not.
fs::path outside() { return fs::temp_directory_path() / ("quirn-staging-outside-" + std::to_string(::getpid())); }

class StagePackage : public ::testing::TestWithParam<StageCase> {
protected:
    // outside() depends only on the process id, so it is emptied first; otherwise a leftover from
    // an earlier run could fail the "nothing lands outside" check.
    void SetUp() override {
        fs::remove_all(outside());
        fs::create_directories(outside());
        fs::create_directories(destination);
        // Every hdiutil call is logged by its first argument, then handed to the stand-in.
        const std::string real_hdiutil = platform::tool_program(Tool::Hdiutil);
        // The wrapper appends its first argument (such as attach or detach) as one line per call
        // to the log, then runs the configured program with all arguments.
        test::write_file(hdiutil_wrapper, "#!/bin/sh\necho \"$1\" >> '" + hdiutil_log.string() + "'\nexec '" +
                                              real_hdiutil + "' \"$@\"\n");
        ::chmod(hdiutil_wrapper.c_str(), 0755);
    }
    // Write permission is restored below dir first, since content copied from an image may be
    // read-only, and remove_all would otherwise fail without root's rights.
    void TearDown() override {
        fixtures::make_writable(dir.path());
        fs::remove_all(outside());
    }

    test::TempDir dir;
    // Nested below work, where the package itself is written (see the test body), so the package
    // lies beside the destination but not inside it.
    fs::path destination = dir.path() / "work" / "extracted";
    fs::path hdiutil_wrapper = dir.path() / "hdiutil";
    fs::path hdiutil_log = dir.path() / "hdiutil.log";
};

TEST_P(StagePackage, StagesTheBundleOrFails) {
    const StageCase& c = GetParam();
    const fs::path package = dir.path() / "work" / c.package;
    test::write_file(package, c.content);

    // Each optional stays empty unless the case's fault needs it. Each emplaced ScopedTool
    // replaces one tool until the end of the test.
    std::optional<test::ScopedTool> ditto;
    std::optional<test::ScopedTool> hdiutil;
    std::optional<test::FixtureTool> fixture;
    switch (c.fault) {
        case Fault::None: break;
        case Fault::DittoMissing: ditto.emplace(Tool::Ditto, "/nonexistent/ditto"); break;
        case Fault::DittoFails:
            // An empty script exiting with 3. The expected message carries "exit status: 3",
            // showing the status is passed on.
            fixture = test::make_tool(dir.path(), "ditto", "", 3);
            ditto.emplace(Tool::Ditto, fixture->program.string());
            break;
        case Fault::HdiutilMissing: hdiutil.emplace(Tool::Hdiutil, "/nonexistent/hdiutil"); break;
        case Fault::HdiutilFails: {
            const fs::path failing = dir.path() / "hdiutil-fails";
            // This script logs like the wrapper and prints a device line on standard output. Its
            // standard error carries two leading spaces and a trailing blank line. The expected
            // message holds that text without the surrounding whitespace, after the ": " that
            // follows the mount-failure prefix.
            test::write_file(failing, "#!/bin/sh\necho \"$1\" >> '" + hdiutil_log.string() +
                                          "'\necho '/dev/disk9'\nprintf '  hdiutil: attach failed - corrupt image\\n\\n' >&2\n"
                                          "exit 1\n");
            ::chmod(failing.c_str(), 0755);
            hdiutil.emplace(Tool::Hdiutil, failing.string());
            break;
        }
    }
    // When no fault replaced hdiutil, it goes through the wrapper so every call lands in the log.
    if (!hdiutil) hdiutil.emplace(Tool::Hdiutil, hdiutil_wrapper.string());

    auto staged = stage_extracted_payload(package, destination);

    // A non-empty staged name means success. The executable must stay a regular file with the
    // owner execute bit, and Contents/Current must stay a link, so modes and links survive
    // staging.
    if (!c.staged.empty()) {
        ASSERT_TRUE(staged) << staged.error().full();
        EXPECT_EQ(*staged, destination / c.staged);
        const fs::path exe = *staged / "Contents" / "MacOS" / "quirn-support";
        EXPECT_TRUE(fs::is_regular_file(exe));
        EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none) << "mode kept";
        EXPECT_TRUE(fs::is_symlink(*staged / "Contents" / "Current")) << "links kept";
    } else {
        ASSERT_FALSE(staged) << staged->string();
        // A trailing "..." marks a prefix: for "...image not...", the last three characters are
        // cut and StartsWith checks the rest.
        if (c.error.ends_with("...")) {
            EXPECT_THAT(staged.error().outermost(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
        } else {
            EXPECT_EQ(staged.error().outermost(), c.error);
        }
    }
    // Checked for every case, successful or not, including the traversal entries aimed at
    // outside().
    EXPECT_TRUE(fixtures::names_in(outside()).empty()) << "nothing lands outside the destination";

    // The log is missing when no hdiutil call ran, and value_or turns that into an empty string.
    const std::string calls = test::read_file(hdiutil_log).value_or("");
    if (std::string_view(c.package).ends_with("dmg") || std::string_view(c.package).ends_with("DMG")) {
        if (c.fault == Fault::HdiutilMissing) {
            EXPECT_EQ(calls, "");
        } else if (c.error.starts_with("DMG-Image konnte nicht gemountet werden")) {
            EXPECT_EQ(calls, "attach\n") << "a failed attach is not detached";
        } else {
            EXPECT_EQ(calls, "attach\ndetach\n") << "attached once, detached once";
            // After success or a later failure, destination/mnt exists but is empty, showing the
            // image was detached.
            EXPECT_TRUE(fs::is_directory(destination / "mnt"));
            EXPECT_TRUE(fixtures::names_in(destination / "mnt").empty()) << "the image is detached";
        }
    } else {
        EXPECT_EQ(calls, "") << "a zip never touches hdiutil";
    }
}

// Shared by every case where the unpacking tool exits with status 1: traversal entries, links
// leading out, and bytes that are no zip.
const std::string kUnpackFailed = "Entpacken des macOS-Updates fehlgeschlagen (exit status: 1)";

// In ZipFixedNameFirst the fixed name wins although Another.app comes first. A zip keeps another
// bundle's name, while an image's bundle is copied out under the fixed name. A link at the
// bundle's name counts as no bundle. A missing executable is reported as incomplete. In an image
// case a failing ditto yields that same incomplete message, while a missing ditto has its own.
INSTANTIATE_TEST_SUITE_P(
    Packages, StagePackage,
    ::testing::Values(
        // Zip archives, unpacked in place.
        StageCase{"ZipFixedNameFirst", "package.zip",
                  zip(fixtures::bundle_entries("Another.app") + fixtures::bundle_entries("Quirn Support.app")),
                  Fault::None, "Quirn Support.app", ""},
        StageCase{"ZipOtherNameKept", "package.zip",
                  zip(std::vector<Entry>{{"README.txt", Entry::File, "hi"}} + fixtures::bundle_entries("Quirn Beta.app")),
                  Fault::None, "Quirn Beta.app", ""},
        StageCase{"ZipExecutableIsALink", "package.zip",
                  zip(fixtures::bundle_entries("Quirn Support.app", "0.6.0", false) +
                      std::vector<Entry>{
                          {"Quirn Support.app/Contents/MacOS/real", Entry::File, "#!/bin/sh\n", 0755},
                          {"Quirn Support.app/Contents/MacOS/quirn-support", Entry::Link, "real"}}),
                  Fault::None, "Quirn Support.app", ""},
        StageCase{"ZipWithoutBundle", "package.zip", zip({{"README.txt", Entry::File, "hi"}}), Fault::None, "",
                  "Quirn Support.app wurde im Update-Paket nicht gefunden"},
        StageCase{"ZipBundleIsALink", "package.zip",
                  zip({{"Quirn Support.app", Entry::Link, "/Applications/Quirn Support.app"}}), Fault::None, "",
                  "Quirn Support.app wurde im Update-Paket nicht gefunden"},
        StageCase{"ZipBundleWithoutExecutable", "package.zip",
                  zip(fixtures::bundle_entries("Quirn Support.app", "0.6.0", false)), Fault::None, "",
                  "Entpacktes macOS-Bundle ist unvollständig"},
        StageCase{"ZipDotDotEntry", "package.zip",
                  zip(fixtures::bundle_entries("Quirn Support.app") +
                      std::vector<Entry>{{"Quirn Support.app/../../../../../../../../../../.." + outside().string() +
                                              "/planted",
                                          Entry::File, "x"}}),
                  Fault::None, "", kUnpackFailed},
        StageCase{"ZipAbsoluteEntry", "package.zip",
                  zip(fixtures::bundle_entries("Quirn Support.app") +
                      std::vector<Entry>{{(outside() / "planted").string(), Entry::File, "x"}}),
                  Fault::None, "", kUnpackFailed},
        StageCase{"ZipEntryThroughALink", "package.zip",
                  zip(fixtures::bundle_entries("Quirn Support.app") +
                      std::vector<Entry>{{"Quirn Support.app/escape", Entry::Link, outside().string()},
                                         {"Quirn Support.app/escape/planted", Entry::File, "x"}}),
                  Fault::None, "", kUnpackFailed},
        StageCase{"NotAZip", "package.zip", "MZ\x90 this is no archive", Fault::None, "", kUnpackFailed},
        StageCase{"ZipDittoMissing", "package.zip", zip(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::DittoMissing, "", "ditto zum Entpacken konnte nicht gestartet werden"},
        StageCase{"ZipDittoFails", "package.zip", zip(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::DittoFails, "", "Entpacken des macOS-Updates fehlgeschlagen (exit status: 3)"},
        // Disk images, attached read-only; the bundle is copied out under the fixed name.
        StageCase{"ImageOtherNameRenamed", "package.dmg",
                  image(std::vector<Entry>{{"Applications", Entry::Link, "/Applications"}} +
                        fixtures::bundle_entries("Quirn Beta.app")),
                  Fault::None, "Quirn Support.app", ""},
        StageCase{"ImageUpperCaseExtension", "package.DMG", image(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::None, "Quirn Support.app", ""},
        StageCase{"ImageWithoutBundle", "package.dmg", image({{"README.txt", Entry::File, "hi"}}), Fault::None, "",
                  "Quirn Support.app wurde im DMG nicht gefunden"},
        StageCase{"ImageBundleWithoutExecutable", "package.dmg",
                  image(fixtures::bundle_entries("Quirn Support.app", "0.6.0", false)), Fault::None, "",
                  "macOS-App aus dem DMG ist unvollständig"},
        StageCase{"ImageDotDotEntry", "package.dmg",
                  image(fixtures::bundle_entries("Quirn Support.app") +
                        std::vector<Entry>{{"../../../../../../../../../.." + outside().string() + "/planted",
                                            Entry::File, "x"}}),
                  Fault::None, "", "DMG-Image konnte nicht gemountet werden: hdiutil: attach failed - image not..."},
        StageCase{"NotAnImage", "package.dmg", "koly? no", Fault::None, "",
                  "DMG-Image konnte nicht gemountet werden: hdiutil: attach failed - image not recognized..."},
        StageCase{"ImageDittoMissing", "package.dmg", image(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::DittoMissing, "", "ditto zum Kopieren aus dem DMG fehlgeschlagen"},
        StageCase{"ImageDittoFails", "package.dmg", image(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::DittoFails, "", "macOS-App aus dem DMG ist unvollständig"},
        StageCase{"ImageHdiutilMissing", "package.dmg", image(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::HdiutilMissing, "", "hdiutil zum Öffnen des DMG konnte nicht gestartet werden"},
        StageCase{"ImageHdiutilFails", "package.dmg", image(fixtures::bundle_entries("Quirn Support.app")),
                  Fault::HdiutilFails, "", "DMG-Image konnte nicht gemountet werden: hdiutil: attach failed - corrupt image"}),
    [](const auto& p) { return std::string(p.param.name); });

// A missing folder gives nullopt. A plain file carrying the fixed name is not taken, and with no
// other .app present nothing is found. Once Other.app exists as a folder it is returned, even
// though the file with the fixed name is still there.
TEST(FindExtractedApp, FixedNameMustBeAFolder) {
    test::TempDir dir;
    EXPECT_EQ(find_extracted_app(dir.path() / "missing"), std::nullopt);
    test::write_file(dir.path() / "Quirn Support.app", "a file");
    EXPECT_EQ(find_extracted_app(dir.path()), std::nullopt);
    fs::create_directories(dir.path() / "Other.app");
    EXPECT_EQ(find_extracted_app(dir.path()), dir.path() / "Other.app");
}

}  // namespace
}  // namespace quirn::updater
