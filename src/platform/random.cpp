// One generator per thread (xoshiro256**), so draws take no lock. Every generator is seeded from
// the one seed, mixed with the generator's serial number, so no two threads share a sequence.
#include "platform/random.hpp"

#include <atomic>

namespace {

std::atomic<uint64_t> randomSeed{0};
std::atomic<uint64_t> generatorSerial{0};

uint64_t splitMix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t rotateLeft(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct Generator {
    uint64_t s[4];

    Generator() {
        uint64_t serial = generatorSerial.fetch_add(1, std::memory_order_relaxed);
        uint64_t mix = randomSeed.load(std::memory_order_relaxed) ^ splitMix64(serial);
        for (auto& word : s) word = splitMix64(mix);
    }

    uint64_t next() {
        const uint64_t result = rotateLeft(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotateLeft(s[3], 45);
        return result;
    }
};

}  // namespace

void seedRandom(int64_t seed) { randomSeed.store(static_cast<uint64_t>(seed), std::memory_order_relaxed); }

// Without bias, and without a division on all but a few draws: the number is the high word of
// the 128-bit product of a draw and `upper`. Products whose low word falls below 2^64 mod upper
// would make some numbers more likely and are drawn again; that bound costs the one division and
// is only needed where the low word is below `upper`.
int64_t drawUniform(int64_t upper) {
    thread_local Generator generator;
    const uint64_t range = static_cast<uint64_t>(upper);
    unsigned __int128 product = static_cast<unsigned __int128>(generator.next()) * range;
    if (static_cast<uint64_t>(product) < range) {
        const uint64_t threshold = (0 - range) % range;
        while (static_cast<uint64_t>(product) < threshold)
            product = static_cast<unsigned __int128>(generator.next()) * range;
    }
    return static_cast<int64_t>(product >> 64) + 1;
}
