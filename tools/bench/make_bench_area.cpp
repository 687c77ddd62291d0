// Writes the benchmark area (area 1) with the given number of messages.
#include <cstdio>
#include <cstdlib>

#include "bench/bench_area.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_bench_area DIR MESSAGES\n");
        return 2;
    }
    dorvex::fixtures::write_area(argv[1], 1, dorvex::bench::make_bench_area(std::atoi(argv[2])));
    return 0;
}
