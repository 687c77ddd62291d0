#include "msgbase/huffman.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/bytes.h"
#include "msgbase/text.h"

namespace dorvex {

constexpr int32_t char_weights[LEAF_COUNT] = {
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

namespace {

using Tree = std::array<DecodeNode, DECODE_NODE_COUNT>;

// The tree that char_weights make, evaluated when the program is built.
constexpr Tree tree_of_weights() {
    Tree t{};
    for (int i = 0; i < LEAF_COUNT; ++i) t[i] = {NO_CHILD, NO_CHILD, char_weights[i]};
    t[SENTINEL_NODE] = {NO_CHILD, NO_CHILD, 0x7FFFFFFF};
    // Each new node joins the two smallest positive weights; strict
    // comparisons over an upward scan make the lower index win a tie.
    for (int j = LEAF_COUNT; j <= ROOT_NODE; ++j) {
        int first = SENTINEL_NODE, second = SENTINEL_NODE;
        for (int k = 0; k < j; ++k) {
            const int32_t w = t[k].weight;
            if (w <= 0) continue;
            if (w < t[first].weight) {
                second = first;
                first = k;
            } else if (w < t[second].weight) {
                second = k;
            }
        }
        t[j] = {static_cast<uint16_t>(first), static_cast<uint16_t>(second), t[first].weight + t[second].weight};
        t[first].weight = 0;
        t[second].weight = 0;
    }
    return t;
}

constexpr Tree weights_tree = tree_of_weights();

struct LookupTables {
    std::array<LookupEntry, 1u << LOOKUP_BITS> entries;
    std::array<uint16_t, 1u << LOOKUP_BITS> code_ends;
};

// Walks the LOOKUP_BITS bits of every value from the root of the tree,
// least significant first, for the entries of decode_lookup and
// decode_code_ends.
constexpr LookupTables lookup_of(const Tree& tree) {
    LookupTables tables{};
    for (unsigned v = 0; v < (1u << LOOKUP_BITS); ++v) {
        LookupEntry& e = tables.entries[v];
        uint16_t& ends = tables.code_ends[v];
        unsigned node = ROOT_NODE, count = 0, bits = 0;
        for (unsigned bit = 0; bit < LOOKUP_BITS && count < LOOKUP_CHARS; ++bit) {
            node = ((v >> bit) & 1u) ? tree[node].right : tree[node].left;
            if (node < LEAF_COUNT) {
                ends = static_cast<uint16_t>(ends | 1u << bit);
                e.chars[count++] = static_cast<uint8_t>(node + 0x20);
                bits = bit + 1;
                node = ROOT_NODE;
            }
        }
        if (count == 0) {
            e.chars[0] = static_cast<uint8_t>(node);
            e.chars[1] = static_cast<uint8_t>(node >> 8);
            bits = LONG_CODE_BITS;
        }
        e.bits = static_cast<uint8_t>(bits);
        e.count = static_cast<uint8_t>(count);
    }
    return tables;
}

constexpr LookupTables lookup_tables = lookup_of(weights_tree);

}  // namespace

constexpr std::array<LookupEntry, 1u << LOOKUP_BITS> decode_lookup = lookup_tables.entries;
constexpr std::array<uint16_t, 1u << LOOKUP_BITS> decode_code_ends = lookup_tables.code_ends;

void build_decode_tree() { std::copy(weights_tree.begin(), weights_tree.end(), decode_tree); }

namespace {

// The record's bits, least significant first, through a 64-bit window
// loaded from where the taken bits end.
struct BitWindow {
    const uint8_t* data;  // the record's first data byte
    unsigned pos = 0;     // bits taken
    uint64_t window = 0;  // the bits from pos on; 57 or more after a load

    // The byte that holds bit pos, and the seven after it, moved down by
    // the bits of it already taken.
    void load() { window = load_u64le(data + (pos >> 3)) >> (pos & 7); }
    void take(unsigned n) {
        window >>= n;
        pos += n;
    }
    unsigned peek() const { return static_cast<unsigned>(window & ((1u << LOOKUP_BITS) - 1)); }

    // For a group of steps that do not count what they take: a load with a
    // 1 put in its top bit, whose place tells afterwards how far the steps
    // have moved the window (by its leading zeros). The steps read and take
    // at most the FEWEST bits a load holds, all of them the record's, so
    // they never read the mark and never shift it out.
    static constexpr unsigned FEWEST = 57;
    void load_marked() { window = load_u64le(data + (pos >> 3)) >> (pos & 7) | uint64_t{1} << 63; }
    void count_taken() { pos += static_cast<unsigned>(__builtin_clzll(window)); }
};

}  // namespace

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
    // The line is longer than its bits: it is made apart and copied over
    // the record, which is read to its end.
    uint8_t out[DECODE_ROOM];
    const size_t len = decode_compressed_bits(data, n, out);
    std::memcpy(rec, out, len + 1);
    return len;
}

namespace {

// The number of bits set in each value of fewer bits than a lookup takes.
constexpr auto bit_count = [] {
    std::array<uint8_t, 1u << (LOOKUP_BITS - 1)> n{};
    for (unsigned v = 0; v < n.size(); ++v) n[v] = static_cast<uint8_t>(std::popcount(v));
    return n;
}();

// Small and on the decoder's every path: inlined, so that a record's
// state stays in registers.
#define DECODER_STEP inline __attribute__((always_inline))

// One record's decoding under way: its bits, and the line made so far.
struct Decoding {
    BitWindow in;
    unsigned total;  // the record's bits
    uint8_t* out;
    uint8_t* o;      // where the next character goes

    // The steps of a group after one load.
    static constexpr unsigned STEPS = BitWindow::FEWEST / LOOKUP_BITS;
    static constexpr const LookupEntry* table = decode_lookup.data();

    // A line keeps its first 127 characters, but the record is decoded to
    // its end and the line cut there afterwards, so that no step tests
    // where it writes: every code takes 2 bits or more, so the characters
    // are at most 4n (508), and a step stores its whole entry (8 bytes)
    // where they go: out has room for both.
    static_assert(DECODE_ROOM >= 4 * 127 + sizeof(LookupEntry));
    Decoding(const uint8_t* data, unsigned n, uint8_t* line) : in{data}, total(8 * n), out(line), o(line) {}

    // Whether the record has the bits of STEPS more steps.
    DECODER_STEP bool group_fits() const { return in.pos + STEPS * LOOKUP_BITS <= total; }

    // After a step whose first code is longer than the lookup: finishes it
    // on the tree from where the step left it, a bit at a time while the
    // record has bits, and stores its character if it ended.
    void finish_long_code(const LookupEntry& e) {
        auto node = static_cast<unsigned>(e.chars[0] | e.chars[1] << 8);
        in.pos += LOOKUP_BITS;
        // A code has 22 bits at most, so 10 more than the lookup's: one load
        // holds them.
        in.load();
        while (node >= LEAF_COUNT && in.pos < total) {
            node = (in.window & 1u) ? decode_tree[node].right : decode_tree[node].left;
            in.take(1);
        }
        if (node < LEAF_COUNT) *o++ = static_cast<uint8_t>(node + 0x20);
    }

    // A step: its characters, and its bits out of the window, nothing
    // tested. At a code longer than the lookup it takes neither bits nor
    // characters (64 bits shift as none), so that the steps after it stand
    // still there.
    DECODER_STEP const LookupEntry& quick_step() {
        const LookupEntry& e = table[in.peek()];
        std::memcpy(o, &e, sizeof e);
        o += e.count;
        in.window >>= (e.bits & 63);
        return e;
    }

    // The steps of a group after a marked load, and then the long code
    // where they stopped, if they did.
    DECODER_STEP void end_group(const LookupEntry& last) {
        in.count_taken();
        if (last.count == 0) finish_long_code(last);
    }

    // Steps in groups of STEPS while they fit.
    DECODER_STEP void groups() {
        while (group_fits()) {
            in.load_marked();
            const LookupEntry* e = nullptr;
#pragma GCC unroll 8
            for (unsigned k = 0; k < STEPS; ++k) e = &quick_step();
            end_group(*e);
        }
    }

    // The rest of the record, and the NUL; yields the line's length.
    DECODER_STEP size_t finish() {
        groups();
        // Fewer than STEPS steps' bits are left: one load holds them all
        // (the bits a step reads past them are not the record's, and count
        // for nothing). The steps track only the bits left, not pos. A step
        // whose codes all end within them is taken whole; a long code is
        // finished on the tree where a lookup's bits are left (it may end
        // in them); of the first other step that does not fit, the codes
        // that end within them.
        in.load();
        for (unsigned left = total - in.pos;;) {
            const unsigned v = in.peek();
            const LookupEntry& e = table[v];
            std::memcpy(o, &e, sizeof e);
            if (e.bits > left) {
                if (e.count == 0 && left >= LOOKUP_BITS) {
                    in.pos = total - left;
                    finish_long_code(e);
                    left = total - in.pos;
                    continue;
                }
                o += bit_count[decode_code_ends[v] & ((1u << left) - 1)];
                break;
            }
            o += e.count;
            in.window >>= e.bits;
            left -= e.bits;
        }
        const size_t len = std::min(static_cast<size_t>(o - out), LINE_BUFFER_SIZE - 1);
        out[len] = 0;
        return len;
    }
};

#undef DECODER_STEP

}  // namespace

size_t decode_compressed_bits(const uint8_t* data, unsigned n, uint8_t* out) {
    Decoding d(data, n, out);
    return d.finish();
}

void decode_compressed_pair(const uint8_t* data1, unsigned n1, uint8_t* out1, size_t* length1, const uint8_t* data2,
                            unsigned n2, uint8_t* out2, size_t* length2) {
    Decoding a(data1, n1, out1), b(data2, n2, out2);
    // Each step waits for the one before it, but not for the other
    // record's: the processor runs the two chains side by side.
    while (a.group_fits() && b.group_fits()) {
        a.in.load_marked();
        b.in.load_marked();
        const LookupEntry *ea = nullptr, *eb = nullptr;
#pragma GCC unroll 8
        for (unsigned k = 0; k < Decoding::STEPS; ++k) {
            ea = &a.quick_step();
            eb = &b.quick_step();
        }
        a.end_group(*ea);
        b.end_group(*eb);
    }
    *length1 = a.finish();
    *length2 = b.finish();
}

}  // namespace dorvex
