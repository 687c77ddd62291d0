// The table-driven decoder gives exactly the reference walk's line for
// every record: exhaustively for short records, and for random ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures/huffman_encoder.h"
#include "fixtures/reference_decoder.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

namespace dorvex {
namespace {

class DecoderEquality : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { build_decode_tree(); }

    // Decodes one record both ways; false (with the record shown) on a difference.
    static ::testing::AssertionResult same(const uint8_t* rec) {
        LineBuffer a, b;
        std::memcpy(a.bytes, rec, LINE_BUFFER_SIZE);
        std::memcpy(b.bytes, rec, LINE_BUFFER_SIZE);
        decode_compressed_line(&a);
        size_t told = decode_compressed_line_fast(&b);
        size_t la = std::strlen(a.text()), lb = std::strlen(b.text());
        if (la == lb && told == lb && std::memcmp(a.bytes, b.bytes, la + 1) == 0) return ::testing::AssertionSuccess();
        std::string hex;
        for (unsigned i = 0; i <= (rec[0] & 0x7Fu); ++i) {
            char h[4];
            std::snprintf(h, sizeof h, "%02x ", rec[i]);
            hex += h;
        }
        return ::testing::AssertionFailure() << "record " << hex << "\nreference \"" << a.text() << "\"\ntable     \""
                                             << b.text() << "\"";
    }

    // Decodes two records at once and each by the reference walk; false
    // (with the one that differs) on a difference. Each record has the
    // decoder's reach behind it.
    static ::testing::AssertionResult same_pair(const uint8_t* rec1, const uint8_t* rec2) {
        uint8_t out[2][DECODE_ROOM];
        size_t told[2];
        decode_compressed_pair(rec1 + 1, rec1[0] & 0x7Fu, out[0], &told[0], rec2 + 1, rec2[0] & 0x7Fu, out[1], &told[1]);
        const uint8_t* rec[2] = {rec1, rec2};
        for (int r = 0; r < 2; ++r) {
            LineBuffer a;
            std::memcpy(a.bytes, rec[r], LINE_BUFFER_SIZE);
            decode_compressed_line(&a);
            const size_t la = std::strlen(a.text());
            if (told[r] != la || std::memcmp(a.bytes, out[r], la + 1) != 0)
                return ::testing::AssertionFailure() << "record " << r << " of the pair: reference \"" << a.text()
                                                     << "\"\npair      \"" << std::string(reinterpret_cast<char*>(out[r]), told[r]) << "\"";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(DecoderEquality, EveryRecordOfUpToTwoDataBytes) {
    uint8_t rec[LINE_BUFFER_SIZE] = {0x80};
    ASSERT_TRUE(same(rec));
    rec[0] = 0x81;
    for (unsigned v = 0; v < 256; ++v) {
        rec[1] = static_cast<uint8_t>(v);
        ASSERT_TRUE(same(rec));
    }
    rec[0] = 0x82;
    for (unsigned v = 0; v < 65536; ++v) {
        rec[1] = static_cast<uint8_t>(v);
        rec[2] = static_cast<uint8_t>(v >> 8);
        ASSERT_TRUE(same(rec));
    }
}

TEST_F(DecoderEquality, RandomRecordsOfEveryLength) {
    std::mt19937_64 rng(0xD0E5);
    uint8_t rec[LINE_BUFFER_SIZE];
    // Random bytes, and bytes biased to 0 and 1 bits, which decode to the
    // most characters (past 127) and to the longest codes.
    for (int round = 0; round < 1000000; ++round) {
        unsigned n = static_cast<unsigned>(round % 128);
        rec[0] = static_cast<uint8_t>(0x80 | n);
        uint64_t r = rng();
        int kind = round % 5;
        for (unsigned i = 1; i <= n; ++i) {
            if ((i & 7) == 1) r = rng();
            uint8_t byte = static_cast<uint8_t>(r >> (8 * (i & 7)));
            rec[i] = kind == 0 ? static_cast<uint8_t>(byte & rng()) : kind == 1 ? static_cast<uint8_t>(byte | rng()) : byte;
        }
        ASSERT_TRUE(same(rec));
    }
}

TEST_F(DecoderEquality, TwoRecordsAtOnceGiveEachItsOwnLine) {
    // Lengths that end the two records' steps at different times, the
    // second longer, shorter or as long; bytes biased as above.
    std::mt19937_64 rng(0x9A1D);
    for (int round = 0; round < 300000; ++round) {
        uint8_t rec[2][LINE_BUFFER_SIZE + DECODE_REACH] = {};
        for (int r = 0; r < 2; ++r) {
            const unsigned n = static_cast<unsigned>(rng() % 128);
            rec[r][0] = static_cast<uint8_t>(0x80 | n);
            const int kind = static_cast<int>(rng() % 4);
            for (unsigned i = 1; i <= n; ++i) {
                const auto byte = static_cast<uint8_t>(rng());
                rec[r][i] = kind == 0 ? static_cast<uint8_t>(byte & rng()) : kind == 1 ? static_cast<uint8_t>(byte | rng()) : byte;
            }
        }
        ASSERT_TRUE(same_pair(rec[0], rec[1])) << "round " << round;
    }
}

TEST_F(DecoderEquality, EncodedRandomTextWithBothFills) {
    std::mt19937 rng(1222);
    const std::string common = "etaoin shrdlu ETAOIN,.!?'-0123456789";
    std::uniform_int_distribution<int> any(0x20, 0xFE), len(0, 200), pick(0, static_cast<int>(common.size()) - 1);
    uint8_t rec[LINE_BUFFER_SIZE];
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        for (int i = len(rng); i > 0; --i) {
            int c = round % 2 ? common[static_cast<size_t>(pick(rng))] : any(rng);
            if (c != 0x7F) text.push_back(static_cast<char>(c));
        }
        // Keep texts that fit a record: 127 data bytes at most.
        size_t bits = 0;
        for (unsigned char c : text) bits += fixtures::code_string(c).size();
        while ((bits + 7) / 8 > 127) {
            bits -= fixtures::code_string(static_cast<unsigned char>(text.back())).size();
            text.pop_back();
        }
        for (bool ones : {true, false}) {
            fixtures::Bytes enc = fixtures::encode_compressed(text, ones);
            std::memcpy(rec, enc.data(), enc.size());
            ASSERT_TRUE(same(rec));
        }
    }
}

TEST_F(DecoderEquality, LongCodesAtEveryStepAndTheLastBitsOfEveryLength) {
    // Prose cut at every length, with a character of a code longer than a
    // lookup step (0x98: the rarest) at every place in it or none: the
    // steps that stand still at a long code, each place of it within a
    // group of steps, and the last bits of every count, with both fills;
    // each alone and paired with a partner that ends earlier, later or with
    // it.
    ASSERT_GT(fixtures::code_string(0x98).size(), static_cast<size_t>(LOOKUP_BITS));
    const std::string prose = "the quiet river, bent under old willows, ran on past the mill; none had seen it dry";
    std::vector<std::vector<uint8_t>> recs;
    for (size_t length = 0; length <= 70; ++length) {
        for (size_t at = 0; at <= length + 1; ++at) {
            std::string text = prose.substr(0, length);
            if (at <= length) text.insert(at, 1, '\x98');
            for (bool ones : {true, false}) {
                fixtures::Bytes enc = fixtures::encode_compressed(text, ones);
                enc.resize(LINE_BUFFER_SIZE + DECODE_REACH);
                ASSERT_TRUE(same(enc.data())) << "\"" << text << "\"";
                recs.push_back(std::vector<uint8_t>(enc.begin(), enc.end()));
            }
        }
    }
    for (size_t i = 0; i < recs.size(); ++i)
        for (size_t partner : {size_t{0}, recs.size() / 3, recs.size() / 2, recs.size() - 1, i}) {
            ASSERT_TRUE(same_pair(recs[i].data(), recs[partner].data())) << "records " << i << " and " << partner;
            ASSERT_TRUE(same_pair(recs[partner].data(), recs[i].data())) << "records " << partner << " and " << i;
        }
}

// A record of exactly n data bytes whose last code is that of 0x98 (longer
// than a lookup step), after prose and spaces: ending on the record's last
// bit (cut 0), or cut that many bits short. Empty where none can be made.
std::vector<uint8_t> long_last_code(unsigned n, size_t cut) {
    const std::string prose = "a long code at the very end of the bits, after the quiet prose; ";
    const size_t code = fixtures::code_string(0x98).size();
    if (8 * n + cut < code) return {};
    const size_t before = 8 * n + cut - code;  // the bits of the codes before it
    std::string text;
    size_t bits = 0;
    for (size_t i = 0;; ++i) {
        const size_t b = fixtures::code_string(static_cast<unsigned char>(prose[i % prose.size()])).size();
        if (bits + b > before) break;
        text += prose[i % prose.size()];
        bits += b;
    }
    // Spaces (2 bits each) fill the rest; an odd rest gives back characters.
    while ((before - bits) % 2 != 0 && !text.empty()) {
        bits -= fixtures::code_string(static_cast<unsigned char>(text.back())).size();
        text.pop_back();
    }
    if ((before - bits) % 2 != 0) return {};
    text.append((before - bits) / 2, ' ');
    text += '\x98';
    // The codes' first 8n bits, least significant first.
    std::vector<uint8_t> rec(LINE_BUFFER_SIZE + DECODE_REACH, 0);
    rec[0] = static_cast<uint8_t>(0x80 | n);
    size_t at = 0;
    for (unsigned char c : text)
        for (char bit : fixtures::code_string(c)) {
            if (at < 8 * n && bit == '1') rec[1 + at / 8] = static_cast<uint8_t>(rec[1 + at / 8] | 1u << (at % 8));
            ++at;
        }
    return rec;
}

TEST_F(DecoderEquality, RecordsOfEveryLengthInEitherPlaceOfAPair) {
    // Every length 0..127: all 0 bits, all 1 bits, a long code that ends
    // on the last bit or is cut short by it; each alone, and in a pair with
    // every other, first and second.
    std::vector<std::vector<uint8_t>> recs;
    size_t ending_long = 0;
    for (unsigned n = 0; n <= 127; ++n) {
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
            std::vector<uint8_t> rec(LINE_BUFFER_SIZE + DECODE_REACH, 0);
            rec[0] = static_cast<uint8_t>(0x80 | n);
            std::fill(rec.begin() + 1, rec.begin() + 1 + n, fill);
            recs.push_back(rec);
        }
        for (size_t cut : {0, 1, 6, 13}) {
            std::vector<uint8_t> rec = long_last_code(n, cut);
            if (rec.empty()) continue;
            if (cut == 0) {
                // The fixture is what it says: the reference walk's line ends
                // in the long code's character.
                LineBuffer a;
                std::memcpy(a.bytes, rec.data(), LINE_BUFFER_SIZE);
                decode_compressed_line(&a);
                const size_t la = std::strlen(a.text());
                if (la < LINE_BUFFER_SIZE - 1) {
                    ASSERT_GT(la, 0u) << "length " << n;
                    ASSERT_EQ(static_cast<uint8_t>(a.text()[la - 1]), 0x98) << "length " << n;
                    ++ending_long;
                }
            }
            recs.push_back(rec);
        }
    }
    EXPECT_GT(ending_long, 60u);
    for (const auto& rec : recs) ASSERT_TRUE(same(rec.data()));
    for (size_t i = 0; i < recs.size(); ++i)
        for (size_t j = 0; j < recs.size(); ++j)
            ASSERT_TRUE(same_pair(recs[i].data(), recs[j].data())) << "records " << i << " and " << j;
}

}  // namespace
}  // namespace dorvex
