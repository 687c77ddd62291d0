// The area configuration file confcfg4.dat and the conference lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/options.h"

namespace dorvex {

inline constexpr const char* AREA_CONFIG_NAME = "confcfg4.dat";
inline constexpr size_t AREA_CONFIG_HEAD_SIZE = 16;
inline constexpr size_t AREA_REC1_SIZE = 126;
inline constexpr size_t AREA_REC2_SIZE = 156;
inline constexpr size_t CONFERENCE_NAME_OFFSET = 6;

// The area number of the first entry among 0 to area_count whose conference
// name equals name (folding only A to Z), or -1 when there is none or the
// file cannot be read. Writes its failures and debug lines to standard output.
int32_t find_conference(const char* name, const RunOptions& options);

// Equal length and equal bytes once A to Z are mapped to a to z.
bool conference_names_equal(const char* a, size_t a_len, const char* b, size_t b_len);

}  // namespace dorvex
