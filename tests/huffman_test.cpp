// The decoding tree built from the weight table, and the bit-by-bit decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>
#include <string>

#include "fixtures/huffman_encoder.h"
#include "fixtures/reference_decoder.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

namespace dorvex {
namespace {

using fixtures::Bytes;

std::string decode(const Bytes& rec) {
    static const bool built = (build_decode_tree(), true);
    (void)built;
    LineBuffer line{};
    std::copy(rec.begin(), rec.end(), line.bytes);
    decode_compressed_line(&line);
    return line.text();
}

TEST(DecodeTree, YieldsTheKnownCodes) {
    const std::pair<unsigned char, const char*> cases[] = {
        {' ', "00"},     {'e', "0111"},  {'n', "0101"},  {'t', "1000"},
        {'a', "1010"},   {'i', "1011"},  {'l', "11000"}, {'o', "11011"},
        {'s', "11101"},  {'.', "110010"}, {'8', "1111111111"},
        {'b', "01101111"}, {'c', "11100100"},
    };
    for (auto [c, code] : cases) EXPECT_EQ(fixtures::code_string(c), code) << "character " << c;
}

// A second builder, deliberately naive and sharing no code with the one
// under test: every live node in a list, sorted by weight and then by
// index, the first two joined; the first (the smaller, the lower index on
// a tie) is the 0 branch. Its tree must be the program's, node by node.
struct NaiveNode {
    int left = -1, right = -1;
};

std::vector<NaiveNode> naive_tree() {
    std::vector<NaiveNode> nodes(LEAF_COUNT);
    std::vector<std::pair<int64_t, int>> live;  // weight, index
    for (int i = 0; i < LEAF_COUNT; ++i)
        if (char_weights[i] > 0) live.push_back({char_weights[i], i});
    while (live.size() > 1) {
        std::sort(live.begin(), live.end());
        const auto first = live[0], second = live[1];
        live.erase(live.begin(), live.begin() + 2);
        nodes.push_back({first.second, second.second});
        live.push_back({first.first + second.first, static_cast<int>(nodes.size()) - 1});
    }
    return nodes;
}

// The bits from the root to a leaf, in a tree of either kind.
std::string path_to(int leaf, const std::vector<NaiveNode>& nodes) {
    for (int j = static_cast<int>(nodes.size()) - 1; j >= LEAF_COUNT; --j) {
        if (nodes[static_cast<size_t>(j)].left == leaf) return path_to(j, nodes) + "0";
        if (nodes[static_cast<size_t>(j)].right == leaf) return path_to(j, nodes) + "1";
    }
    return "";
}

TEST(DecodeTree, IsTheTreeANaiveBuilderMakes) {
    build_decode_tree();
    const std::vector<NaiveNode> naive = naive_tree();
    ASSERT_EQ(naive.size(), static_cast<size_t>(ROOT_NODE + 1));
    for (int j = LEAF_COUNT; j <= ROOT_NODE; ++j) {
        EXPECT_EQ(decode_tree[j].left, naive[static_cast<size_t>(j)].left) << "node " << j;
        EXPECT_EQ(decode_tree[j].right, naive[static_cast<size_t>(j)].right) << "node " << j;
    }
    // The worked example: "a" 1010, "b" 01101111, "c" 11100100.
    EXPECT_EQ(path_to('a' - 0x20, naive), "1010");
    EXPECT_EQ(path_to('b' - 0x20, naive), "01101111");
    EXPECT_EQ(path_to('c' - 0x20, naive), "11100100");
}

TEST(DecodeTree, ShapeOfTheTree) {
    build_decode_tree();
    // Every internal node has two real children; the sentinel never enters.
    for (int j = LEAF_COUNT; j <= ROOT_NODE; ++j) {
        EXPECT_LT(decode_tree[j].left, j);
        EXPECT_LT(decode_tree[j].right, j);
        EXPECT_NE(decode_tree[j].left, SENTINEL_NODE);
        EXPECT_NE(decode_tree[j].right, SENTINEL_NODE);
    }
    int64_t total = 0;
    for (int32_t w : char_weights) total += w;
    EXPECT_EQ(decode_tree[ROOT_NODE].weight, total);
    // 222 characters have codes of 2 to 22 bits; 0x7F has none; space alone has 2.
    int two_bit = 0;
    for (int c = 0x20; c <= 0xFE; ++c) {
        std::string code = fixtures::code_string(static_cast<unsigned char>(c));
        if (c == 0x7F) {
            EXPECT_TRUE(code.empty());
            continue;
        }
        EXPECT_GE(code.size(), 2u) << c;
        EXPECT_LE(code.size(), 22u) << c;
        two_bit += code.size() == 2;
    }
    EXPECT_EQ(two_bit, 1);
}

TEST(DecodeCompressedLine, KnownRecords) {
    const struct {
        Bytes rec;
        std::string line;
    } cases[] = {
        {{0x80}, ""},
        {{0x83, 0x65, 0x7F, 0xF2}, "abc"},
        {{0x83, 0x65, 0x7F, 0x02}, "abc  "},  // 0 fill bits decode to spaces
        {{0x81, 0x00}, "    "},
        {{0x81, 0xFF}, ""},                   // the all-ones path needs 10 bits
        {{0x82, 0xFF, 0xFF}, "8"},            // ... and yields "8" when complete
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.rec), c.line);
    // The same record after others gives the same line.
    EXPECT_EQ(decode({0x83, 0x65, 0x7F, 0xF2}), "abc");
}

TEST(DecodeCompressedLine, KeepsTheFirst127Characters) {
    // 127 data bytes of 0 bits are 508 spaces' worth of codes.
    Bytes rec(128, 0x00);
    rec[0] = 0xFF;
    LineBuffer line;
    std::fill(std::begin(line.bytes), std::end(line.bytes), 0x55);
    std::copy(rec.begin(), rec.end(), line.bytes);
    build_decode_tree();
    decode_compressed_line(&line);
    EXPECT_EQ(std::string(line.text()), std::string(127, ' '));
    EXPECT_EQ(line.bytes[127], 0);
}

TEST(DecodeCompressedLine, RoundTripsRandomText) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> ch(0x20, 0xFE), len(0, 40), fill(0, 1);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = len(rng); n > 0; --n) {
            int c = ch(rng);
            if (c != 0x7F) text.push_back(static_cast<char>(c));
        }
        Bytes rec = fixtures::encode_compressed(text, true);
        if (rec.size() > 128) continue;
        ASSERT_EQ(decode(rec), text);
        // Zero fill adds one space for every two fill bits.
        Bytes zero = fixtures::encode_compressed(text, false);
        size_t fill_bits = 8 * (zero.size() - 1);
        for (unsigned char c : text) fill_bits -= fixtures::code_string(c).size();
        ASSERT_EQ(decode(zero), text + std::string(fill_bits / 2, ' '));
    }
}

TEST(DecodeCompressedLine, NeverYieldsControlCharacters) {
    std::mt19937 rng(7);
    build_decode_tree();
    for (int round = 0; round < 20000; ++round) {
        LineBuffer line;
        int n = static_cast<int>(rng() % 128);
        line.bytes[0] = static_cast<uint8_t>(0x80 | n);
        for (int i = 1; i <= n; ++i) line.bytes[i] = static_cast<uint8_t>(rng());
        decode_compressed_line(&line);
        for (const char* p = line.text(); *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            ASSERT_TRUE(c >= 0x20 && c != 0x7F && c != 0xFF) << int(c);
        }
    }
}

}  // namespace
}  // namespace dorvex
