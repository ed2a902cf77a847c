/*
 * Checks how `round_size` and `round_coordinate` turn floating-point bounds into integers, and how
 * `enumerate_displays` builds the display list. Enumeration reads its input from a JSON state file
 * that `StandinStateFile` writes for the duration of a test. The primary display is moved to the
 * front, and every entry gets an index and a "Monitor N" name. The list is capped at 16 entries,
 * and failures fall back to a single placeholder entry.
 */
#include "quirn/host/displays.hpp"

#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quirn::displays {
namespace {

using proto::DisplayInfo;
using test::StandinStateFile;

// Suffix appended only to the primary display's name.
const std::string kMain = " \xC2\xB7 Hauptbildschirm";

// Arguments follow the field order of `DisplayInfo`: id, index, name, width, height, x, y,
// primary.
DisplayInfo display(std::uint32_t id, std::uint64_t index, std::string name, std::uint32_t w, std::uint32_t h,
                 std::int32_t x, std::int32_t y, bool primary) {
    return DisplayInfo{id, index, std::move(name), w, h, x, y, primary};
}

// ---------------------------------------------------------------------------------------------
// Rounding

struct SizeCase {
    std::string name;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
    double value;
    std::uint32_t expected;
};

class RoundSize : public ::testing::TestWithParam<SizeCase> {};

// Halves round away from zero, so 2.5 gives 3. Negative values, including -0.5, and NaN clamp to
// 0, and anything beyond the `uint32` range clamps to its maximum.
TEST_P(RoundSize, RoundsHalvesAwayFromZeroAndClamps) { EXPECT_EQ(round_size(GetParam().value), GetParam().expected); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

INSTANTIATE_TEST_SUITE_P(Displays, RoundSize,
                         ::testing::Values(SizeCase{"Whole", 1920, 1920}, SizeCase{"HalfUp", 1512.5, 1513},
                                           SizeCase{"JustBelowHalf", 982.49, 982}, SizeCase{"TwoAndHalf", 2.5, 3},
                                           SizeCase{"Zero", 0, 0}, SizeCase{"NegativeHalf", -0.5, 0},
                                           SizeCase{"Negative", -1024, 0}, SizeCase{"NaN", std::nan(""), 0},
                                           SizeCase{"TooLarge", 1e12, kU32Max}, SizeCase{"Infinite", kInf, kU32Max},
                                           SizeCase{"MinusInfinite", -kInf, 0},
                                           SizeCase{"LargestExact", 4294967295.0, kU32Max}),
                         [](const auto& p) { return p.param.name; });

struct CoordCase {
    std::string name;
    friend void PrintTo(const CoordCase& c, std::ostream* os) { *os << c.name; }
    double value;
    std::int32_t expected;
};

class RoundCoordinate : public ::testing::TestWithParam<CoordCase> {};

// Like sizes, but signed: -0.5 gives -1. Values outside the `int32` range, and those that round
// past it such as 2147483647.6, clamp to its limits, while NaN gives 0.
TEST_P(RoundCoordinate, RoundsHalvesAwayFromZeroAndClamps) {
    EXPECT_EQ(round_coordinate(GetParam().value), GetParam().expected);
}

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Displays, RoundCoordinate,
    ::testing::Values(CoordCase{"MinusHalf", -0.5, -1}, CoordCase{"PlusHalf", 0.5, 1},
                      CoordCase{"MinusTwoAndHalf", -2.5, -3}, CoordCase{"Left", -1512, -1512},
                      CoordCase{"NearZero", -0.49, 0}, CoordCase{"NaN", std::nan(""), 0},
                      CoordCase{"TooLarge", 3e9, kI32Max}, CoordCase{"TooSmall", -3e9, kI32Min},
                      CoordCase{"Infinite", kInf, kI32Max}, CoordCase{"MinusInfinite", -kInf, kI32Min},
                      CoordCase{"JustAboveMax", 2147483647.6, kI32Max}, CoordCase{"JustBelowMin", -2147483648.6, kI32Min}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Enumeration

struct ListCase {
    std::string name;
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
    // nullopt means no state file is written, so the default display applies.
    std::optional<std::string> state;  // nullopt: no state file, the stand-in's defaults
    std::vector<DisplayInfo> expected;
};

class Enumerate : public ::testing::TestWithParam<ListCase> {};

TEST_P(Enumerate, BuildsTheList) {
    const StandinStateFile state(GetParam().state);
    // Comparing the JSON forms covers every field and shows both lists in full when they differ.
    EXPECT_EQ(json::write(enumerate_displays()), json::write(GetParam().expected));
}

// Seventeen displays with ids 101 to 117, each 1000 wide and placed at x = (i - 1) * 1000; display
// 105 is marked main.
std::string seventeen_displays() {
    std::string list;
    for (int i = 1; i <= 17; ++i) {
        if (i > 1) list += ',';
        list += R"({"id":)" + std::to_string(100 + i) + R"(,"x":)" + std::to_string((i - 1) * 1000) +
                R"(,"width":1000,"height":800})";
    }
    return R"({"main_display":105,"displays":[)" + list + "]}";
}

// Expected result for `seventeen_displays`: 105 comes first with x = 4000, followed by 101 to 116
// in order minus 105. That is 16 entries, so 117 is dropped. For i = 6 the list already holds five
// entries, giving index 5 and the name "Monitor 6".
std::vector<DisplayInfo> sixteen_of_seventeen() {
    std::vector<DisplayInfo> out{display(105, 0, "Monitor 1" + kMain, 1000, 800, 4000, 0, true)};
    for (int i = 1; i <= 16; ++i) {
        if (i == 5) continue;
        const auto index = out.size();
        out.push_back(display(static_cast<std::uint32_t>(100 + i), index, "Monitor " + std::to_string(index + 1), 1000,
                           800, (i - 1) * 1000, 0, false));
    }
    return out;
}

// What every failure case yields: one primary entry with id 0 and zero size and position.
const std::vector<DisplayInfo> kFallback{display(0, 0, "Monitor 1" + kMain, 0, 0, 0, 0, true)};

// Missing x and y default to 0, and a lone display is primary even without `main_display`. A main
// id that is not listed leaves every entry non-primary and without the suffix, in their given
// order.
INSTANTIATE_TEST_SUITE_P(
    Displays, Enumerate,
    ::testing::Values(
        ListCase{"StandInDefault", std::nullopt, {display(1, 0, "Monitor 1" + kMain, 1920, 1080, 0, 0, true)}},
        ListCase{"OneDisplay",
                 R"({"displays":[{"id":7,"width":2560,"height":1440}]})",
                 {display(7, 0, "Monitor 1" + kMain, 2560, 1440, 0, 0, true)}},
        ListCase{"MainMovesFirstOthersKeepOrder",
                 R"({"main_display":1,"displays":[
                       {"id":2,"x":-1920,"y":-200,"width":1920,"height":1200},
                       {"id":1,"width":1512,"height":982},
                       {"id":3,"x":1512,"y":0,"width":1280,"height":1024}]})",
                 {display(1, 0, "Monitor 1" + kMain, 1512, 982, 0, 0, true),
                  display(2, 1, "Monitor 2", 1920, 1200, -1920, -200, false),
                  display(3, 2, "Monitor 3", 1280, 1024, 1512, 0, false)}},
        ListCase{"FractionalBounds",
                 R"({"displays":[{"id":4,"x":-0.5,"y":0.5,"width":1512.5,"height":982.5}]})",
                 {display(4, 0, "Monitor 1" + kMain, 1513, 983, -1, 1, true)}},
        ListCase{"MainNotListed",
                 R"({"main_display":9,"displays":[{"id":3,"width":10,"height":10},{"id":2,"width":20,"height":20}]})",
                 {display(3, 0, "Monitor 1", 10, 10, 0, 0, false), display(2, 1, "Monitor 2", 20, 20, 0, 0, false)}},
        ListCase{"SeventeenDisplays", seventeen_displays(), sixteen_of_seventeen()},
        ListCase{"NoDisplays", R"({"displays":[]})", kFallback},
        ListCase{"QueryFails", R"({"display_query_fails":true})", kFallback},
        ListCase{"UnreadableState", "{not json", kFallback}),
    [](const auto& p) { return p.param.name; });

// The state file is rewritten between calls and each call sees the new count, so the display list
// is not cached.
TEST(EnumerateFromSystem, FollowsChangesWhileRunning) {
    const StandinStateFile state;
    state.write(R"({"displays":[{"id":1,"width":800,"height":600}]})");
    EXPECT_EQ(enumerate_displays().size(), 1u);
    state.write(R"({"displays":[{"id":1,"width":800,"height":600},{"id":2,"width":800,"height":600}]})");
    EXPECT_EQ(enumerate_displays().size(), 2u);
}

}  // namespace
}  // namespace quirn::displays
