// Both line decoders on realistic compressed lines, in characters per
// second; before the benchmarks, a large equality run of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_area.h"
#include "fixtures/huffman_encoder.h"
#include "fixtures/reference_decoder.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

namespace {

using dorvex::LineBuffer;

// The records stay compressed; chars is the sum of their decoded lengths, so the rates count
// characters that come out, not bytes that go in.
struct Corpus {
    std::vector<LineBuffer> records;
    size_t chars = 0;
};

size_t code_bits(const std::string& text) {
    size_t bits = 0;
    for (unsigned char ch : text) bits += dorvex::fixtures::code_string(ch).size();
    return bits;
}

// English lines of 20 to 79 characters, or long records of exactly 77 data
// bytes (which decode past 127 characters and are cut there).
Corpus make_corpus(bool long_records) {
    // The decode tree has to be in place before the first decode further down, which measures each
    // record.
    dorvex::build_decode_tree();
    // The fixed seed gives every call the same records, so all the decoders are timed on the same
    // input.
    std::mt19937 rng(7);
    Corpus c;
    const size_t full = 77 * 8;
    while (c.records.size() < 4096) {
        std::string text = dorvex::bench::english_line(rng);
        // The text grows past 616 bits, loses characters until it fits, then takes spaces while at
        // least two bits are free. That ends at 615 bits or more, which needs the 77th byte.
        if (long_records) {
            while (code_bits(text) <= full) text += " " + dorvex::bench::english_line(rng);
            while (code_bits(text) > full) text.pop_back();
            while (code_bits(text) + 2 <= full) text += ' ';
        }
        dorvex::fixtures::Bytes rec = dorvex::fixtures::encode_compressed(text, true);
        // 78 is the length byte plus 77 data bytes; a record of another size is dropped and a new
        // text drawn.
        if (long_records && rec.size() != 78) continue;
        LineBuffer b;
        std::memcpy(b.bytes, rec.data(), rec.size());
        c.records.push_back(b);
        // Decoding overwrites its buffer, so a copy is decoded for its length and the stored
        // record stays compressed.
        LineBuffer decoded = b;
        dorvex::decode_compressed_line(&decoded);
        c.chars += std::strlen(decoded.text());
    }
    return c;
}

template <auto Decode>
void run(benchmark::State& state, bool long_records) {
    // Both sets are built on the first call, before the timed loop, and kept for later calls of
    // the same instantiation.
    static const Corpus lines = make_corpus(false), longs = make_corpus(true);
    const Corpus& c = long_records ? longs : lines;
    for (auto _ : state) {
        for (const LineBuffer& r : c.records) {
            // A fresh copy for each decode, as the decoder works in place; its cost is in the
            // figures of both decoders alike.
            LineBuffer b = r;
            Decode(&b);
            benchmark::DoNotOptimize(b.bytes[0]);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.chars));
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * c.chars), benchmark::Counter::kIsRate);
}

// Two records at a time through decode_compressed_pair, as the text reader
// takes two compressed lines in a row.
void run_pairs(benchmark::State& state, bool long_records) {
    static const Corpus lines = make_corpus(false), longs = make_corpus(true);
    const Corpus& c = long_records ? longs : lines;
    for (auto _ : state) {
        // 4096 records make 2048 pairs, so none is left over and c.chars fits the work done.
        for (size_t i = 0; i + 1 < c.records.size(); i += 2) {
            // The pair decoder writes to separate buffers, so the records need no copy here,
            // unlike in run.
            uint8_t a[dorvex::DECODE_ROOM], b[dorvex::DECODE_ROOM];
            size_t la, lb;
            const LineBuffer &x = c.records[i], &y = c.records[i + 1];
            // The mask takes the compressed flag off the length byte: 0xCD becomes 77.
            dorvex::decode_compressed_pair(x.bytes + 1, x.bytes[0] & 0x7Fu, a, &la, y.bytes + 1, y.bytes[0] & 0x7Fu, b, &lb);
            benchmark::DoNotOptimize(a[0]);
            benchmark::DoNotOptimize(b[0]);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.chars));
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * c.chars), benchmark::Counter::kIsRate);
}

void BM_ReferenceWalk_Lines(benchmark::State& s) { run<dorvex::decode_compressed_line>(s, false); }
void BM_TableDriven_Lines(benchmark::State& s) { run<dorvex::decode_compressed_line_fast>(s, false); }
void BM_ReferenceWalk_Long77(benchmark::State& s) { run<dorvex::decode_compressed_line>(s, true); }
void BM_TableDriven_Long77(benchmark::State& s) { run<dorvex::decode_compressed_line_fast>(s, true); }
void BM_TableDrivenPairs_Lines(benchmark::State& s) { run_pairs(s, false); }
void BM_TableDrivenPairs_Long77(benchmark::State& s) { run_pairs(s, true); }
// What a run's start pays for the tables: the lookup is made when the
// program is built, and the tree is copied.
void BM_BuildDecodeTree(benchmark::State& state) {
    for (auto _ : state) {
        dorvex::build_decode_tree();
        // This and the clobber below make the compiler treat the tables as read, so the repeated
        // building is not dropped.
        benchmark::DoNotOptimize(dorvex::decode_tree[dorvex::ROOT_NODE]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildDecodeTree);
BENCHMARK(BM_ReferenceWalk_Lines);
BENCHMARK(BM_TableDriven_Lines);
BENCHMARK(BM_TableDrivenPairs_Lines);
BENCHMARK(BM_ReferenceWalk_Long77);
BENCHMARK(BM_TableDriven_Long77);
BENCHMARK(BM_TableDrivenPairs_Long77);

// Twenty million random records of every length, both decoders.
void equality_run() {
    dorvex::build_decode_tree();
    // With a fixed seed, a round number reported below names the same record on the next run.
    std::mt19937_64 rng(99);
    const int rounds = 20000000;
    for (int i = 0; i < rounds; ++i) {
        LineBuffer a, b;
        unsigned n = static_cast<unsigned>(rng() % 128);
        a.bytes[0] = static_cast<uint8_t>(0x80 | n);
        for (unsigned k = 1; k <= n; k += 8) {
            uint64_t r = rng();
            // Whole blocks of 8 may run past n, but never past the 128th byte: at k = 121 only 7
            // bytes are copied.
            std::memcpy(a.bytes + k, &r, 8 < 128 - k ? 8 : 128 - k);
        }
        // Copied before either decoder runs, so both start from identical bytes, those past the
        // record included.
        b = a;
        dorvex::decode_compressed_line(&a);
        dorvex::decode_compressed_line_fast(&b);
        if (std::strcmp(a.text(), b.text()) != 0) {
            std::fprintf(stderr, "decoders differ at round %d\n", i);
            std::abort();
        }
    }
    std::printf("equality run: %d random records, both decoders agree\n", rounds);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, so that a difference aborts the program before any speed is printed.
    equality_run();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
