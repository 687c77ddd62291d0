// A large realistic area for benchmarks: English-like lines with
// punctuation, most of them compressed, control blocks, and some deleted
// and already exported messages.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "fixtures/message_base.h"

namespace dorvex::bench {

// A line of English-like text of 20 to 79 characters.
std::string english_line(std::mt19937& rng);

fixtures::Area make_bench_area(int messages, uint32_t seed = 20261222);

}  // namespace dorvex::bench
