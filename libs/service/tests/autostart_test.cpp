/*
 * Tests the login-item switch against a temporary home folder. Each fixture test builds a
 * LoginItemSource with a fixed identifier and executable path, calls set_autostart_enabled, and
 * compares the plist text and the whole file tree under home. Parameterised failure cases each
 * prepare the home folder so that one step fails, then check the outer message and that the tree
 * is unchanged. Two tests go through the process's own source by setting HOME, and one checks that
 * a failed write keeps the previous file.
 */
#include "quirn/service/autostart.hpp"

#include "quirn/base/version.hpp"
#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quirn::autostart {
namespace {

namespace fs = std::filesystem;
using quirn::test::ScopedEnv;
using quirn::test::TempDir;

constexpr const char* kId = "de.quirn.support";
constexpr const char* kTranslocated =
    "App liegt in einem temporären macOS-Pfad. Bitte erst nach „Programme“ verschieben.";

class LoginItem : public ::testing::Test {
protected:
    // The lambda captures the path by value, so it stays valid after this helper returns; home is
    // the fixture's TempDir.
    LoginItemSource source(std::string exe) const {
        LoginItemSource s;
        s.home = home_.path().string();
        s.executable_path = [exe]() { return Result<fs::path>(boost::system::in_place_value, exe); };
        s.app_identifier = kId;
        return s;
    }
    fs::path agents() const { return home_.path() / "Library" / "LaunchAgents"; }
    fs::path file() const { return agents() / "de.quirn.support.plist"; }
    // Everything below the home folder, relative to it.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home_.path()))
            out.push_back(fs::relative(e.path(), home_.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir home_;
};

TEST_F(LoginItem, EnablingWritesTheWholePropertyListWithThePathEscaped) {
    // The path holds each of the five characters that escape_xml replaces.
    const std::string exe = "/Users/tom/Tom & Jerry's <Apps> \"neu\"/Quirn Support.app/Contents/MacOS/quirn-support";
    ASSERT_TRUE(set_autostart_enabled(true, source(exe)));
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>de.quirn.support</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>/Users/tom/Tom &amp; Jerry&apos;s &lt;Apps&gt; &quot;neu&quot;/Quirn Support.app/Contents/MacOS/"
        "quirn-support</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n";
    EXPECT_EQ(quirn::test::read_file(file()), expected);
    // Length of the fixed template with an empty identifier and path, so any change to the
    // template's text shows up here.
    EXPECT_EQ(login_item_plist("", "").size(), 333u);
    // Exactly the two folders and the plist: no .tmp file remains after the rename.
    EXPECT_EQ(tree(), (std::vector<std::string>{"Library", "Library/LaunchAgents", "Library/LaunchAgents/de.quirn.support.plist"}));

    // A second enabling replaces the file whole; no temporary file stays behind.
    ASSERT_TRUE(set_autostart_enabled(true, source("/Applications/B.app/Contents/MacOS/b")));
    EXPECT_EQ(quirn::test::read_file(file()), login_item_plist(kId, "/Applications/B.app/Contents/MacOS/b"));
    // Still three entries, because the second write's temporary file was renamed onto the old
    // plist.
    EXPECT_EQ(tree().size(), 3u);
}

TEST_F(LoginItem, ATranslocatedAppIsRefusedBeforeAnythingIsCreated) {
    // The path contains /AppTranslocation/, which enable refuses before it creates LaunchAgents.
    auto r = set_autostart_enabled(true, source("/private/var/folders/x/AppTranslocation/1234/d/Quirn Support.app/"
                                                "Contents/MacOS/quirn-support"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), kTranslocated);
    // The empty tree shows that the check runs before create_directories.
    EXPECT_TRUE(tree().empty());
}

TEST_F(LoginItem, DisablingRemovesTheFileAndWithoutOneTouchesNothing) {
    // Disabling with no file present succeeds, because disable returns ok when stat fails.
    ASSERT_TRUE(set_autostart_enabled(false, source("/x")));
    EXPECT_TRUE(tree().empty()) << "no folder is created";

    ASSERT_TRUE(set_autostart_enabled(true, source("/x")));
    ASSERT_TRUE(fs::exists(file()));
    ASSERT_TRUE(set_autostart_enabled(false, source("/x")));
    EXPECT_FALSE(fs::exists(file()));
    // A second disable after the removal also succeeds.
    ASSERT_TRUE(set_autostart_enabled(false, source("/x")));
}

// HOME as the process has it: unset, empty or relative all count as missing, for both directions.
TEST(LoginItemHome, MissingEmptyOrRelativeHomeIsRefused) {
    // Covers an unset HOME, an empty one and a relative one, each tried for both enabling and
    // disabling.
    for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"relative/home"}}) {
        ScopedEnv env("HOME", home);
        for (bool enabled : {true, false}) {
            auto r = set_autostart_enabled(enabled);
            ASSERT_FALSE(r) << home.value_or("<unset>") << " " << enabled;
            EXPECT_EQ(r.error().outermost(), "HOME-Verzeichnis nicht gefunden");
        }
    }
    // The relative case must not create a folder named relative in the working directory.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST(LoginItemHome, TheProcessesOwnSourceUsesHomeTheExecutableAndTheAppIdentifier) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    ASSERT_TRUE(set_autostart_enabled(true));
    const fs::path file = home.path() / "Library" / "LaunchAgents" / (std::string(version::kAppIdentifier) + ".plist");
    const auto text = quirn::test::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("<string>" + std::string(version::kAppIdentifier) + "</string>"), std::string::npos);
    // The test binary's own path ends in /service_tests, which shows that
    // platform::executable_path is used.
    EXPECT_NE(text->find("/service_tests</string>"), std::string::npos) << *text;
    ASSERT_TRUE(set_autostart_enabled(false));
    EXPECT_FALSE(fs::exists(file));
}

// Failures, each after its own setup of the home folder; the message and what is left afterwards.
struct FailureCase {
    const char* name;
    bool enable;
    std::function<void(const fs::path& home)> setup;
    // Left empty to keep the fixture's fixed executable path.
    std::function<Result<fs::path>()> executable;
    // The outermost message; "{file}" stands for the login item's path, "" for the system's own message.
    std::string message;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class LoginItemFailure : public LoginItem, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoginItemFailure, EndsWithItsMessage) {
    const auto& c = GetParam();
    c.setup(home_.path());
    const auto before = tree();
    LoginItemSource s = source("/Applications/Quirn Support.app/Contents/MacOS/quirn-support");
    // An empty std::function converts to false, so only cases with their own executable replace
    // the fixture's.
    if (c.executable) s.executable_path = c.executable;
    auto r = set_autostart_enabled(c.enable, s);
    ASSERT_FALSE(r);
    if (c.message.empty()) {
        // With the system's own message the error has a single layer and does not start with
        // Konnte, as in FolderBlocked, where create_directories fails.
        EXPECT_EQ(r.error().depth(), 1u);
        EXPECT_EQ(r.error().outermost().rfind("Konnte", 0), std::string::npos) << r.error().outermost();
    } else {
        std::string expected = c.message;
        // Replaces the six-character placeholder {file} with the plist's full path.
        if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file().string());
        EXPECT_EQ(r.error().outermost(), expected);
        // A case with its own executable expects its cause wrapped under the outer message, so the
        // depth is at least 2.
        EXPECT_GE(r.error().depth(), c.executable ? 2u : 1u);
    }
    // The unchanged tree also shows that the temporary file is unlinked after a failed write or
    // rename.
    EXPECT_EQ(tree(), before) << "nothing added, nothing removed";
}

// In RenameBlocked and RemoveBlocked a non-empty folder holds the plist's name, so renaming a file
// onto it and unlinking it both fail. Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginItemFailure,
    ::testing::Values(
        FailureCase{"ExecutableUnknown", true, [](const fs::path&) {},
                    [] { return Result<fs::path>(boost::system::in_place_error, Error("No such file or directory")); },
                    "Programmpfad nicht ermittelbar"},
        // "Library" is a file: the folder cannot be made.
        FailureCase{"FolderBlocked", true, [](const fs::path& h) { quirn::test::write_file(h / "Library", "x"); }, {},
                    ""},
        // The temporary file's name is taken by a folder.
        FailureCase{"TemporaryBlocked", true,
                    [](const fs::path& h) {
                        // A non-empty folder at the .tmp name makes write_file fail, so the rename
                        // is not reached.
                        fs::create_directories(h / "Library/LaunchAgents/de.quirn.support.plist.tmp/x");
                    },
                    {}, "Konnte {file} nicht schreiben"},
        // A folder in the login item's place cannot be replaced by the new file, nor removed.
        FailureCase{"RenameBlocked", true,
                    [](const fs::path& h) { fs::create_directories(h / "Library/LaunchAgents/de.quirn.support.plist/x"); },
                    {}, "Konnte {file} nicht schreiben"},
        FailureCase{"RemoveBlocked", false,
                    [](const fs::path& h) { fs::create_directories(h / "Library/LaunchAgents/de.quirn.support.plist/x"); },
                    {}, "Konnte {file} nicht entfernen"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoginItem, AFailedWriteKeepsTheOldFile) {
    ASSERT_TRUE(set_autostart_enabled(true, source("/alt")));
    // Blocking the temporary name makes the next enable fail at the write, before any rename
    // reaches the old file.
    fs::create_directories(agents() / "de.quirn.support.plist.tmp" / "x");
    ASSERT_FALSE(set_autostart_enabled(true, source("/neu")));
    // The old content, not a partial new one, is still in place.
    EXPECT_EQ(quirn::test::read_file(file()), login_item_plist(kId, "/alt"));
}

}  // namespace
}  // namespace quirn::autostart
