// Renaming and the one-step exchange of two paths on real folders.
#include "quirn/platform/files.hpp"

#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quirn::platform {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace quirn::platform
