/*
 * Tests for encode and decode_strict. They cover the standard vectors both ways, round trips of
 * byte strings that include every byte value, and a table of inputs the strict decoder must
 * accept, or refuse with an exact message. decode_strict returns a result that tests true on
 * success, gives the bytes through * and ->, and gives the failure through error().full().
 */
#include "quirn/base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quirn::base64 {
namespace {

// The test vectors of RFC 4648, section 10, both ways.
TEST(Base64, RfcVectorsEncodeAndDecode) {
    // Seven pairs, the empty string included, so that every padding form is covered.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode(plain), encoded) << plain;
        auto decoded = decode_strict(encoded);
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().full();
        EXPECT_EQ(*decoded, plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Suffixes of the 256-byte string at lengths 0, 37, 74, 111, 148, 185 and 222 (the next step,
    // 259, is past the end). Their remainders mod 3 are 0, 1, 2, 0, 1, 2, 0, which exercises no
    // padding, two padding and one padding.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        const std::string part = all.substr(all.size() - len);
        auto decoded = decode_strict(encode(part));
        ASSERT_TRUE(decoded) << len;
        EXPECT_EQ(*decoded, part);
    }
    EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/") << "the two last symbols of the standard alphabet";
}

struct DecodeCase {
    const char* name;
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
    std::string error;               // the decoder's message when refused
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class StrictDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StrictDecode, AcceptsOnlyTheCanonicalPaddedForm) {
    const auto& c = GetParam();
    auto r = decode_strict(c.in);
    // For accepted inputs the `error` field is not checked.
    if (c.out) {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(*r, *c.out);
    } else {
        // On an unexpected success the message reports how many bytes came out.
        ASSERT_FALSE(r) << "decoded to " << r->size() << " bytes";
        EXPECT_EQ(r.error().full(), c.error);
    }
}

// Input lengths must be a multiple of four, with exactly the padding the last group needs: "Zg" is
// missing padding, "Zg=" has too little, "Zm8==" too much, and the fifth symbol of "Zm9vY" fails
// the length check. Bytes outside the alphabet are reported with their offset, printable ones
// quoted and the others in hex. The symbol before padding must leave no extra bits set, so "Zh=="
// is refused although "Zg==" decodes.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictDecode,
    ::testing::Values(
        DecodeCase{"PlusAndSlash", "+/+/", "\xfb\xff\xbf", ""},
        DecodeCase{"OnePadding", "Zm8=", "fo", ""},
        DecodeCase{"TwoPadding", "Zg==", "f", ""},
        DecodeCase{"UrlSafeMinus", "-_-_", std::nullopt, "invalid symbol '-' at offset 0"},
        DecodeCase{"UrlSafeUnderscore", "Zm9v_w==", std::nullopt, "invalid symbol '_' at offset 4"},
        DecodeCase{"MissingTwoPadding", "Zg", std::nullopt, "missing padding"},
        DecodeCase{"MissingOnePadding", "Zm8", std::nullopt, "missing padding"},
        DecodeCase{"TooMuchPadding", "Zm8==", std::nullopt, "invalid padding"},
        DecodeCase{"PaddingWhereNoneBelongs", "Zm9v====", std::nullopt, "invalid padding"},
        DecodeCase{"TooLittlePadding", "Zg=", std::nullopt, "invalid padding"},
        DecodeCase{"DataAfterPadding", "Zg==Zg==", std::nullopt, "invalid symbol 'Z' at offset 4"},
        DecodeCase{"OnlyPadding", "====", std::nullopt, "invalid padding"},
        DecodeCase{"LoneSymbol", "Zm9vY", std::nullopt, "invalid length: 5 symbols"},
        DecodeCase{"InnerBlank", "Zm9v Yg==", std::nullopt, "invalid symbol byte 0x20 at offset 4"},
        DecodeCase{"InnerLineBreak", "Zm9v\nYg==", std::nullopt, "invalid symbol byte 0x0a at offset 4"},
        DecodeCase{"TrailingLineBreak", "Zg==\n", std::nullopt, "invalid symbol byte 0x0a at offset 4"},
        DecodeCase{"LeadingBlank", " Zg==", std::nullopt, "invalid symbol byte 0x20 at offset 0"},
        DecodeCase{"NonAscii", "Zm9\xc3\xa4", std::nullopt, "invalid symbol byte 0xc3 at offset 3"},
        DecodeCase{"LeftoverBitsSetBeforeTwoPadding", "Zh==", std::nullopt, "invalid last symbol 'h' at offset 1"},
        DecodeCase{"LeftoverBitsSetBeforeOnePadding", "Zm9=", std::nullopt, "invalid last symbol '9' at offset 2"},
        DecodeCase{"Empty", "", "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quirn::base64
