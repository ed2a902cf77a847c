/*
 * Tests the two open-file limit helpers. open_file_target is a pure function of the current soft
 * and hard pair and the system's most, and is checked against a table of cases.
 * raise_open_file_limit is run against this process's real RLIMIT_NOFILE: the soft limit is
 * lowered, raised twice, read back and then restored before any assertion runs.
 */
#include "quirn/platform/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace quirn::platform {
namespace {

// One table row: the limits the process has, the system's most, and the soft limit expected.
struct TargetCase {
    const char* name;
    OpenFileLimit current;
    std::uint64_t system_max;
    std::uint64_t target;
    friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, IsTheHardLimitWithinWhatTheSystemTakes) {
    const auto& c = GetParam();
    EXPECT_EQ(open_file_target(c.current, c.system_max), c.target);
}

// The target is the hard limit capped at the system's most: hard 2000000 with most 1048576 gives
// 1048576, and an unlimited hard limit gives the most, 10240. A soft limit already above that,
// 20000 against 10240, is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    OpenFiles, Target,
    ::testing::Values(TargetCase{"LowSoftLimit", {256, 524288}, 1048576, 524288},
                      TargetCase{"AlreadyAtTheHardLimit", {4096, 4096}, 1048576, 4096},
                      TargetCase{"UnlimitedHardLimit", {256, kUnlimitedFiles}, 10240, 10240},
                      TargetCase{"HardLimitAboveTheSystemsMost", {256, 2000000}, 1048576, 1048576},
                      TargetCase{"NeverLowered", {20000, kUnlimitedFiles}, 10240, 20000},
                      TargetCase{"UnlimitedSoftLimitStays", {kUnlimitedFiles, kUnlimitedFiles}, 10240,
                                 kUnlimitedFiles}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The process's own limit, lowered first and put back afterwards.
TEST(OpenFiles, RaisesTheSoftLimitOfThisProcessToTheHardLimit) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_NE(old.rlim_max, RLIM_INFINITY) << "the hard limit for open files is never unlimited here";
    rlimit low = old;
    // The soft limit drops to 256, or to the hard limit if that is smaller, so that the first call
    // has something to raise.
    low.rlim_cur = std::min<rlim_t>(old.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    auto raised = raise_open_file_limit();
    auto again = raise_open_file_limit();
    // The limit is read and restored before the assertions, because a failing ASSERT returns from
    // the test and would otherwise leave the lowered limit in force.
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(raised) << raised.error().full();
    EXPECT_EQ(raised->before.soft, low.rlim_cur);
    EXPECT_EQ(raised->before.hard, old.rlim_max);
    EXPECT_EQ(raised->after.soft, old.rlim_max);
    EXPECT_EQ(raised->after.hard, old.rlim_max);
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
    EXPECT_EQ(now.rlim_max, old.rlim_max) << "the hard limit stays";
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->after.soft, again->before.soft) << "nothing to raise a second time";
}

}  // namespace
}  // namespace quirn::platform
