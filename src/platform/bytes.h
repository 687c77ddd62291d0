// Little-endian integers at fixed offsets of raw records, and the few
// pieces of text every layer forms alike.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dorvex {

inline uint16_t load_u16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t load_u32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Eight bytes as one word, in one load: the decoder's and the checksum's
// inner loops read through it.
inline uint64_t load_u64le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_u16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_u32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The letters A to Z as a to z, every other byte as it is: the case
// folding of the targets' names, whatever the locale.
inline unsigned char fold_ascii_case(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Where a name's last part begins: after its last separator of either
// kind, "\\" or "/"; 0 where it has none. Most names have none, and the
// library's search tells so at once.
inline size_t last_part_start(const char* name) {
    const char* sep = std::strpbrk(name, "\\/");
    if (!sep) return 0;
    size_t end = 0;
    for (size_t i = static_cast<size_t>(sep - name); name[i]; ++i)
        if (name[i] == '\\' || name[i] == '/') end = i + 1;
    return end;
}

inline void store_u64le(uint8_t* p, uint64_t v) {
    store_u32le(p, static_cast<uint32_t>(v));
    store_u32le(p + 4, static_cast<uint32_t>(v >> 32));
}

// The last digits hexadecimal digits of v, most significant first, in small
// letters, as the system's own names hold them; yields the end.
inline char* put_hex(char* out, uint64_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out++ = "0123456789abcdef"[(v >> shift) & 0xF];
    return out;
}

// The value of a hexadecimal digit in small letters; 16 for any other
// character, capitals included, which no name of the system holds.
inline unsigned hex_digit_value(char c) {
    return c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10) : 16;
}

// One to sixteen hexadecimal digits in small letters as a number; false,
// *v untouched, for anything else.
inline bool parse_hex(std::string_view s, uint64_t* v) {
    if (s.empty() || s.size() > 16) return false;
    uint64_t x = 0;
    for (char c : s) {
        const unsigned d = hex_digit_value(c);
        if (d > 15) return false;
        x = x << 4 | d;
    }
    *v = x;
    return true;
}

}  // namespace dorvex
