// The fixed Huffman code of compressed line records: the weight table, the
// decoding tree built from it, and the bit-by-bit decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvex {

struct LineBuffer;

inline constexpr int LEAF_COUNT = 223;  // leaf i stands for character i + 0x20
inline constexpr int ROOT_NODE = 443;
inline constexpr int SENTINEL_NODE = 444;
inline constexpr int DECODE_NODE_COUNT = 445;
inline constexpr uint16_t NO_CHILD = 0xFFFF;

extern const int32_t char_weights[LEAF_COUNT];

struct DecodeNode {
    uint16_t left;   // child on a 0 bit
    uint16_t right;  // child on a 1 bit
    int32_t weight;  // working weight; 0 once the node has a parent
};

extern DecodeNode decode_tree[DECODE_NODE_COUNT];

// One step of the table-driven decoder: what the next LOOKUP_BITS bits of a
// record yield from the root. chars holds up to four complete codes, and
// bits how many bits they take; with count 0 the first code is longer than
// LOOKUP_BITS and node is where the walk stands after them.
inline constexpr int LOOKUP_BITS = 12;
struct LookupEntry {
    uint8_t chars[4];
    uint8_t count;
    uint8_t bits;
    uint16_t node;
};
extern LookupEntry decode_lookup[1u << LOOKUP_BITS];
// The length of the first code in the same bits (0 when it is longer than
// LOOKUP_BITS), for the last bits of a record, where a longer step could
// take bits that are not there.
extern uint8_t decode_first_bits[1u << LOOKUP_BITS];

// Fills decode_tree from char_weights, and decode_lookup from decode_tree;
// running it again yields the same tables.
void build_decode_tree();

// The decoder: turns the compressed record in the buffer into its
// characters, in place, several bits per step through decode_lookup; the
// same result for every record as the reference walk of every bit that
// the tests hold it to (tools/fixtures/reference_decoder.h). Yields the
// line's length.
size_t decode_compressed_line_fast(LineBuffer* line);

// The same decoder over the n data bytes of a compressed record wherever
// they lie: its 8-byte loads reach up to DECODE_REACH bytes past them (bits
// loaded from there are never taken), so that many must be readable. The
// line, ended by a NUL, goes to line (LINE_BUFFER_SIZE bytes), which may be
// where the record lies.
inline constexpr unsigned DECODE_REACH = 15;
size_t decode_compressed_bits(const uint8_t* data, unsigned n, uint8_t* line);

}  // namespace dorvex
