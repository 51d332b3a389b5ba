#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tarnwick/base/siphash.hpp"

using namespace tarnwick;

namespace {

// The reference test messages: 0x00, 0x01, ... of the given length.
std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

}  // namespace

// Published vectors of the reference implementation, key 00 01 ... 0f. Lengths around the
// 8-byte block boundary exercise the tail and length byte of the last block.
TEST(SipHash, TwoFourMatchesReferenceVectors) {
    std::array<uint8_t, 16> key_bytes{};
    for (size_t i = 0; i < 16; ++i) key_bytes[i] = static_cast<uint8_t>(i);
    const SipKey key = sip_key_from_bytes(key_bytes);
    const struct {
        size_t length;
        uint64_t expected;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL},
        {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(siphash_2_4(counting_bytes(c.length), key), c.expected) << c.length;
}

// SipHash-1-3 of the reference implementation with an all-zero key.
TEST(SipHash, OneThreeMatchesReferenceVectorsWithZeroKey) {
    const struct {
        size_t length;
        uint64_t expected;
    } cases[] = {
        {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},
        {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL},
        {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(siphash_1_3(counting_bytes(c.length)), c.expected) << c.length;
}

TEST(SipHash, TextAndByteFormsAgreeAndKeyMatters) {
    const std::string text = "tarnwick";
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(siphash_1_3(text), siphash_1_3(bytes));
    EXPECT_NE(siphash_1_3(text), siphash_1_3(text, SipKey{1, 0}));
}
