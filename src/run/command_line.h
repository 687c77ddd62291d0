// The command line, the run summary around the export run, and the exit status.
#pragma once

#include <cstdint>

#include "export/export.h"
#include "platform/profile.h"
#include "export/options.h"

namespace dorvex {

inline constexpr int32_t AREA_NOT_GIVEN = -99;

// Upper bounds of the two text options, and of both together so that the
// dump path "%s\%08lx.%s" keeps within 255 characters.
inline constexpr size_t OUTPUT_DIR_MAX = OUTPUT_DIR_SIZE - 1;
inline constexpr size_t DUMP_EXT_MAX = DUMP_EXT_SIZE - 1;
inline constexpr size_t DIR_AND_EXT_MAX = 245;

void print_usage();

// Walks the arguments (argv[0] is the program's name). Returns -1 when the
// run is to go ahead, otherwise the exit status of an early end, whose lines
// have been written.
int parse_command_line(int argc, char** argv, RunOptions* options, int32_t* area);

// Writes the outcome line of a run result and yields the exit status.
int report_outcome(const ExportResult& result, const TargetProfile& profile);

// The whole program: parse, banner, export, outcome; yields the exit status.
int run_dorvex(int argc, char** argv, const TargetProfile& profile);

}  // namespace dorvex
