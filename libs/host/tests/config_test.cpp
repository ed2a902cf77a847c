/*
 * Checks the client settings in a fresh temporary HOME. The tests cover the path, falling back to
 * defaults on any bad or oversized file, the reader's error wording, the exact bytes written, and
 * owner-only modes under different masks. They also cover the message for each failing save step,
 * the removal of leftover temporary files and links, and saves racing in threads and forked
 * processes.
 */
#include "quirn/host/config.hpp"

#include "quirn/testing/log_capture.hpp"
#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace quirn::config {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Every field differs from its default. The URL holds quotes and a non-ASCII letter to exercise
// escaping.
ClientConfig non_default() {
    ClientConfig c;
    c.relay_url = "https://relay.example/\"x\"/ü";
    c.auto_accept = true;
    c.default_allow_control = true;
    c.audio_enabled = false;
    c.auto_update = false;
    c.autostart = true;
    return c;
}

// Each test gets its own HOME. home is declared before home_env, so the folder exists before the
// variable points to it.
class ConfigFile : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};

    fs::path folder() const { return home.path() / "Library" / "Application Support" / "quirn-support"; }
    fs::path file() const { return folder() / "config.json"; }
    // The one temporary name of older versions.
    fs::path temporary() const { return folder() / "config.json.tmp"; }
    // Creates the settings folder if it is missing and writes the text as it is.
    void store(std::string_view text) const {
        fs::create_directories(folder());
        write_file(file(), text);
    }
    // Names in the settings folder besides config.json.
    std::set<std::string> others() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder()))
            if (e.path().filename() != "config.json") out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(ConfigFile, PathIsBuiltFromHome) {
    EXPECT_EQ(config_file_path(), file());
}

// ---------------------------------------------------------------------------------------------
// Loading

struct LoadCase {
    std::string name;
    // Prints only the name, so failure messages stay short.
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> content;  // nullopt: no file
    ClientConfig expected;
};

// Returns the defaults with the given change applied.
ClientConfig with(std::function<void(ClientConfig&)> change) {
    ClientConfig c;
    change(c);
    return c;
}

class LoadTable : public ConfigFile, public ::testing::WithParamInterface<LoadCase> {};

// load_client_config runs a second time only to print the result. Every case also checks that
// loading left the file's bytes unchanged.
TEST_P(LoadTable, LoadsOrFallsBackToDefaults) {
    const auto& c = GetParam();
    if (c.content) store(*c.content);
    EXPECT_EQ(load_client_config(), c.expected) << debug(load_client_config());
    if (c.content) {
        EXPECT_EQ(read_file(file()), c.content) << "loading must leave the file as it was";
    }
}

// Every failing case below sets other fields to non-default values, so taking any of them would show.
const LoadCase kLoadCases[] = {
    {"MissingFile", std::nullopt, ClientConfig{}},
    {"EmptyFile", "", ClientConfig{}},
    {"EmptyObject", "{}", ClientConfig{}},
    {"AllKeys",
     R"({"relay_url":"https://r.example","auto_accept":true,"default_allow_control":true,)"
     R"("audio_enabled":false,"auto_update":false,"autostart":true})",
     with([](ClientConfig& c) {
         // Each of these differs from its default, so a field that was not read would show.
         c.relay_url = "https://r.example";
         c.auto_accept = c.default_allow_control = c.autostart = true;
         c.audio_enabled = c.auto_update = false;
     })},
    {"SomeKeysRestDefault", "\n  {\"autostart\": true}\n\n", with([](ClientConfig& c) { c.autostart = true; })},
    {"UnknownKeyIgnored", R"({"theme":{"dark":[1,2]},"auto_accept":true,"zzz":null})",
     with([](ClientConfig& c) { c.auto_accept = true; })},
    {"RelayUrlNull", R"({"relay_url":null,"audio_enabled":false})",
     with([](ClientConfig& c) { c.audio_enabled = false; })},
    {"SwitchAsString", R"({"autostart":true,"auto_accept":"yes","relay_url":"https://r"})", ClientConfig{}},
    {"SwitchAsNull", R"({"autostart":true,"auto_update":null})", ClientConfig{}},
    {"SwitchAsNumber", R"({"autostart":true,"audio_enabled":1})", ClientConfig{}},
    {"RelayUrlAsNumber", R"({"autostart":true,"relay_url":5})", ClientConfig{}},
    {"DuplicateKey", R"({"autostart":true,"auto_accept":true,"auto_accept":true})", ClientConfig{}},
    {"TextAfterObject", R"({"autostart":true} x)", ClientConfig{}},
    {"SecondObject", R"({"autostart":true}{})", ClientConfig{}},
    {"NotAnObject", R"([true])", ClientConfig{}},
    {"CutShort", R"({"autostart":true,)", ClientConfig{}},
    {"InvalidUtf8", "{\"autostart\":true,\"relay_url\":\"\xff\"}", ClientConfig{}},
};

// Test names come from the case names, so these must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Config, LoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const auto& p) { return p.param.name; });

// Reading fails because config.json is a folder; the result is the defaults.
TEST_F(ConfigFile, UnreadableFileLoadsDefaults) {
    fs::create_directories(file() / "sub");  // config.json is a folder
    EXPECT_EQ(load_client_config(), ClientConfig{});
}

// A valid record padded with blanks to the given size.
std::string padded_record(std::size_t size) {
    // The size must be at least the record's length. The blanks are JSON whitespace, so the padded
    // file still parses.
    std::string text = R"({"autostart":true,"auto_accept":true})";
    text.resize(size, ' ');
    return text;
}

struct SizeCase {
    std::string name;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
    std::size_t size;
    // Whether the file is expected to be parsed rather than refused.
    bool read;
};

class SizeLimit : public ConfigFile, public ::testing::WithParamInterface<SizeCase> {};

// The expected warning spells the limit as 1048576, which has to match kMaxConfigFileBytes.
TEST_P(SizeLimit, LargerFilesGiveTheDefaultsWithAWarning) {
    store(padded_record(GetParam().size));
    const test::LogCapture log;
    const ClientConfig loaded = load_client_config();
    const auto warnings = log.starting_with("settings file ");
    if (GetParam().read) {
        EXPECT_EQ(loaded, with([](ClientConfig& c) { c.autostart = c.auto_accept = true; })) << debug(loaded);
        EXPECT_TRUE(warnings.empty());
    } else {
        EXPECT_EQ(loaded, ClientConfig{}) << debug(loaded);
        EXPECT_TRUE(log.has("[warning] settings file " + file().string() +
                            " is larger than 1048576 bytes; using the default settings"))
            << testing::PrintToString(log.lines());
    }
    // Checks that a refused file is not cut down either.
    EXPECT_EQ(fs::file_size(file()), GetParam().size) << "loading leaves the file as it is";
}

// The two cases lie just on either side of the limit.
INSTANTIATE_TEST_SUITE_P(Config, SizeLimit,
                         ::testing::Values(SizeCase{"ExactlyOneMebibyte", kMaxConfigFileBytes, true},
                                           SizeCase{"OneByteMore", kMaxConfigFileBytes + 1, false}),
                         [](const auto& p) { return p.param.name; });

// A huge file (sparse, so it costs no disk) is neither read nor held in memory.
TEST_F(ConfigFile, HugeFileIsNotRead) {
    store(R"({"autostart":true})");
    // 1 << 30 makes the file one gibibyte.
    fs::resize_file(file(), std::uintmax_t{1} << 30);
    const test::LogCapture log;
    EXPECT_EQ(load_client_config(), ClientConfig{});
    // Exactly one warning is logged for the refused file.
    EXPECT_EQ(log.starting_with("settings file ").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Reader messages

struct ReadErrorCase {
    std::string name;
    friend void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    std::string message_start;
};

class ReadErrors : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadErrors, FailWithTheReadersWording) {
    auto r = from_json(GetParam().text);
    ASSERT_FALSE(r);
    // rfind at position 0 tests for a prefix: only the start of the outermost message has to
    // match.
    EXPECT_EQ(r.error().outermost().rfind(GetParam().message_start, 0), 0u) << r.error().outermost();
}

INSTANTIATE_TEST_SUITE_P(Config, ReadErrors,
                         ::testing::Values(
                             ReadErrorCase{"Duplicate", R"({"auto_accept":true,"auto_accept":false})",
                                           "duplicate field `auto_accept`"},
                             ReadErrorCase{"WrongType", R"({"autostart":"no"})",
                                           "invalid type: string \"no\", expected a boolean"},
                             ReadErrorCase{"NullSwitch", R"({"autostart":null})",
                                           "invalid type: null, expected a boolean"},
                             ReadErrorCase{"Array", "[]", "invalid type: sequence, expected struct ClientConfig"},
                             ReadErrorCase{"Number", "7", "invalid type: integer `7`, expected struct ClientConfig"},
                             ReadErrorCase{"Trailing", "{} {}", "trailing characters"}),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Writers

struct WriterCase {
    std::string name;
    friend void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }
    ClientConfig config;
    std::string compact;
    std::string pretty;
};

class Writers : public ::testing::TestWithParam<WriterCase> {};

// Checks exact bytes for both writers, then reads each output back to the same config.
TEST_P(Writers, WriteExactBytesAndReadBack) {
    const auto& c = GetParam();
    EXPECT_EQ(to_json(c.config), c.compact);
    EXPECT_EQ(to_pretty_json(c.config), c.pretty);
    for (const auto& text : {c.compact, c.pretty}) {
        auto back = from_json(text);
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(*back, c.config);
    }
}

// Fields appear in declaration order. The pretty form indents by two spaces and has no final
// newline; saving adds one.
INSTANTIATE_TEST_SUITE_P(
    Config, Writers,
    ::testing::Values(
        WriterCase{"Defaults", ClientConfig{},
                   R"({"relay_url":null,"auto_accept":false,"default_allow_control":false,)"
                   R"("audio_enabled":true,"auto_update":true,"autostart":false})",
                   "{\n"
                   "  \"relay_url\": null,\n"
                   "  \"auto_accept\": false,\n"
                   "  \"default_allow_control\": false,\n"
                   "  \"audio_enabled\": true,\n"
                   "  \"auto_update\": true,\n"
                   "  \"autostart\": false\n"
                   "}"},
        WriterCase{"NonDefault", non_default(),
                   R"({"relay_url":"https://relay.example/\"x\"/ü","auto_accept":true,)"
                   R"("default_allow_control":true,"audio_enabled":false,"auto_update":false,"autostart":true})",
                   "{\n"
                   "  \"relay_url\": \"https://relay.example/\\\"x\\\"/ü\",\n"
                   "  \"auto_accept\": true,\n"
                   "  \"default_allow_control\": true,\n"
                   "  \"audio_enabled\": false,\n"
                   "  \"auto_update\": false,\n"
                   "  \"autostart\": true\n"
                   "}"}),
    [](const auto& p) { return p.param.name; });

TEST(ConfigDebug, NamesTypeAndFieldsInOrder) {
    EXPECT_EQ(debug(ClientConfig{}),
              "ClientConfig { relay_url: None, auto_accept: false, default_allow_control: false, "
              "audio_enabled: true, auto_update: true, autostart: false }");
    ClientConfig c;
    c.relay_url = "r";
    // Only the first 38 characters are compared, up to the start of the second field.
    EXPECT_EQ(debug(c).substr(0, 38), "ClientConfig { relay_url: Some(\"r\"), a");
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST_F(ConfigFile, SavingDefaultsWritesEightLinesAndLoadsBack) {
    ASSERT_TRUE(save_client_config(ClientConfig{}));
    const auto text = read_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, to_pretty_json(ClientConfig{}) + "\n");
    // "{" gives 1 line break, the five separators between the six fields give 5, the closing line
    // gives 1 and the save's final newline gives 1, for 8.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 8);
    EXPECT_TRUE(text->ends_with("\n}\n"));
    EXPECT_EQ(others(), std::set<std::string>{}) << "no temporary file is left";
    EXPECT_EQ(load_client_config(), ClientConfig{});
}

// The unknown key does not survive, because the file is rewritten from the config alone.
TEST_F(ConfigFile, SaveReplacesTheWholeFile) {
    store(R"({"autostart":true,"unknown":"a long value that must not survive the save"})");
    ASSERT_TRUE(save_client_config(non_default()));
    EXPECT_EQ(read_file(file()), to_pretty_json(non_default()) + "\n");
    EXPECT_EQ(load_client_config(), non_default());
}

// The settings may hold a relay URL with credentials: only the owner may read them, whatever the
// process's file-creation mask and whatever mode an earlier file had.
class SavedModes : public ConfigFile {
protected:
    // Set while the fixture is built; the old mask is restored when the fixture is destroyed.
    mode_t old_mask = ::umask(022);
    ~SavedModes() override { ::umask(old_mask); }

    // Only the permission bits are kept, so the comparisons ignore file-type bits.
    static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
    static constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
};

// The mask in force while the settings are saved.
struct MaskCase {
    std::string name;
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
    mode_t mask;
};

class SavedModesUnderMask : public SavedModes, public ::testing::WithParamInterface<MaskCase> {
protected:
    // The mask is the whole process's: it is set for the save only.
    Result<void> save(const ClientConfig& cfg) {
        // The mask is process-wide, so it is restored right after the save.
        const mode_t before = ::umask(GetParam().mask);
        auto saved = save_client_config(cfg);
        ::umask(before);
        return saved;
    }
};

TEST_P(SavedModesUnderMask, SaveNarrowsAnOpenFileToTheOwner) {
    store(R"({"autostart":true})");
    // The file starts readable and writable by everyone; the save must still leave it at 0600.
    fs::permissions(file(), fs::perms::all);
    ASSERT_TRUE(save(non_default()));
    EXPECT_EQ(mode(file()), kOwnerOnly);
    EXPECT_EQ(load_client_config(), non_default());
}

TEST_P(SavedModesUnderMask, NewFileIsOwnerOnly) {
    // The folder is there already: the new file is what is looked at here (new folders: below).
    fs::create_directories(folder());
    ASSERT_TRUE(save(non_default()));
    EXPECT_EQ(mode(file()), kOwnerOnly);
}

// Every folder the save makes on the way to the settings is the owner's alone and open to the owner, whatever the
// mask; the folder that was there (the home folder) keeps its mode.
TEST_P(SavedModesUnderMask, NewFoldersAreOwnerOnly) {
    constexpr fs::perms kHomeMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    // 0750 on the existing home folder, which must stay as it is.
    fs::permissions(home.path(), kHomeMode);
    const auto saved = save(non_default());
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(mode(home.path()), kHomeMode);
    for (const auto& made : {home.path() / "Library", home.path() / "Library" / "Application Support", folder()})
        EXPECT_EQ(mode(made), fs::perms::owner_all) << made << ": " << std::oct << static_cast<unsigned>(mode(made));
    EXPECT_EQ(mode(file()), kOwnerOnly);
}

// The cases run under the usual mask 022 and under 0277, which takes the owner's write right away.
INSTANTIATE_TEST_SUITE_P(Masks, SavedModesUnderMask,
                         ::testing::Values(MaskCase{"Usual", 022},
                                           // A plain create would give the owner read access only (0400 for
                                           // the file, 0500 for a folder).
                                           MaskCase{"OwnerReadOnly", 0277}),
                         [](const auto& p) { return p.param.name; });

// An earlier temporary file readable by everyone is removed, not written, whatever the file-creation mask.
TEST_F(SavedModes, LeftOverTemporaryFileIsNeitherWrittenNorKept) {
    ::umask(0);
    fs::create_directories(folder());
    write_file(temporary(), "old");
    // The leftover file is world-accessible, and was written under mask 0, before the save.
    fs::permissions(temporary(), fs::perms::all);
    ASSERT_TRUE(save_client_config(non_default()));
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_EQ(mode(file()), kOwnerOnly);
    EXPECT_EQ(others(), std::set<std::string>{});
}

// Without HOME there is no path: loading gives defaults and saving fails with the folder message.
TEST(ConfigWithoutHome, LoadsDefaultsAndRefusesToSave) {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(config_file_path());
    EXPECT_EQ(load_client_config(), ClientConfig{});
    auto saved = save_client_config(non_default());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outermost(), "Konfigurationsordner konnte nicht ermittelt werden");
}

// prepare breaks one step and returns an undo, which runs right after the save and before any
// assertion.
struct SaveFailure {
    std::string name;
    friend void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }
    // Prepares the home folder so that one step fails; returns what undoes it.
    std::function<std::function<void()>(const fs::path& home)> prepare;
    // The expected outermost message, given the home folder; "XXXXXX" stands for the random part of a name.
    std::function<std::string(const fs::path& home)> message;
};

// Whether `message` is `pattern` with "XXXXXX" read as six letters or digits.
bool matches_with_random_part(const std::string& message, const std::string& pattern) {
    // Without the marker the match is exact. With it, both texts must have the same length, be
    // equal around the marker, and have six alphanumerics where it stands.
    const auto at = pattern.find("XXXXXX");
    if (at == std::string::npos) return message == pattern;
    if (message.size() != pattern.size() || message.compare(0, at, pattern, 0, at) != 0 ||
        message.compare(at + 6, std::string::npos, pattern, at + 6) != 0)
        return false;
    return std::all_of(message.begin() + static_cast<std::ptrdiff_t>(at),
                       message.begin() + static_cast<std::ptrdiff_t>(at + 6),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

class SaveFailures : public ConfigFile, public ::testing::WithParamInterface<SaveFailure> {};

// Each failing step must give a two-level error with a non-empty system cause, leave the old file
// unchanged and leave no randomly named temporary file.
TEST_P(SaveFailures, ReportTheFailingStepAndKeepTheOldFile) {
    const auto undo = GetParam().prepare(home.path());
    const auto before = read_file(file());
    auto saved = save_client_config(non_default());
    undo();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(matches_with_random_part(saved.error().outermost(), GetParam().message(home.path())))
        << saved.error().outermost();
    EXPECT_EQ(saved.error().depth(), 2u) << "the system's error is the cause";
    EXPECT_FALSE(saved.error().root().empty());
    EXPECT_EQ(read_file(file()), before);
    if (fs::is_directory(folder())) {
        for (const auto& name : others()) EXPECT_EQ(name.find("config.json.tmp."), std::string::npos) << name;
    }
}

// Same path as the fixture's folder(), for the case lambdas, which have no fixture.
fs::path settings_folder(const fs::path& home) {
    return home / "Library" / "Application Support" / "quirn-support";
}

// Writes fail with "File too large" until undone (the signal that would come with it is ignored).
std::function<void()> limit_file_size_to_zero() {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit zero = old;
    zero.rlim_cur = 0;
    // With SIGXFSZ ignored, a write over the limit returns an error rather than ending the test
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &zero);
    return [old, old_handler] {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    };
}

// Library is made a file so the folders cannot be made. A zero file-size limit makes the temporary
// write fail under a random name. A non-empty folder at config.json makes the rename fail.
INSTANTIATE_TEST_SUITE_P(
    Config, SaveFailures,
    ::testing::Values(
        SaveFailure{"FolderBlockedByFile",
                    [](const fs::path& home) {
                        write_file(home / "Library", "x");
                        return [] {};
                    },
                    [](const fs::path& home) {
                        return "Konnte Ordner " + settings_folder(home).string() + " nicht anlegen";
                    }},
        SaveFailure{"TemporaryFileCannotBeWritten",
                    [](const fs::path& home) {
                        fs::create_directories(settings_folder(home));
                        write_file(settings_folder(home) / "config.json", R"({"autostart":true})");
                        return limit_file_size_to_zero();
                    },
                    [](const fs::path& home) {
                        return "Konnte " + (settings_folder(home) / "config.json.tmp.XXXXXX").string() +
                               " nicht schreiben";
                    }},
        SaveFailure{"TargetIsFolder",
                    [](const fs::path& home) {
                        fs::create_directories(settings_folder(home) / "config.json" / "x");
                        return [] {};
                    },
                    [](const fs::path& home) {
                        return "Konnte " + (settings_folder(home) / "config.json").string() + " nicht aktivieren";
                    }}),
    [](const auto& p) { return p.param.name; });

// After the failed rename, removing the blocking folder must be enough for the next save to work.
TEST_F(ConfigFile, FailedRenameLeavesNoTemporaryFile) {
    fs::create_directories(file() / "x");
    ASSERT_FALSE(save_client_config(non_default()));
    EXPECT_EQ(others(), std::set<std::string>{});
    fs::remove_all(file());
    ASSERT_TRUE(save_client_config(ClientConfig{}));
    EXPECT_EQ(load_client_config(), ClientConfig{});
}

// A save removes what crashed saves left behind, and follows no link planted under a temporary name.
TEST_F(ConfigFile, SaveRemovesLeftoversAndFollowsNoLink) {
    fs::create_directories(folder());
    const fs::path victim = home.path() / "victim";
    write_file(victim, "precious");
    // Links to victim sit at both the fixed temporary name and a random-style one. The save must
    // remove them and leave victim's content as it was.
    fs::create_symlink(victim, temporary());
    fs::create_symlink(victim, folder() / "config.json.tmp.AAAAAA");
    // A half-written leftover must also be removed. Only other.txt, which is not a temporary name,
    // may remain.
    write_file(folder() / "config.json.tmp.Zx81Qa", "{\"autos");
    write_file(folder() / "other.txt", "kept");
    ASSERT_TRUE(save_client_config(non_default()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(load_client_config(), non_default());
    EXPECT_EQ(others(), std::set<std::string>{"other.txt"});
}

// Two processes (the desktop application and a second instance, say) saving at once: every save succeeds and
// every read of the file sees one whole record.
TEST_F(ConfigFile, ProcessesSavingAtOnceNeverFailOrTearTheFile) {
    ClientConfig first = non_default();
    ClientConfig second;
    // The second record is about 4000 bytes longer, so a partly written file could not pass as
    // either record.
    second.relay_url = "https://second.example/" + std::string(4000, 's');
    const std::set<std::string> allowed{to_pretty_json(first) + "\n", to_pretty_json(second) + "\n"};
    ASSERT_TRUE(save_client_config(first));

    std::vector<pid_t> children;
    for (const auto& cfg : {first, second}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            // Each child reports any failed save through its exit status.
            for (int n = 0; n < 500; ++n)
                if (!save_client_config(cfg)) ++failures;
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    int reads = 0;
    int bad_reads = 0;
    std::vector<int> statuses;
    while (!children.empty()) {
        const auto text = read_file(file());
        ++reads;
        if (!text || !allowed.count(*text) || !from_json(*text)) ++bad_reads;
        std::erase_if(children, [&](pid_t child) {
            int status = 0;
            // WNOHANG lets the parent keep reading the file until both children have exited.
            if (::waitpid(child, &status, WNOHANG) != child) return false;
            statuses.push_back(status);
            return true;
        });
    }
    for (const int status : statuses) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a save failed";
    }
    EXPECT_EQ(bad_reads, 0) << "of " << reads;
    EXPECT_EQ(others(), std::set<std::string>{});
}

TEST_F(ConfigFile, ConcurrentSavesNeverInstallAMixedFile) {
    std::vector<ClientConfig> variants;
    for (int i = 0; i < 8; ++i) {
        ClientConfig c;
        // Record lengths grow by 500 bytes per variant, from no padding up to 3500 characters.
        c.relay_url = "https://relay-" + std::to_string(i) + ".example/" + std::string(static_cast<std::size_t>(i) * 500, 'p');
        c.auto_accept = i % 2 == 0;
        c.autostart = i % 3 == 0;
        variants.push_back(c);
    }
    std::set<std::string> allowed;
    for (const auto& v : variants) allowed.insert(to_pretty_json(v) + "\n");

    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            const auto text = read_file(file());
            // A failed read is not counted here; only a file that matches no variant is.
            if (text && !allowed.count(*text)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (const auto& v : variants) {
        writers.emplace_back([&, v] {
            for (int n = 0; n < 15; ++n)
                if (!save_client_config(v)) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0);
    const auto final_text = read_file(file());
    ASSERT_TRUE(final_text);
    // After all the saves, the file must still hold exactly one of the variants.
    EXPECT_TRUE(allowed.count(*final_text));
}

}  // namespace
}  // namespace quirn::config
