/*
 * Computes 64-bit SipHash values of byte strings under a 128-bit key, in the 1-3 and 2-4 variants.
 * One template does the work for both: it seeds the state from the key, mixes in the message in
 * eight-byte blocks, and finishes with extra rounds before folding the four words into one.
 */
#include "tarnwick/base/siphash.hpp"

#include <bit>

namespace tarnwick {
namespace {

// Assembles the value byte by byte, so the result does not depend on the machine's byte order and
// `p` needs no alignment.
uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    explicit SipState(SipKey key)
        : v0(key.k0 ^ 0x736f6d6570736575ULL),
          v1(key.k1 ^ 0x646f72616e646f6dULL),
          v2(key.k0 ^ 0x6c7967656e657261ULL),
          v3(key.k1 ^ 0x7465646279746573ULL) {}

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    template <int C>
    void compress(uint64_t m) {
        // The block enters v3 before the rounds and v0 after them; both halves are needed to match
        // the SipHash definition.
        v3 ^= m;
        for (int i = 0; i < C; ++i) round();
        v0 ^= m;
    }
};

template <int C, int D>
uint64_t siphash(std::span<const uint8_t> bytes, SipKey key) {
    SipState s(key);
    const size_t n = bytes.size();
    const size_t whole = n - n % 8;
    const uint8_t* p = bytes.data();
    for (size_t at = 0; at < whole; at += 8) s.compress<C>(load_le64(p + at));
    // The last block: the remaining bytes, and the message length (mod 256) in the top byte.
    uint64_t last = uint64_t(n & 0xff) << 56;
    // Eleven bytes give one whole block, then three bytes in bits 0 to 23 below the length 11.
    // When the size is a multiple of eight, empty input included, this block holds the length
    // alone.
    for (size_t i = 0; i < n % 8; ++i) last |= uint64_t(p[whole + i]) << (8 * i);
    s.compress<C>(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash_1_3(std::span<const uint8_t> bytes, SipKey key) { return siphash<1, 3>(bytes, key); }

uint64_t siphash_1_3(std::string_view bytes, SipKey key) {
    return siphash<1, 3>({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, key);
}

uint64_t siphash_2_4(std::span<const uint8_t> bytes, SipKey key) { return siphash<2, 4>(bytes, key); }

SipKey sip_key_from_bytes(std::span<const uint8_t, 16> bytes) {
    return {load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

}  // namespace tarnwick
