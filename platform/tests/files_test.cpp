#include "quirn/platform/files.hpp"

#include "quirn/testing/files.hpp"
#include "quirn/testing/support.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quirn::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Names in `dir` that start with `prefix`, sorted.
std::set<std::string> names_starting_with(const fs::path& dir, std::string_view prefix) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.insert(name);
    }
    return out;
}

bool is_random_temporary_of(const std::string& name, const std::string& file) {
    const std::string prefix = file + ".tmp.";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// An open file that holds an exclusive lock, as a save in progress does.
struct HeldFile {
    explicit HeldFile(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot hold " + p.string());
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { ::close(fd); }
    int fd;
};

class ReplaceFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path target = dir.path() / "f.json";
    fs::path outside = dir.path() / "outside";
};

TEST_F(ReplaceFile, WritesAnOwnerOnlyFileWhateverTheMaskAndLeavesNoTemporaryFile) {
    const mode_t old_mask = ::umask(0);
    write_file(target, "old");
    fs::permissions(target, fs::perms::all);
    auto replaced = replace_file(target, "new content", Flush::ToDisk);
    ::umask(old_mask);
    ASSERT_TRUE(replaced) << replaced.error().cause.full();
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_starting_with(dir.path(), "f.json"), std::set<std::string>{"f.json"});
}

// What a save finds beside the file, and whether it is still there afterwards.
struct Planted {
    std::string name;
    enum Kind { File, Held, LinkOutside, Folder } kind;
    bool kept;
};

struct LeftoverCase {
    std::string name;
    friend void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }
    std::vector<Planted> planted;
};

class Leftovers : public ReplaceFile, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, OnlyTemporaryFilesThatNoSaveHoldsAreRemoved) {
    write_file(outside, "outside");
    std::vector<std::unique_ptr<HeldFile>> held;
    for (const auto& p : GetParam().planted) {
        const fs::path path = dir.path() / p.name;
        switch (p.kind) {
            case Planted::File: write_file(path, "left over"); break;
            case Planted::Held: held.push_back(std::make_unique<HeldFile>(path)); break;
            case Planted::LinkOutside: fs::create_symlink(outside, path); break;
            case Planted::Folder: fs::create_directories(path / "x"); break;
        }
    }

    auto replaced = replace_file(target, "new");
    ASSERT_TRUE(replaced) << replaced.error().cause.full();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(outside), "outside") << "a link is never followed";
    for (const auto& p : GetParam().planted)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / p.name)), p.kept) << p.name;

    // The save that holds its file can still finish.
    for (const auto& p : GetParam().planted) {
        if (p.kind != Planted::Held) continue;
        EXPECT_EQ(::rename((dir.path() / p.name).c_str(), target.c_str()), 0) << p.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Leftovers,
    ::testing::Values(
        LeftoverCase{"FixedNameOfOlderVersions", {{"f.json.tmp", Planted::File, false}}},
        LeftoverCase{"UniqueNameOfACrashedSave",
                     {{"f.json.tmp.Ab12Cd", Planted::File, false}, {"f.json.tmp.zzzzzz", Planted::File, false}}},
        LeftoverCase{"FileOfASaveInProgress", {{"f.json.tmp.Ab12Cd", Planted::Held, true}}},
        LeftoverCase{"LinksAreRemovedNotFollowed",
                     {{"f.json.tmp", Planted::LinkOutside, false}, {"f.json.tmp.AAAAAA", Planted::LinkOutside, false}}},
        LeftoverCase{"FoldersStay", {{"f.json.tmp", Planted::Folder, true}, {"f.json.tmp.Ab12Cd", Planted::Folder, true}}},
        LeftoverCase{"OtherNamesStay",
                     {{"f.json.tmp.Ab12", Planted::File, true},
                      {"f.json.tmp.Ab12Cd.bak", Planted::File, true},
                      {"f.json.tmp.Ab-2Cd", Planted::File, true},
                      {"f.json.tmpx", Planted::File, true},
                      {"f.json.tmp.", Planted::File, true},
                      {"g.json.tmp", Planted::File, true},
                      {"g.json.tmp.Ab12Cd", Planted::File, true},
                      {"xf.json.tmp", Planted::File, true}}}),
    [](const auto& p) { return p.param.name; });

// A save that was killed: its lock went with its process.
TEST_F(ReplaceFile, TemporaryFileOfAKilledProcessIsRemoved) {
    const fs::path left = dir.path() / "f.json.tmp.Ab12Cd";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(left.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "half", 4) != 4) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(test::eventually([&] { return fs::exists(left); }));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    ASSERT_TRUE(replace_file(target, "new"));
    EXPECT_FALSE(fs::exists(left));
}

TEST_F(ReplaceFile, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    fs::create_directories(target / "x");
    auto replaced = replace_file(target, "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, ReplaceFailure::Step::Rename);
    EXPECT_TRUE(is_random_temporary_of(replaced.error().temporary.filename().string(), "f.json"))
        << replaced.error().temporary;
    EXPECT_EQ(replaced.error().temporary.parent_path(), dir.path());
    EXPECT_FALSE(replaced.error().cause.root().empty());
    EXPECT_TRUE(fs::exists(target / "x"));
    EXPECT_EQ(names_starting_with(dir.path(), "f.json"), std::set<std::string>{"f.json"});
}

TEST_F(ReplaceFile, MissingFolderFailsInTheWriteStepWithTheTriedName) {
    const fs::path missing = dir.path() / "missing" / "f.json";
    auto replaced = replace_file(missing, "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, ReplaceFailure::Step::Write);
    EXPECT_EQ(replaced.error().temporary.parent_path(), missing.parent_path());
    EXPECT_TRUE(is_random_temporary_of(replaced.error().temporary.filename().string(), "f.json"));
    EXPECT_EQ(replaced.error().cause.root(), std::system_category().message(ENOENT));
}

// Every save succeeds and every read sees one whole version, while each save also clears leftovers.
TEST_F(ReplaceFile, ConcurrentReplacementsAllSucceedAndReadersSeeWholeFiles) {
    std::vector<std::string> versions;
    for (int i = 0; i < 4; ++i) versions.push_back(std::string(static_cast<std::size_t>(i + 1) * 3000, char('a' + i)));
    write_file(target, versions[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            const auto text = read_file(target);
            if (!text || std::find(versions.begin(), versions.end(), *text) == versions.end()) ++bad_reads;
            ++reads;
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const auto& v : versions) {
        writers.emplace_back([&, v] {
            for (int n = 0; n < 200; ++n)
                if (auto r = replace_file(target, v); !r) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0) << "of " << reads;
    EXPECT_EQ(names_starting_with(dir.path(), "f.json"), std::set<std::string>{"f.json"});
}

// ---------------------------------------------------------------------------------------------
// Reading with a limit

struct WithinCase {
    std::string name;
    friend void PrintTo(const WithinCase& c, std::ostream* os) { *os << c.name; }
    std::size_t size;
    bool read;
};

class ReadWithin : public ::testing::TestWithParam<WithinCase> {
protected:
    TempDir dir;
};

TEST_P(ReadWithin, ReadsUpToTheLimitAndNoFurther) {
    const fs::path file = dir.path() / "f";
    write_file(file, std::string(GetParam().size, 'x'));
    auto text = read_file_within(file, 1000);
    ASSERT_TRUE(text) << text.error().full();
    ASSERT_EQ(text->has_value(), GetParam().read);
    if (GetParam().read) {
        EXPECT_EQ(**text, std::string(GetParam().size, 'x'));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadWithin,
                         ::testing::Values(WithinCase{"Empty", 0, true}, WithinCase{"JustBelow", 999, true},
                                           WithinCase{"AtTheLimit", 1000, true},
                                           WithinCase{"OneByteOver", 1001, false},
                                           WithinCase{"FarOver", 100000, false}),
                         [](const auto& p) { return p.param.name; });

TEST(ReadWithinLimit, StopsOnEndlessFilesAndReportsMissingOnes) {
    // A device without a size and without an end: reading stops one byte past the limit.
    auto endless = read_file_within("/dev/zero", 4096);
    ASSERT_TRUE(endless) << endless.error().full();
    EXPECT_FALSE(endless->has_value());

    TempDir dir;
    auto missing = read_file_within(dir.path() / "missing", 4096);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().root(), std::system_category().message(ENOENT));
}

// A source without a size that hands over exactly the limit in one read and more in the next: the first read ends
// at the limit, and only the next one shows that there was more.
TEST(ReadWithinLimit, MoreAfterExactlyTheLimitInOneReadIsRefused) {
    constexpr std::size_t kLimit = 1000;
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A second reader that never reads keeps the writer's later writes from failing once the read under test has
    // ended, whatever it returned.
    const int keeper = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    std::atomic<bool> taken{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string first(kLimit, 'x');
        if (::write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size())) {
            // The rest only once the reader has taken the first part whole.
            taken = test::eventually(
                [&] {
                    int unread = -1;
                    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
                },
                std::chrono::seconds(60));
            (void)!::write(fd, "more", 4);
        }
        ::close(fd);
    });
    auto text = read_file_within(fifo, kLimit);
    writer.join();
    ::close(keeper);
    ASSERT_TRUE(taken) << "the reader never took the first part";
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_FALSE(text->has_value()) << "returned " << (*text)->size() << " bytes as the whole file";
}

class Moves : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(a / "inner");
        test::write_file(a / "inner" / "name", "a");
        test::write_file(b, "b");
    }
    test::TempDir dir;
    fs::path a = dir.path() / "a";
    fs::path b = dir.path() / "b";
};

TEST_F(Moves, ExchangeSwapsAFolderAndAFile) {
    auto swapped = exchange_paths(a, b);
    ASSERT_TRUE(swapped) << swapped.error().full();
    if (*swapped == Exchange::NotSupported) GTEST_SKIP() << "no exchange on this file system";
    EXPECT_EQ(test::read_file(a), "b");
    EXPECT_EQ(test::read_file(b / "inner" / "name"), "a");
}

TEST_F(Moves, ExchangeWithAMissingPathChangesNothing) {
    auto swapped = exchange_paths(a, dir.path() / "missing");
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().outermost(), std::error_code(ENOENT, std::system_category()).message());
    EXPECT_EQ(test::read_file(a / "inner" / "name"), "a");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(Moves, RenameReplacesAFileButNotAFolderWithContent) {
    ASSERT_TRUE(rename_path(b, dir.path() / "c"));
    EXPECT_EQ(test::read_file(dir.path() / "c"), "b");
    fs::create_directories(dir.path() / "full" / "x");
    EXPECT_FALSE(rename_path(a, dir.path() / "full"));
    EXPECT_EQ(test::read_file(a / "inner" / "name"), "a");
}

// ---------------------------------------------------------------------------------------------
// Folders of the owner

using test::folder_entries;
using test::mode_of;

// The mask in force while the folders are made, and how long the names of the folders made are.
struct MaskCase {
    std::string name;
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
    mode_t mask;
    // Bytes short of the longest name the file system takes; none: names of one letter.
    std::optional<std::size_t> below_longest_name{};
};

class OwnerFolders : public ::testing::TestWithParam<MaskCase> {
protected:
    // The mask is the whole process's: it is set for the call only.
    Result<void> create(const fs::path& folder) {
        const mode_t before = ::umask(GetParam().mask);
        auto created = create_owner_folders(folder);
        ::umask(before);
        return created;
    }
    // The name of a folder to make: `letter`, or `letter` repeated to the length the case asks for.
    std::string name_of(char letter) const {
        if (!GetParam().below_longest_name) return std::string(1, letter);
        const long longest = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
        if (longest <= 0) throw std::runtime_error("no longest name for " + dir.path().string());
        return std::string(static_cast<std::size_t>(longest) - *GetParam().below_longest_name, letter);
    }
    TempDir dir;
};

TEST_P(OwnerFolders, MadeOnesAreOwnerOnlyAndFoundOnesKeepTheirModes) {
    const fs::path found = dir.path() / "found";
    ASSERT_EQ(::mkdir(found.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(found.c_str(), 0751), 0);
    const std::string a = name_of('a');
    const std::string b = name_of('b');
    const std::string c = name_of('c');
    const fs::path deepest = found / a / b / c;
    const auto created = create(deepest);
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_EQ(mode_of(found), 0751u);
    for (const auto& made : {found / a, found / a / b, deepest})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    // No temporary folder is left beside any of them.
    EXPECT_EQ(folder_entries(found), std::vector<std::string>{a});
    EXPECT_EQ(folder_entries(found / a), std::vector<std::string>{b});
    EXPECT_EQ(folder_entries(found / a / b), std::vector<std::string>{c});
    EXPECT_TRUE(folder_entries(deepest).empty());

    ASSERT_EQ(::chmod(deepest.c_str(), 0750), 0);
    ASSERT_TRUE(create(deepest));
    EXPECT_EQ(mode_of(deepest), 0750u) << "a folder that is there is taken as it is";
}

INSTANTIATE_TEST_SUITE_P(Masks, OwnerFolders,
                         ::testing::Values(MaskCase{"Usual", 022}, MaskCase{"Open", 0},
                                           // A plain create would give the owner read access only (0500).
                                           MaskCase{"OwnerReadOnly", 0277},
                                           // Names a plain create takes, the longest and one ten bytes shorter:
                                           // the temporary name beside each must fit too.
                                           MaskCase{"OwnerReadOnlyLongestNames", 0277, 0},
                                           MaskCase{"OwnerReadOnlyNamesTenBytesShortOfTheLongest", 0277, 10}),
                         [](const auto& p) { return p.param.name; });

// What stands where a folder is to be made.
struct InTheWay {
    std::string name;
    friend void PrintTo(const InTheWay& c, std::ostream* os) { *os << c.name; }
    void (*arrange)(const fs::path& dir);
    std::string folder;  // below the test's folder
    int error;           // the system's error
};

class OwnerFoldersInTheWay : public ::testing::TestWithParam<InTheWay> {
protected:
    TempDir dir;
};

TEST_P(OwnerFoldersInTheWay, FailWithTheSystemsMessageAndLeaveNothingBehind) {
    GetParam().arrange(dir.path());
    const auto before = folder_entries(dir.path());
    const auto created = create_owner_folders(dir.path() / GetParam().folder);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().full(), std::system_category().message(GetParam().error));
    EXPECT_EQ(folder_entries(dir.path()), before);
    EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "a link is not followed to make a folder";
}

INSTANTIATE_TEST_SUITE_P(
    Files, OwnerFoldersInTheWay,
    ::testing::Values(
        InTheWay{"FileAtTheName", [](const fs::path& dir) { write_file(dir / "a", "x"); }, "a", EEXIST},
        InTheWay{"FileAbove", [](const fs::path& dir) { write_file(dir / "a", "x"); }, "a/b", ENOTDIR},
        InTheWay{"LinkToNothingAtTheName",
                 [](const fs::path& dir) { fs::create_symlink(dir / "missing", dir / "a"); }, "a", EEXIST}),
    [](const auto& p) { return p.param.name; });

// A link to a folder (a home folder moved elsewhere, say) is taken as the folder it names.
TEST(OwnerFoldersThroughALink, AreMadeInTheLinkedFolder) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() / "real").c_str(), 0750), 0);
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    const auto created = create_owner_folders(dir.path() / "link" / "a");
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_EQ(mode_of(dir.path() / "real" / "a"), 0700u);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
}

// Takes from the calling thread root's power to write into a folder whatever its mode, so that the thread meets
// folder modes as an ordinary user does (for any other user it changes nothing). Capabilities belong to each thread.
bool meet_folder_modes_in_this_thread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Threads that make the same new folders at the same moment under a mask without the owner's write right (settings
// saved by two processes at once, say): each must find every folder open, also one another thread has only just
// made, and write a file into the last one. Eight makers, so that some of them reach each new folder while its
// maker is still at it: a folder found before it was widened shows only where several makers run at once, each on a
// processor of its own.
TEST(OwnerFoldersAtOnce, EveryMakerFindsThemOpenUnderAMask) {
    constexpr int kRounds = 200;
    constexpr int kMakers = 8;
    TempDir dir;
    std::barrier start(kMakers);
    std::atomic<int> failures{0};
    std::mutex first_lock;
    std::string first;
    auto fail = [&](const std::string& what) {
        ++failures;
        std::lock_guard lock(first_lock);
        if (first.empty()) first = what;
    };
    const mode_t before = ::umask(0277);
    std::vector<std::thread> makers;
    for (int m = 0; m < kMakers; ++m) {
        makers.emplace_back([&, m] {
            if (!meet_folder_modes_in_this_thread()) fail("cannot give up the override of folder modes");
            for (int n = 0; n < kRounds; ++n) {
                const fs::path deepest =
                    dir.path() / std::to_string(n) / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h";
                start.arrive_and_wait();
                auto made = create_owner_folders(deepest);
                if (made) made = platform::write_file(deepest / std::to_string(m), "x");
                if (!made) fail(deepest.string() + ": " + made.error().full());
            }
        });
    }
    for (auto& t : makers) t.join();
    ::umask(before);
    EXPECT_EQ(failures, 0) << "of " << kRounds * kMakers << "; first: " << first;
}

}  // namespace
}  // namespace quirn::platform
