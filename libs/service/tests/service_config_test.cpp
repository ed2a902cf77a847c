// The service worker's configuration file: what loads as the defaults, the exact form a save writes, the private
// folder and file modes, and each way a save fails.
#include "quirn/service/win_service.hpp"

#include "quirn/testing/files.hpp"
#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quirn::win_service {
namespace {

namespace fs = std::filesystem;

using test::folder_entries;
using test::mode_of;

// Every test gets a fresh temporary folder with TMPDIR pointed at it, so the service paths resolve
// inside it. tmp_ is declared before env_ because members are built in declaration order, and env_
// reads tmp_.path() as it is built. They are destroyed in reverse order, so TMPDIR is restored
// before the folder goes.
class ServiceConfig : public ::testing::Test {
protected:
    // The folder name must match what service_config_path builds, which the first test checks.
    fs::path folder() const { return tmp_.path() / "quirn-support-service"; }
    fs::path file() const { return folder() / "service.json"; }
    // Writes the file with the modes a save gives (folder 0700, file 0600). The load tests then
    // differ only in content. perm_options::replace sets these exact modes whatever the process
    // mask is.
    void put(std::string_view content) {
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
        test::write_file(file(), content);
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    test::TempDir tmp_;
    test::ScopedEnv env_{"TMPDIR", tmp_.path().string()};
};

TEST_F(ServiceConfig, PathsLieInTheServiceFolderOfTheTemporaryFolder) {
    // Both the config file and the IPC endpoint file sit in the same service folder under TMPDIR.
    EXPECT_EQ(service_config_path(), tmp_.path() / "quirn-support-service" / "service.json");
    EXPECT_EQ(service_ipc_path().parent_path(), service_config_path().parent_path());
}

struct LoadCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    config::ClientConfig expected;
};
// Makes gtest print the case name instead of the raw struct bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Builds an expected config as the defaults plus one change, so each case shows only how it
// differs from the defaults.
config::ClientConfig with(void (*change)(config::ClientConfig&)) {
    config::ClientConfig c;
    change(c);
    return c;
}

class ServiceConfigLoad : public ServiceConfig, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ServiceConfigLoad, ReadsTheFileOrGivesTheDefaults) {
    // A case without content writes no file, so the load meets a missing file.
    if (GetParam().content) put(*GetParam().content);
    EXPECT_EQ(load_service_config(), GetParam().expected);
}

// Unknown keys and trailing blanks are accepted. Text after the object, a wrong type, invalid
// UTF-8 or an empty file all give the full defaults, never a partial read. For example, WrongType
// sets auto_update to false, yet its expected value is the defaults.
INSTANTIATE_TEST_SUITE_P(
    Files, ServiceConfigLoad,
    ::testing::Values(
        LoadCase{"NoFile", std::nullopt, {}},
        LoadCase{"OnlyAutoUpdateOff", R"({"auto_update":false})",
                 with([](config::ClientConfig& c) { c.auto_update = false; })},
        LoadCase{"AllKeysUnknownKeyAndTrailingBlanks",
                 "{\"relay_url\":\" wss://r.example \",\"auto_accept\":true,\"default_allow_control\":true,"
                 "\"audio_enabled\":false,\"auto_update\":false,\"autostart\":true,\"extra\":[1]}\n \t\n",
                 with([](config::ClientConfig& c) {
                     // The fields in order are relay_url, auto_accept, default_allow_control,
                     // audio_enabled, auto_update and autostart. The blanks around the relay URL
                     // are kept, not trimmed.
                     c = {" wss://r.example ", true, true, false, false, true};
                 })},
        LoadCase{"TextAfterTheObject", R"({"auto_update":false} x)", {}},
        LoadCase{"WrongType", R"({"auto_update":false,"audio_enabled":"no"})", {}},
        LoadCase{"NotUtf8", "{\"relay_url\":\"wss://\xff\",\"auto_update\":false}", {}},
        LoadCase{"Empty", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A file that someone else could have planted or changed is not believed.
struct ForeignCase {
    const char* name;
    void (*spoil)(const fs::path& folder, const fs::path& file);
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ServiceConfigForeign : public ServiceConfig, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ServiceConfigForeign, GivesTheDefaults) {
    put(R"({"auto_update":false})");
    // Proves the file is readable before it is spoilt, so the defaults afterwards can only come
    // from the spoil.
    ASSERT_FALSE(load_service_config().auto_update) << "the unspoilt file is read";
    GetParam().spoil(folder(), file());
    EXPECT_EQ(load_service_config(), config::ClientConfig{});
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, ServiceConfigForeign,
    ::testing::Values(
        ForeignCase{"FileWritableByOthers",
                    [](const fs::path&, const fs::path& f) { ::chmod(f.c_str(), 0666); }},
        ForeignCase{"FolderWritableByOthers",
                    [](const fs::path& d, const fs::path&) { ::chmod(d.c_str(), 0777); }},
        ForeignCase{"FileIsALink",
                    [](const fs::path& d, const fs::path& f) {
                        // The content moves unchanged to a real file behind the link, so only the
                        // link itself can make the load fall back to the defaults.
                        fs::rename(f, d / "real.json");
                        fs::create_symlink(d / "real.json", f);
                    }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServiceConfig, SaveWritesThePrettyFormPrivatelyAndLoadsItBack) {
    // The relay URL keeps its surrounding blanks on the way through save and load.
    const config::ClientConfig cfg{" wss://relay.example/tunnel ", true, false, false, true, true};
    ASSERT_TRUE(save_service_config(cfg));
    // value_or turns a missing file into a readable mismatch instead of an exception.
    EXPECT_EQ(test::read_file(file()).value_or("<none>"),
              "{\n"
              "  \"relay_url\": \" wss://relay.example/tunnel \",\n"
              "  \"auto_accept\": true,\n"
              "  \"default_allow_control\": false,\n"
              "  \"audio_enabled\": false,\n"
              "  \"auto_update\": true,\n"
              "  \"autostart\": true\n"
              "}\n");
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"service.json"}) << "no temporary file left";
    EXPECT_EQ(load_service_config(), cfg);

    // A default config has no relay URL, which is written as JSON null. The comma in the search
    // string shows it is not the last key.
    ASSERT_TRUE(save_service_config(config::ClientConfig{}));
    EXPECT_NE(test::read_file(file()).value_or("").find("\"relay_url\": null,"), std::string::npos);
    EXPECT_EQ(load_service_config(), config::ClientConfig{});
}

// The folder and file modes are widened by the test's own user. The save narrows them instead of
// refusing.
TEST_F(ServiceConfig, SaveNarrowsAnOwnWiderFolderAndFile) {
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0777);
    test::write_file(file(), "{}");
    ::chmod(file().c_str(), 0666);
    ASSERT_TRUE(save_service_config(config::ClientConfig{}));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
}

// The endpoint file carries the IPC token. A mask that would make a plain create 0400 (and a plain folder 0500)
// changes neither mode; the mask is the whole process's, so it is set around the write only.
TEST_F(ServiceConfig, EndpointFileIsPrivateUnderAMaskWithoutTheOwnersWriteRight) {
    const std::string content = R"({"port":1,"token":"t"})";
    // The mask is restored before any ASSERT runs, because a failing ASSERT returns at once and
    // would leave the process-wide mask changed for later tests.
    const mode_t before = ::umask(0277);
    const auto prepared = prepare_private_folder(service_ipc_path().parent_path());
    const auto written = replace_private_file(service_ipc_path(), content);
    ::umask(before);
    ASSERT_TRUE(prepared) << prepared.error().full();
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(test::read_file(service_ipc_path()).value_or("<none>"), content);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(service_ipc_path()), 0600u);
    EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"ipc.json"}) << "no temporary file left";
}

// A temporary folder that is not there yet is made for the service folder, each missing folder mode 0700 whatever the
// mask (under this one a plain create gives 0500, closed to the service folder); the folder above keeps its mode.
TEST_F(ServiceConfig, SaveMakesAMissingTemporaryFolderOpenUnderAMaskWithoutTheOwnersWriteRight) {
    // Neither run nor run/tmp exists yet, so the save has to make two folders above the service
    // folder.
    const fs::path temporary = tmp_.path() / "run" / "tmp";
    // Overrides the fixture's TMPDIR for this test only. Its destructor runs before the fixture's,
    // so the outer value comes back in order.
    const test::ScopedEnv missing("TMPDIR", temporary.string());
    // A mode different from 0700 shows whether the save touched the existing folder above.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0750), 0);
    config::ClientConfig cfg;
    cfg.auto_update = false;
    const mode_t before = ::umask(0277);
    const auto saved = save_service_config(cfg);
    ::umask(before);
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(mode_of(tmp_.path()), 0750u);
    // The intermediate folder made on the way also gets 0700, not only the service folder.
    EXPECT_EQ(mode_of(tmp_.path() / "run"), 0700u);
    EXPECT_EQ(mode_of(temporary), 0700u);
    EXPECT_EQ(mode_of(service_folder()), 0700u);
    EXPECT_EQ(mode_of(service_config_path()), 0600u);
    EXPECT_EQ(load_service_config(), cfg);
}

struct SaveFailure {
    const char* name;
    void (*arrange)(const fs::path& tmp);
    bool folder_message;  // "Konnte Ordner ... nicht anlegen"; else the system's error
    const char* root;     // the innermost message
};
void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

class ServiceConfigSaveFails : public ServiceConfig, public ::testing::WithParamInterface<SaveFailure> {};

// The snapshot is taken after arrange, so only entries that the failed save adds or removes would
// differ.
TEST_P(ServiceConfigSaveFails, ReportsAndLeavesNothingBehind) {
    GetParam().arrange(tmp_.path());
    const auto before = folder_entries(tmp_.path());
    const auto saved = save_service_config(config::ClientConfig{});
    ASSERT_FALSE(saved);
    if (GetParam().folder_message) {
        EXPECT_EQ(saved.error().outermost(), "Konnte Ordner " + folder().string() + " nicht anlegen");
    } else {
        EXPECT_EQ(saved.error().depth(), 1u) << "the system's error alone";
    }
    EXPECT_EQ(saved.error().root(), GetParam().root);
    // The failed save must leave the temporary folder's entries exactly as arrange made them.
    EXPECT_EQ(folder_entries(tmp_.path()), before);
    std::error_code ec;
    // The leftover check runs only on a real folder. For FolderIsALink it would list the link's
    // target, and for FolderIsAFile there is nothing to list. The error_code overloads keep a
    // missing path from throwing.
    if (fs::is_directory(folder(), ec) && !fs::is_symlink(folder(), ec)) {
        // Any name containing ".tmp" counts as a leftover temporary file.
        for (const auto& name : folder_entries(folder())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceConfigSaveFails,
    ::testing::Values(
        SaveFailure{"FolderIsALink",
                    [](const fs::path& tmp) {
                        fs::create_directory(tmp / "elsewhere");
                        fs::create_directory_symlink(tmp / "elsewhere", tmp / "quirn-support-service");
                    },
                    true, "the folder is a symbolic link"},
        SaveFailure{"FolderIsAFile",
                    [](const fs::path& tmp) { test::write_file(tmp / "quirn-support-service", "x"); }, true,
                    "the path is not a folder"},
        SaveFailure{"ServiceJsonIsAFolder",
                    [](const fs::path& tmp) {
                        // The folder itself is private and sound, so the folder checks pass and
                        // the failure comes from the system when the file is replaced. The mode is
                        // set explicitly because create_directories follows the mask.
                        fs::create_directories(tmp / "quirn-support-service" / "service.json");
                        fs::permissions(tmp / "quirn-support-service", fs::perms::owner_all,
                                        fs::perm_options::replace);
                    },
                    false, "Is a directory"}),
    [](const auto& p) { return std::string(p.param.name); });

// Only root can give a folder to another user.
TEST_F(ServiceConfig, AFolderOfAnotherUserIsRefusedAndNotBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    put(R"({"auto_update":false})");
    // Gives the folder to a different user and group id while the content still says auto_update
    // false. Loading the defaults therefore shows the file was refused, not read.
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(load_service_config(), config::ClientConfig{});
    const auto saved = save_service_config(config::ClientConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().root(), "the folder belongs to another user");
    // The save must refuse before writing, so the old content stays.
    EXPECT_EQ(test::read_file(file()).value_or(""), R"({"auto_update":false})") << "nothing written";
}

TEST_F(ServiceConfig, SaveFailsWhenTheTemporaryFolderCannotBeMade) {
    test::write_file(tmp_.path() / "plain", "x");
    // TMPDIR lies beneath a regular file, so no folder can be made there. The message still names
    // the service folder below it, not the temporary folder.
    test::ScopedEnv under_a_file("TMPDIR", (tmp_.path() / "plain" / "tmp").string());
    const auto saved = save_service_config(config::ClientConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outermost(),
              "Konnte Ordner " + (tmp_.path() / "plain" / "tmp" / "quirn-support-service").string() + " nicht anlegen");
}

}  // namespace
}  // namespace quirn::win_service
