// A large realistic area for benchmarks: English-like lines with
// punctuation, most of them compressed, control blocks, and some deleted
// and already exported messages.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "fixtures/message_base.h"

namespace dorvex::bench {

// A line of English-like text of `shortest` to 79 characters.
std::string english_line(std::mt19937& rng, int shortest = 20);

fixtures::Area make_bench_area(int messages, uint32_t seed = 20261222);

// An area of long messages: every text about 64 KiB as read, in lines of
// 70 to 79 characters, most of them compressed; no message marked.
fixtures::Area make_long_area(int messages, uint32_t seed = 20261225);

}  // namespace dorvex::bench
