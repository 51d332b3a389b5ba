#pragma once
// SipHash, the keyed 64-bit hash (Aumasson and Bernstein), in its SipHash-1-3 form (one
// compression round per 8-byte block, three finalisation rounds) for names that must stay
// the same across runs and builds, such as cache file names; and SipHash-2-4, the reference
// form, whose published vectors check the shared rounds.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick {

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

uint64_t siphash_1_3(std::span<const uint8_t> bytes, SipKey key = {});
uint64_t siphash_1_3(std::string_view bytes, SipKey key = {});
uint64_t siphash_2_4(std::span<const uint8_t> bytes, SipKey key = {});

// The 128-bit key as the reference code reads it: 16 bytes, two little-endian words.
SipKey sip_key_from_bytes(std::span<const uint8_t, 16> bytes);

}  // namespace tarnwick
