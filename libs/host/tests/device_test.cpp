/*
 * Checks how the device identifier is derived, looked up and stored. `derive_device_id` hashes a
 * platform name with a hardware UUID, and `parse_platform_uuid` pulls that UUID out of ioreg text.
 * `load_or_create_device_id` caches one identifier per process. It is computed from ioreg when
 * that works; otherwise it is read from, or written as a random value to, a file under HOME, and a
 * valid override set earlier takes precedence. The `DeviceLookup` fixture gives each test a
 * temporary HOME and a tool folder, sets the umask, and clears the cached cells before and after
 * each test so no identifier carries over between tests.
 */
#include "quirn/host/device.hpp"
#include "quirn/host/detail/device.hpp"

#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace quirn::device {
namespace {

using namespace detail;
using platform::Tool;
using test::make_tool;
using test::read_file;
using test::ScopedEnv;
using test::ScopedTool;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Upper-case hardware UUID used as ioreg's answer throughout; derivation must give the same result
// for its lower-case form.
const std::string kUuid = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
// SHA-256("quirn-support/device-id/v1.0" \0 "macos" \0 lower-cased UUID), first 16 bytes.
const std::string kDerivedFromUuid = "488d752bdac5207da9b32ba0c55bd4dd";

// Builds ioreg-like output around one caller-supplied line, so a test can place, alter or omit the
// UUID line among realistic neighbours such as the serial number.
std::string ioreg_output(std::string_view uuid_line) {
    return "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000212, registered, matched, active, busy 0 "
           "(44 ms), retain 42>\n"
           "    {\n"
           "      \"IOPlatformSerialNumber\" = \"C02XXXXXXX\"\n" +
           std::string(uuid_line) +
           "\n"
           "      \"model\" = <\"Mac14,2\">\n"
           "    }\n";
}

// Shape of a freshly generated identifier: exactly 32 lower-case hex characters, anchored by
// `regex_match` over the whole string.
bool is_random_form(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// Keeps only the permission bits, so comparisons against `kOwnerOnly` ignore file-type and special
// bits.
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
// Mode 0600, the mode every written device-id file is expected to have.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// ---------------------------------------------------------------------------------------------
// Derivation and parsing

TEST(DeviceDerivation, FixedVector) {
    // The result depends on both inputs: an empty UUID still hashes to a value, and another
    // platform name changes the digest.
    EXPECT_EQ(derive_device_id("macos", kUuid), kDerivedFromUuid);
    EXPECT_EQ(derive_device_id("macos", ""), "52ac0f7309668678013bb5ce29929d8d");
    EXPECT_EQ(derive_device_id("windows", kUuid), "bf90faff32a78a8261ea5ab974e465e0");
}

// Surrounding blanks and letter case are normalised before hashing, but a one-character change in
// the UUID must change the result.
TEST(DeviceDerivation, IgnoresCaseAndSurroundingSpace) {
    EXPECT_EQ(derive_device_id("macos", "  \t" + kUuid + " \n"), kDerivedFromUuid);
    EXPECT_EQ(derive_device_id("macos", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"), kDerivedFromUuid);
    EXPECT_NE(derive_device_id("macos", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda5"), kDerivedFromUuid);
}

// One ioreg text and the UUID expected from it, or nullopt when none should be found.
struct ParseCase {
    std::string name;
    // Lets gtest print the case by its name instead of dumping the raw bytes.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
    std::string output;
    std::optional<std::string> fingerprint;
};

// Parameterised over `ParseCase`, so each case appears as its own named test.
class IoregParsing : public ::testing::TestWithParam<ParseCase> {};

// Parsing is checked directly, with no tool or file involved.
TEST_P(IoregParsing, FindsTheFingerprint) {
    EXPECT_EQ(parse_platform_uuid(GetParam().output), GetParam().fingerprint);
}

// Together the cases fix the parse rules. The key must match exactly in case and be followed by
// '=' on the same line, and the value is stripped of quotes and blanks. The value ends at a
// further '=', must be at least 16 bytes long (15 fails, 16 passes), and a too-short line does not
// stop the search on later lines. A second key before '=' rejects the line.
INSTANTIATE_TEST_SUITE_P(
    Device, IoregParsing,
    ::testing::Values(
        ParseCase{"Typical", ioreg_output("      \"IOPlatformUUID\" = \"" + kUuid + "\""), kUuid},
        ParseCase{"NoSpacing", "\"IOPlatformUUID\"=\"" + kUuid + "\"", kUuid},
        ParseCase{"WideSpacingAndTabs", "\t\"IOPlatformUUID\"   =  \t \"" + kUuid + "\"   ", kUuid},
        ParseCase{"LowerCaseValueKept", "\"IOPlatformUUID\" = \"abcdef01-2345-6789\"", "abcdef01-2345-6789"},
        ParseCase{"CarriageReturnLines", "x\r\n  \"IOPlatformUUID\" = \"" + kUuid + "\"\r\n", kUuid},
        ParseCase{"UnquotedValue", "\"IOPlatformUUID\" = " + kUuid, kUuid},
        ParseCase{"QuotesAndSpaceInside", "\"IOPlatformUUID\" = \"\" " + kUuid + " \"\"", kUuid},
        ParseCase{"StopsAtNextEquals", "\"IOPlatformUUID\" = \"" + kUuid + "\" = \"other\"", kUuid},
        ParseCase{"StopsAtSecondKey", "\"IOPlatformUUID\" \"IOPlatformUUID\" = \"" + kUuid + "\"", std::nullopt},
        ParseCase{"KeyCaseMatters", "\"ioplatformuuid\" = \"" + kUuid + "\"", std::nullopt},
        ParseCase{"ShortValueSkipped", "\"IOPlatformUUID\" = \"  0123456789abcde \"", std::nullopt},
        ParseCase{"ExactlySixteenBytes", "\"IOPlatformUUID\" = \"0123456789abcdef\"", "0123456789abcdef"},
        ParseCase{"LaterLineAfterShortOne",
                  "\"IOPlatformUUID\" = \"short\"\n\"IOPlatformUUID\" = \"" + kUuid + "\"", kUuid},
        ParseCase{"LineWithoutEqualsSkipped", "\"IOPlatformUUID\" : \"" + kUuid + "\"\n", std::nullopt},
        ParseCase{"LastLineWithoutLineFeed", "a\nb\n\"IOPlatformUUID\" = \"" + kUuid + "\"", kUuid},
        ParseCase{"NoKey", ioreg_output("      \"IOPlatformSerial\" = \"" + kUuid + "\""), std::nullopt},
        ParseCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Lookup

class DeviceLookup : public ::testing::Test {
protected:
    // Members are built in declaration order, so HOME already points at the temporary folder when
    // the umask is set. Both are undone when the fixture is destroyed.
    TempDir home;
    TempDir tools;
    ScopedEnv home_env{"HOME", home.path().string()};

    // The usual mask, so that a file written with the default mode would be readable by others.
    mode_t old_mask = ::umask(022);

    // The identifier is cached per process; resetting here and in the destructor keeps one test's
    // cached value or override out of the next.
    DeviceLookup() { reset_device_id_cells_for_testing(); }
    ~DeviceLookup() override {
        reset_device_id_cells_for_testing();
        ::umask(old_mask);
    }

    // Expected location of the stored identifier under HOME; the tests compare it with
    // `candidate_paths` and inspect it on disk.
    fs::path id_file() const { return home.path() / "Library" / "Application Support" / "Quirn Support" / "device-id"; }
};

// With HOME set there is exactly one candidate, the file under it.
TEST_F(DeviceLookup, CandidatePathFollowsHome) {
    EXPECT_EQ(candidate_paths(), std::vector<fs::path>{id_file()});
    // An empty HOME still yields a candidate, but a relative one.
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(candidate_paths(), std::vector<fs::path>{fs::path("Library/Application Support/Quirn Support/device-id")});
    // An unset HOME yields no candidates at all, which the no-home test below relies on.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_TRUE(candidate_paths().empty());
}

// When ioreg reports a usable UUID, the identifier comes from the hash alone and nothing is
// written to disk.
TEST_F(DeviceLookup, DerivesFromHardwareUuidOnceAndWritesNoFile) {
    const auto ioreg = make_tool(tools.path(), "ioreg", ioreg_output("  \"IOPlatformUUID\" = \"" + kUuid + "\""));
    ScopedTool tool(Tool::Ioreg, ioreg.program.string());
    EXPECT_EQ(load_or_create_device_id(), kDerivedFromUuid);
    EXPECT_EQ(load_or_create_device_id(), kDerivedFromUuid);
    // The stub records each argument on its own line; this fixes the exact command line used for
    // the hardware query.
    EXPECT_EQ(ioreg.args(), "-rd1\n-c\nIOPlatformExpertDevice\n");
    // The second lookup is served from the cache, so the tool ran once for two calls.
    EXPECT_EQ(ioreg.calls(), 1u);
    EXPECT_FALSE(fs::exists(id_file()));
}

// Eight threads race on the first lookup and must all see the same value from a single
// computation.
TEST_F(DeviceLookup, ConcurrentFirstLookupsComputeOnce) {
    // The 200 ms delay keeps the tool running long enough that the other threads arrive while the
    // first computation is still in progress.
    const auto ioreg =
        make_tool(tools.path(), "ioreg", "\"IOPlatformUUID\" = \"" + kUuid + "\"\n", 0, /*delay_ms=*/200);
    ScopedTool tool(Tool::Ioreg, ioreg.program.string());
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot in `seen`, so no locking is needed in the test itself.
    for (auto& s : seen) threads.emplace_back([&s] { s = load_or_create_device_id(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, kDerivedFromUuid);
    // One call shows the other threads waited for the first result instead of running ioreg
    // themselves.
    EXPECT_EQ(ioreg.calls(), 1u);
}

// How the hardware query fails; each leads to the file fallback.
struct BrokenIoreg {
    std::string name;
    friend void PrintTo(const BrokenIoreg& c, std::ostream* os) { *os << c.name; }
    std::string output;
    int exit_code;
    bool missing;
};

// Combines the lookup fixture with a broken-ioreg parameter, so each file test below runs once per
// way the hardware query can fail.
class HardwareFallback : public DeviceLookup, public ::testing::WithParamInterface<BrokenIoreg> {
protected:
    // Optional because the tool can only be chosen in `SetUp`, once `GetParam` is available.
    std::optional<ScopedTool> tool;
    void SetUp() override {
        const auto& p = GetParam();
        // A missing tool points at a path that never exists; the other cases get a stub with the
        // given output and exit code.
        if (p.missing) {
            tool.emplace(Tool::Ioreg, (tools.path() / "no-such-ioreg").string());
        } else {
            tool.emplace(Tool::Ioreg, make_tool(tools.path(), "ioreg", p.output, p.exit_code).program.string());
        }
    }
};

// The file is read because the hardware query failed; `compute_device_id` is called directly,
// bypassing the cache.
TEST_P(HardwareFallback, ReadsAValidFileTrimmed) {
    fs::create_directories(id_file().parent_path());
    write_file(id_file(), " \t my-Device_id-0123456789 \n\n");
    // Leading and trailing blanks and newlines are trimmed; mixed case, '-' and '_' are accepted
    // inside the value.
    EXPECT_EQ(compute_device_id(), "my-Device_id-0123456789");
    EXPECT_EQ(read_file(id_file()), " \t my-Device_id-0123456789 \n\n") << "a valid file is never rewritten";
}

// With no file present, a random identifier is generated and stored with a trailing newline.
TEST_P(HardwareFallback, CreatesAndKeepsARandomIdentifier) {
    const std::string id = compute_device_id();
    EXPECT_TRUE(is_random_form(id)) << id;
    EXPECT_EQ(read_file(id_file()), id + "\n");
    // Expected to be 0600 even though the fixture's umask 022 would otherwise leave the file
    // readable by group and others.
    EXPECT_EQ(mode(id_file()), kOwnerOnly);
    // A second uncached computation reads the stored file instead of generating a new value.
    EXPECT_EQ(compute_device_id(), id) << "the next process reads it back";
}

// Each case must end in the file fallback. A failing exit code rejects even output that holds a
// valid UUID.
INSTANTIATE_TEST_SUITE_P(
    Device, HardwareFallback,
    ::testing::Values(BrokenIoreg{"ToolMissing", "", 0, true},
                      BrokenIoreg{"ToolFails", "\"IOPlatformUUID\" = \"" + kUuid + "\"\n", 1, false},
                      BrokenIoreg{"NoUuidLine", ioreg_output(""), 0, false},
                      BrokenIoreg{"UuidTooShort", "\"IOPlatformUUID\" = \"  0123456789ABCDE \"\n", 0, false},
                      BrokenIoreg{"NotUtf8", "\"IOPlatformUUID\" = \"\xff\xfe\"\n", 0, false}),
    [](const auto& p) { return p.param.name; });

// The mask in force while the identifier is written.
struct MaskCase {
    std::string name;
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
    mode_t mask;
};

// Runs the folder-creation test once for each umask in `MaskCase`.
class IdFileUnderMask : public DeviceLookup, public ::testing::WithParamInterface<MaskCase> {};

// Every folder made on the way to the device-id file is the owner's alone and open to the owner, whatever the mask,
// so the file can be written into it; the folder that was there (the home folder) keeps its mode.
TEST_P(IdFileUnderMask, NewFoldersAreOwnerOnlyAndTheFileIsWritten) {
    ScopedTool tool(Tool::Ioreg, (tools.path() / "no-such-ioreg").string());
    // Mode 0750 is set on the existing home folder so a change to it by the code would be
    // detected.
    constexpr fs::perms kHomeMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    fs::permissions(home.path(), kHomeMode);
    // The mask is the whole process's: it is set for the computation only.
    const mode_t before = ::umask(GetParam().mask);
    const std::string id = compute_device_id();
    ::umask(before);
    EXPECT_EQ(read_file(id_file()), id + "\n");
    EXPECT_EQ(mode(id_file()), kOwnerOnly);
    EXPECT_EQ(mode(home.path()), kHomeMode);
    // Each of the three folders created on the way must end at 0700, including under mask 0277.
    for (const auto& made : {home.path() / "Library", home.path() / "Library" / "Application Support",
                             id_file().parent_path()})
        EXPECT_EQ(mode(made), fs::perms::owner_all) << made << ": " << std::oct << static_cast<unsigned>(mode(made));
}

// Mask 022 is the ordinary case; 0277 would leave a new folder without write access for its owner.
INSTANTIATE_TEST_SUITE_P(Masks, IdFileUnderMask,
                         ::testing::Values(MaskCase{"Usual", 022},
                                           // A plain create would give the owner read access only (0500 for
                                           // a folder).
                                           MaskCase{"OwnerReadOnly", 0277}),
                         [](const auto& p) { return p.param.name; });

struct BadFile {
    std::string name;
    friend void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }
    std::string content;
};

// Runs the replacement test once for each malformed file content in `BadFile`.
class InvalidIdFile : public DeviceLookup, public ::testing::WithParamInterface<BadFile> {};

// An existing but invalid file is not returned; a new random identifier is written in its place.
TEST_P(InvalidIdFile, IsReplacedByANewRandomIdentifier) {
    ScopedTool tool(Tool::Ioreg, (tools.path() / "no-such-ioreg").string());
    fs::create_directories(id_file().parent_path());
    write_file(id_file(), GetParam().content);
    // The old file is opened to mode 0777 so the test can show the rewrite narrows it to 0600.
    fs::permissions(id_file(), fs::perms::all);
    const std::string id = compute_device_id();
    EXPECT_TRUE(is_random_form(id)) << id;
    EXPECT_EQ(read_file(id_file()), id + "\n");
    EXPECT_EQ(mode(id_file()), kOwnerOnly) << "a rewritten file is narrowed to its owner";
}

// These cases, with the valid ones here and under `Override`, show the accepted form: 16 to 64
// characters of ASCII letters, digits, '-' and '_'.
INSTANTIATE_TEST_SUITE_P(Device, InvalidIdFile,
                         ::testing::Values(BadFile{"Short", "0123456789abcde\n"}, BadFile{"Empty", ""},
                                           BadFile{"TooLong", std::string(65, 'a')},
                                           BadFile{"Dot", "0123456789.abcdef"},
                                           BadFile{"InnerSpace", "01234567 89abcdef"},
                                           BadFile{"NotUtf8", "0123456789abcdef\xff"}),
                         [](const auto& p) { return p.param.name; });

// With HOME unset there is no candidate path, so the random identifier lives only in the process
// cache.
TEST_F(DeviceLookup, WithoutHomeEachProcessMakesAnIdentifierOfItsOwn) {
    ScopedTool tool(Tool::Ioreg, (tools.path() / "no-such-ioreg").string());
    ScopedEnv no_home("HOME", std::nullopt);
    const std::string first = load_or_create_device_id();
    EXPECT_TRUE(is_random_form(first));
    EXPECT_EQ(load_or_create_device_id(), first);
    // `compute_device_id` bypasses the cache and, having no file to read, generates a different
    // value.
    EXPECT_NE(compute_device_id(), first) << "nothing was stored, so nothing is read back";
    // No folder is created under the temporary home once HOME is unset.
    EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

// A regular file named Library blocks creation of the folders, yet a random identifier is still
// returned and cached.
TEST_F(DeviceLookup, UnwritableFileStillGivesAnIdentifier) {
    ScopedTool tool(Tool::Ioreg, (tools.path() / "no-such-ioreg").string());
    write_file(home.path() / "Library", "a file where the folder should be");
    const std::string id = load_or_create_device_id();
    EXPECT_TRUE(is_random_form(id));
    EXPECT_EQ(load_or_create_device_id(), id);
}

// ---------------------------------------------------------------------------------------------
// Override

struct OverrideCase {
    std::string name;
    friend void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }
    std::string value;
    std::optional<std::string> kept;
};

// Runs the override test once for each `OverrideCase`.
class Override : public DeviceLookup, public ::testing::WithParamInterface<OverrideCase> {};

// A valid override is trimmed and used as is. An invalid one is ignored, and the lookup falls back
// to the hardware hash.
TEST_P(Override, IsKeptOnlyWhenValid) {
    const auto ioreg = make_tool(tools.path(), "ioreg", "\"IOPlatformUUID\" = \"" + kUuid + "\"\n");
    ScopedTool tool(Tool::Ioreg, ioreg.program.string());
    set_device_id_override(GetParam().value);
    if (GetParam().kept) {
        EXPECT_EQ(load_or_create_device_id(), *GetParam().kept);
        EXPECT_EQ(load_or_create_device_id(), *GetParam().kept);
        EXPECT_EQ(ioreg.calls(), 0u) << "no tool is run for an override";
        EXPECT_FALSE(fs::exists(home.path() / "Library")) << "no file is touched for an override";
    } else {
        // A rejected override leaves the normal path in charge, here the hash of the UUID reported
        // by ioreg.
        EXPECT_EQ(load_or_create_device_id(), kDerivedFromUuid);
    }
}

// Trimming removes blanks at both ends, including non-ASCII ones as in the Unicode case. The
// length must be 16 to 64 characters, and a dot, a non-ASCII letter or an inner blank rejects the
// value.
INSTANTIATE_TEST_SUITE_P(
    Device, Override,
    ::testing::Values(OverrideCase{"SeventeenWithBlanks", "  abcdefghijklmnopq  ", "abcdefghijklmnopq"},
                      OverrideCase{"UnicodeSpaceTrimmed", "\xC2\xA0\tAB-cd_0123456789\xE2\x80\x83\n", "AB-cd_0123456789"},
                      OverrideCase{"Sixteen", std::string(16, 'x'), std::string(16, 'x')},
                      OverrideCase{"SixtyFour", std::string(64, '9'), std::string(64, '9')},
                      OverrideCase{"Fifteen", std::string(15, 'x'), std::nullopt},
                      OverrideCase{"SixtyFive", std::string(65, 'x'), std::nullopt},
                      OverrideCase{"Dot", "abcdefgh.ijklmnop", std::nullopt},
                      OverrideCase{"NonAsciiLetter", "abcdefgh\xC3\xA9ijklmnop", std::nullopt},
                      OverrideCase{"InnerBlank", "abcdefgh ijklmnop", std::nullopt},
                      OverrideCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return p.param.name; });

// An override set after a value is already cached still replaces it on the next lookup.
TEST_F(DeviceLookup, FirstValidOverrideWinsEvenOverAComputedIdentifier) {
    const auto ioreg = make_tool(tools.path(), "ioreg", "\"IOPlatformUUID\" = \"" + kUuid + "\"\n");
    ScopedTool tool(Tool::Ioreg, ioreg.program.string());
    EXPECT_EQ(load_or_create_device_id(), kDerivedFromUuid);
    // Too short, so it is ignored and does not count as the first override.
    set_device_id_override("short");
    set_device_id_override("first-override-000");
    set_device_id_override("second-override-00");
    EXPECT_EQ(load_or_create_device_id(), "first-override-000");
}

// Without a `ScopedTool`, the Ioreg tool in use reports a UUID formed from /etc/machine-id, as the
// expectation below checks; the test is skipped where that file is absent or shorter than 32
// characters.
TEST_F(DeviceLookup, StandInToolDerivesFromMachineId) {
    const auto machine_id = read_file("/etc/machine-id");
    if (!machine_id || machine_id->size() < 32) GTEST_SKIP() << "no /etc/machine-id";
    std::string uuid;
    // Copies the first 32 characters and inserts hyphens before positions 8, 12, 16 and 20, giving
    // the 8-4-4-4-12 UUID layout.
    for (std::size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        uuid += (*machine_id)[i];
    }
    // Derived from hardware, so no file is written.
    EXPECT_EQ(load_or_create_device_id(), derive_device_id("macos", uuid));
    EXPECT_FALSE(fs::exists(id_file()));
}

}  // namespace
}  // namespace quirn::device
