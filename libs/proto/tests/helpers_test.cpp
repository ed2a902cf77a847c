/*
 * Checks random_hex for length, alphabet and uniqueness across threads, and checks that hop-by-hop
 * header names are classified case-insensitively and by exact match.
 */
#include "quirn/proto/helpers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quirn::proto {
namespace {

TEST(RandomHex, LengthAndAlphabet) {
    // random_hex(n) gives 2n lowercase hex characters, two per byte; zero gives an empty string.
    EXPECT_EQ(random_hex(0), "");
    for (std::size_t n : {1u, 8u, 16u, 32u}) {
        const std::string s = random_hex(n);
        ASSERT_EQ(s.size(), 2 * n);
        for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
    }
}

TEST(RandomHex, DistinctAcrossThreads) {
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = random_hex(16); });
    for (auto& t : threads) t.join();
    std::set<std::string> unique(results.begin(), results.end());
    unique.insert(random_hex(16));
    // Eight thread values plus one from the main thread must give nine distinct strings.
    EXPECT_EQ(unique.size(), results.size() + 1);
}

struct HopCase {
    const char* name;
    friend void PrintTo(const HopCase& c, std::ostream* os) { *os << c.name; }
    bool hop;
};

class HopByHop : public ::testing::TestWithParam<HopCase> {};

TEST_P(HopByHop, Classifies) { EXPECT_EQ(is_hop_by_hop_header(GetParam().name), GetParam().hop) << GetParam().name; }

// Matching ignores ASCII case but not surrounding spaces, proxy-connection is not in the set, and
// names with non-ASCII bytes do not match; the names are indexed because several cases hold
// characters gtest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(
    Names, HopByHop,
    ::testing::Values(HopCase{"Connection", true}, HopCase{"KEEP-ALIVE", true}, HopCase{"Transfer-Encoding", true},
                      HopCase{"TE", true}, HopCase{"Trailers", true}, HopCase{"trailer", true},
                      HopCase{"Proxy-Authenticate", true}, HopCase{"proxy-authorization", true},
                      HopCase{"Upgrade", true}, HopCase{"proxy-connection", false}, HopCase{"host", false},
                      HopCase{"content-length", false}, HopCase{"upgrade-insecure-requests", false},
                      HopCase{" connection", false}, HopCase{"connection ", false}, HopCase{"", false},
                      HopCase{"t\xC3\x89", false}, HopCase{"\xC3\x9Cpgrade", false}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

}  // namespace
}  // namespace quirn::proto
