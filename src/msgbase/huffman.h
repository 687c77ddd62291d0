// The fixed Huffman code of compressed line records: the weight table, the
// decoding tree built from it, and the bit-by-bit decoder.
#pragma once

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

// Fills decode_tree from char_weights; running it again yields the same table.
void build_decode_tree();

// Turns the compressed record in the buffer into its characters, in place,
// walking every bit of the record least significant bit first.
void decode_compressed_line(LineBuffer* line);

}  // namespace dorvex
