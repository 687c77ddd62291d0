// A 64-bit checksum of a run of bytes, taken in pieces: the same bytes give
// the same sum however they are cut. It tells whether two files or two
// messages hold the same bytes; it is no defence against a forger.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msgbase/bytes.h"

namespace dorvex {

struct Checksum {
    uint64_t h = 0x243F6A8885A308D3u;  // a start of no meaning but its bits
    uint64_t pending = 0;              // bytes not yet mixed in, the first lowest
    unsigned have = 0;                 // how many of them (below 8)
    uint64_t length = 0;

    void add(const void* data, size_t n);
    // The bytes as a text stream writes them: every "\n" as CR LF.
    void add_as_crlf(const void* data, size_t n);
    void add_byte(uint8_t b) { add(&b, 1); }
    uint64_t value() const;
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

}  // namespace checksum_detail

inline void Checksum::add(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    length += n;
    // Fill the pending word first, so that words always start where the
    // whole run of bytes would put them.
    while (have != 0 && n != 0) {
        pending |= uint64_t{*p++} << (8 * have);
        --n;
        if (++have == 8) {
            h = checksum_detail::mix(h, pending);
            pending = 0;
            have = 0;
        }
    }
    for (; n >= 8; p += 8, n -= 8) h = checksum_detail::mix(h, load_u64le(p));
    for (; n != 0; --n) pending |= uint64_t{*p++} << (8 * have++);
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
    // The length goes in last, so that trailing zero bytes count.
    uint64_t v = checksum_detail::mix(h, pending ^ (uint64_t{have} << 59));
    v ^= length;
    // A final avalanche: every input bit reaches every output bit.
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDu;
    v ^= v >> 33;
    v *= 0xC4CEB9FE1A85EC53u;
    v ^= v >> 33;
    return v;
}

}  // namespace dorvex
