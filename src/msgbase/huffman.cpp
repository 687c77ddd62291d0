#include "msgbase/huffman.h"

#include <bit>
#include <cstring>

#include "platform/bytes.h"
#include "msgbase/text.h"

namespace dorvex {

const int32_t char_weights[LEAF_COUNT] = {
    // 0x20-0x2F
    2688178, 22507, 10532, 10785, 1030, 1938, 1988, 18628, 39803, 46743, 48027, 9695, 89854, 156418,
    216849, 33096,
    // 0x30-0x3F
    77158, 69186, 90106, 36509, 29784, 31908, 19369, 16922, 19979, 30665, 66818, 6498, 2965, 17669,
    73798, 28337,
    // 0x40-0x4F
    311, 50889, 43547, 29496, 25005, 43291, 18512, 16180, 28333, 45128, 24129, 26630, 27169, 60235,
    30926, 49095,
    // 0x50-0x5F
    32264, 3198, 29501, 80544, 57730, 13651, 18069, 10699, 4898, 8495, 2736, 516, 1504, 493, 2477,
    14580,
    // 0x60-0x6F
    613, 841426, 45761, 65887, 126778, 720498, 50492, 75721, 186931, 844770, 103502, 322169, 422678,
    253604, 667615, 510966,
    // 0x70-0x7F (0x7F has weight 0 and so no code)
    141568, 2547, 275806, 552109, 728818, 332062, 138751, 36308, 12000, 140316, 4946, 634, 404, 277,
    2762, 0,
    // 0x80-0x8F
    13, 71, 138, 162, 268060, 16, 1179, 14, 28, 30, 24, 19, 53, 31, 4608, 1185,
    // 0x90-0x9F
    1413, 74, 21, 22, 23699, 28, 22, 29, 3, 1899, 29, 9, 22, 9, 18, 15,
    // 0xA0-0xAF
    45, 14, 40, 6, 7, 15, 10, 5, 69, 11, 4, 47, 11, 17, 35, 2391,
    // 0xB0-0xBF
    515, 1167, 650, 1227, 6, 12, 12, 9, 7, 19, 159, 19, 18, 5, 11, 15,
    // 0xC0-0xCF
    32, 85, 96, 24, 2504, 58, 6, 7, 29, 19, 3, 7, 14, 1571, 4, 3,
    // 0xD0-0xDF
    14, 9, 8, 4, 7, 12, 7, 5, 8, 14, 21, 1281, 385, 151, 178, 610,
    // 0xE0-0xEF
    34, 98, 8, 4, 118, 7, 17, 8, 268, 8, 6, 10, 5, 5, 9, 9,
    // 0xF0-0xFE
    68, 7, 20, 3, 12, 7, 24, 29, 564, 51, 153, 70, 5, 9, 2150,
};

DecodeNode decode_tree[DECODE_NODE_COUNT];
LookupEntry decode_lookup[1u << LOOKUP_BITS];
uint8_t decode_first_bits[1u << LOOKUP_BITS];

namespace {

// Walks the LOOKUP_BITS bits of v from the root, least significant first.
LookupEntry lookup_entry(unsigned v) {
    LookupEntry e{{0, 0, 0, 0}, 0, 0, ROOT_NODE};
    unsigned node = ROOT_NODE;
    for (int bit = 0; bit < LOOKUP_BITS && e.count < 4; ++bit) {
        node = ((v >> bit) & 1u) ? decode_tree[node].right : decode_tree[node].left;
        if (node < LEAF_COUNT) {
            if (e.count == 0) decode_first_bits[v] = static_cast<uint8_t>(bit + 1);
            e.chars[e.count++] = static_cast<uint8_t>(node + 0x20);
            e.bits = static_cast<uint8_t>(bit + 1);
            node = ROOT_NODE;
        }
    }
    if (e.count == 0) {
        decode_first_bits[v] = 0;
        e.bits = LOOKUP_BITS;
        e.node = static_cast<uint16_t>(node);
    }
    return e;
}

}  // namespace

void build_decode_tree() {
    for (int i = 0; i < LEAF_COUNT; ++i) decode_tree[i] = {NO_CHILD, NO_CHILD, char_weights[i]};
    decode_tree[SENTINEL_NODE] = {NO_CHILD, NO_CHILD, 0x7FFFFFFF};
    // Each new node joins the two smallest positive weights; strict
    // comparisons over an upward scan make the lower index win a tie.
    for (int j = LEAF_COUNT; j <= ROOT_NODE; ++j) {
        int first = SENTINEL_NODE, second = SENTINEL_NODE;
        for (int k = 0; k < j; ++k) {
            int32_t w = decode_tree[k].weight;
            if (w <= 0) continue;
            if (w < decode_tree[first].weight) {
                second = first;
                first = k;
            } else if (w < decode_tree[second].weight) {
                second = k;
            }
        }
        decode_tree[j] = {static_cast<uint16_t>(first), static_cast<uint16_t>(second),
                          decode_tree[first].weight + decode_tree[second].weight};
        decode_tree[first].weight = 0;
        decode_tree[second].weight = 0;
    }
    for (unsigned v = 0; v < (1u << LOOKUP_BITS); ++v) decode_lookup[v] = lookup_entry(v);
}

// The record's bits, least significant first, through a 64-bit window.
struct BitWindow {
    const uint8_t* next;  // the first byte not yet wholly in the window
    uint64_t window = 0;
    unsigned have = 0;    // bits of the window that were loaded
    unsigned left;        // bits of the record not yet taken

    // Tops the window up to 56 bits or more, without a branch.
    void refill() {
        window |= load_u64le(next) << have;
        next += (63 - have) >> 3;
        have |= 56;
    }
    void take(unsigned n) {
        window >>= n;
        have -= n;
        left -= n;
    }
    unsigned peek() const { return static_cast<unsigned>(window & ((1u << LOOKUP_BITS) - 1)); }
};

size_t decode_compressed_line_fast(LineBuffer* line) {
    uint8_t* rec = line->bytes;
    const unsigned n = rec[0] & 0x7Fu;
    // Records too long to be read in place, with the decoder's reach behind
    // them, are decoded from a copy with room behind it.
    uint8_t roomy[LINE_BUFFER_SIZE - 1 + DECODE_REACH];
    const uint8_t* data = rec + 1;
    if (1 + n + DECODE_REACH > LINE_BUFFER_SIZE) {
        std::memcpy(roomy, rec + 1, LINE_BUFFER_SIZE - 1);
        std::memset(roomy + LINE_BUFFER_SIZE - 1, 0, DECODE_REACH);
        data = roomy;
    }
    return decode_compressed_bits(data, n, rec);
}

size_t decode_compressed_bits(const uint8_t* data, unsigned n, uint8_t* line) {
    BitWindow in{data, 0, 0, 8 * n};
    // Room for a four-character store at position 127: once the line is
    // full, later stores land there and are dropped with the length held.
    uint8_t out[LINE_BUFFER_SIZE + 4];
    size_t len = 0;
    const size_t max_len = LINE_BUFFER_SIZE - 1;
    auto put = [&](const LookupEntry& e) {
        std::memcpy(out + len, e.chars, 4);
        len = len + e.count < max_len ? len + e.count : max_len;
        in.take(e.bits);
    };

    // One lookup step; a code longer than the lookup is finished on the tree,
    // and one whose bits run out is dropped.
    auto step = [&]() -> bool {
        const LookupEntry& e = decode_lookup[in.peek()];
        if (e.count != 0) {
            put(e);
            return true;
        }
        in.take(e.bits);
        unsigned node = e.node;
        while (node >= LEAF_COUNT && in.left > 0) {
            if (in.have == 0) in.refill();
            node = (in.window & 1u) ? decode_tree[node].right : decode_tree[node].left;
            in.take(1);
        }
        if (node < LEAF_COUNT && len < max_len) out[len++] = static_cast<uint8_t>(node + 0x20);
        return false;
    };

    // A full window holds four steps: refill once for each four.
    while (in.left >= 4 * static_cast<unsigned>(LOOKUP_BITS)) {
        in.refill();
        if (step() && step() && step()) step();
    }
    // Fewer than four steps' bits: one refill covers as many steps as fit.
    while (in.left >= static_cast<unsigned>(LOOKUP_BITS)) {
        in.refill();
        for (unsigned k = in.left / LOOKUP_BITS; k > 0 && step(); --k) {
        }
    }
    // The last bits, fewer than a lookup takes and all in the window after
    // one refill. A step whose codes all end within them is taken whole;
    // otherwise one code at a time while it ends within them. A code that
    // does not cannot end in them at all.
    in.refill();
    while (in.left > 0) {
        const unsigned v = in.peek();
        const LookupEntry& e = decode_lookup[v];
        if (e.count != 0 && e.bits <= in.left) {
            put(e);
            continue;
        }
        const unsigned bits = decode_first_bits[v];
        if (bits == 0 || bits > in.left) break;
        if (len < max_len) out[len++] = e.chars[0];
        in.take(bits);
    }
    out[len] = 0;
    std::memcpy(line, out, len + 1);
    return len;
}

}  // namespace dorvex
