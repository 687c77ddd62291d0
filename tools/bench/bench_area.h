// A large realistic area for benchmarks: English-like lines with
// punctuation, most of them compressed, control blocks, and some deleted
// and already exported messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures/message_base.h"

namespace dorvex::bench {

// A line of English-like text of `shortest` to 79 characters.
std::string english_line(std::mt19937& rng, int shortest = 20);

fixtures::Area make_bench_area(int messages, uint32_t seed = 20261222);

// An area of long messages: every text about 64 KiB as read, in lines of
// 70 to 79 characters, most of them compressed; no message marked.
fixtures::Area make_long_area(int messages, uint32_t seed = 20261225);

// Starts a program in cwd, its standard input empty, its standard output
// and error sent to the files named, or its standard error to err_fd where
// one is given; exits the benchmark where it cannot start. posix_spawn
// keeps the child from starting as a copy of this process.
pid_t spawn(std::vector<std::string> command, const std::string& cwd, const std::string& out, const std::string& err,
            int err_fd = -1);

// The median of the figures (of an even count, the mean of the middle two).
double median(std::vector<double> v);

// How a goal came out, as the rows print it.
inline const char* verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace dorvex::bench
