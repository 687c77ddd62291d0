// 64-bit checksums: of a run of bytes taken in pieces (Checksum: the same
// bytes give the same sum however they are cut), and of one short piece in
// one go (checksum_of). They tell whether two files or two messages hold
// the same bytes; they are no defence against a forger.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

namespace dorvex {

struct Checksum {
    // Two lanes take the words of each 16-byte block in turn, so that their
    // multiplies overlap.
    uint64_t h[2] = {0x243F6A8885A308D3u, 0x13198A2E03707344u};  // starts of no meaning but their bits
    uint8_t pending[16] = {};  // the bytes of a block not yet whole
    unsigned have = 0;         // how many (below 16)
    uint64_t length = 0;

    void add(const void* data, size_t n);
    // The bytes as a text stream writes them: every "\n" as CR LF.
    void add_as_crlf(const void* data, size_t n);
    uint64_t value() const;

  private:
    // One 16-byte block into the two lanes.
    static void block(uint64_t& a, uint64_t& b, const uint8_t* p);
};

namespace checksum_detail {

// One 8-byte word into the state: each multiply spreads every input bit
// over the upper half, each rotation brings it back down.
inline uint64_t mix(uint64_t h, uint64_t w) {
    w *= 0x87C37B91114253D5u;
    w = std::rotl(w, 31);
    w *= 0x4CF5AD432745937Fu;
    h ^= w;
    return std::rotl(h, 27) * 5 + 0x52DCE729u;
}

// A final avalanche: every input bit reaches every output bit.
inline uint64_t finish(uint64_t v) {
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDu;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53u;
    v ^= v >> 33;
    return v;
}

}  // namespace checksum_detail

// The sum of n bytes in one go, with seed told apart: the words, then the
// last few bytes as one more word, then the length.
inline uint64_t checksum_of(const void* data, size_t n, uint64_t seed = 0) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint64_t length = n;
    uint64_t h = 0x243F6A8885A308D3u ^ seed;
    for (; n >= 8; p += 8, n -= 8) h = checksum_detail::mix(h, load_u64le(p));
    uint64_t last = 0;
    if (n) std::memcpy(&last, p, n);
    if constexpr (std::endian::native == std::endian::big) last = __builtin_bswap64(last);
    return checksum_detail::finish(checksum_detail::mix(h, last) ^ length);
}

// Folds a piece's sum into a sum of pieces, their order counting.
inline uint64_t checksum_fold(uint64_t sum, uint64_t piece) { return checksum_detail::mix(sum, piece); }

inline void Checksum::block(uint64_t& a, uint64_t& b, const uint8_t* p) {
    a = checksum_detail::mix(a, load_u64le(p));
    b = checksum_detail::mix(b, load_u64le(p + 8));
}

inline void Checksum::add(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    length += n;
    // The pending block first, so that blocks always start where the whole
    // run of bytes would put them.
    if (have != 0) {
        const size_t take = n < 16 - have ? n : 16 - have;
        std::memcpy(pending + have, p, take);
        have += static_cast<unsigned>(take);
        p += take;
        n -= take;
        if (have < 16) return;
        block(h[0], h[1], pending);
        have = 0;
    }
    // The lanes in locals while the blocks go in: stores through this would
    // have to be made for every block, as the bytes may lie anywhere.
    uint64_t a = h[0], b = h[1];
    for (; n >= 16; p += 16, n -= 16) block(a, b, p);
    h[0] = a;
    h[1] = b;
    if (n) std::memcpy(pending, p, n);
    have = static_cast<unsigned>(n);
}

inline void Checksum::add_as_crlf(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    const char* end = p + n;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = nl ? static_cast<const char*>(nl) : end;
        add(p, static_cast<size_t>(stop - p));
        if (!nl) break;
        add("\r\n", 2);
        p = stop + 1;
    }
}

inline uint64_t Checksum::value() const {
    // The last bytes as one more block, zeros after them; the length goes
    // in last, so that trailing zero bytes count.
    uint8_t last[16] = {};
    std::memcpy(last, pending, have);
    uint64_t a = h[0], b = h[1];
    block(a, b, last);
    return checksum_detail::finish(checksum_detail::mix(a, b) ^ length);
}

}  // namespace dorvex
