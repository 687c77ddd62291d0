// The fixed Huffman code of compressed line records: the weight table, the
// decoding tree built from it, and the bit-by-bit decoder.
#pragma once

#include <array>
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
// record yield from the root. Its 8 bytes are stored whole where the
// step's characters go (those past its count, and the two counts, are
// overwritten by the next step's or lie past the line), so the characters
// come first, up to LOOKUP_CHARS; then the bits the step takes, and the
// number of complete codes. With count 0 the first code is longer than
// LOOKUP_BITS: the step takes no bits (its bits read 64, which a shift
// takes as 0, and more than any record has left), and chars[0] and
// chars[1] hold, low byte first, the node where the walk stands after
// LOOKUP_BITS bits, where the characters would be.
inline constexpr int LOOKUP_BITS = 12;
inline constexpr int LOOKUP_CHARS = 6;
struct alignas(8) LookupEntry {
    uint8_t chars[LOOKUP_CHARS];
    uint8_t bits;
    uint8_t count;
};
static_assert(sizeof(LookupEntry) == 8);
inline constexpr uint8_t LONG_CODE_BITS = 64;
extern const std::array<LookupEntry, 1u << LOOKUP_BITS> decode_lookup;
// Where the codes of that entry end in the same bits: bit b is set when one
// ends after b + 1 of them. For the last bits of a record, where a step
// could take bits that are not there: the codes that end within them.
extern const std::array<uint16_t, 1u << LOOKUP_BITS> decode_code_ends;

// Fills decode_tree from char_weights: a copy of the tree they make, made
// when the program is built by the rule that also makes decode_lookup and
// decode_code_ends, which are constants.
void build_decode_tree();

// The decoder: turns the compressed record in the buffer into its
// characters, in place, several bits per step through decode_lookup; the
// same result for every record as the reference walk of every bit that
// the tests hold it to (tools/fixtures/reference_decoder.h). Yields the
// line's length.
size_t decode_compressed_line_fast(LineBuffer* line);

// The same decoder over the n data bytes of a compressed record wherever
// they lie: each of its loads reads the 8 bytes from the one that holds the
// next bit, so they reach up to DECODE_REACH bytes past the data (bits
// loaded from there are never taken), and that many must be readable. The
// line, ended by a NUL, goes to out, which has DECODE_ROOM bytes and lies
// apart from the record: its stores run ahead of the line, as far as
// a record's bits could reach (every code takes 2 bits or more).
inline constexpr unsigned DECODE_REACH = 8;
inline constexpr size_t DECODE_ROOM = 4 * 127 + 8;
size_t decode_compressed_bits(const uint8_t* data, unsigned n, uint8_t* out);
// Two records so decoded at once, each into its own out, with their
// lengths: the same lines as one call each, in less time than two calls.
void decode_compressed_pair(const uint8_t* data1, unsigned n1, uint8_t* out1, size_t* length1, const uint8_t* data2,
                            unsigned n2, uint8_t* out2, size_t* length2);

}  // namespace dorvex
