// The run options: filled once from the command line, read-only afterwards.
#pragma once

#include <cstddef>

namespace dorvex {

inline constexpr size_t OUTPUT_DIR_SIZE = 512;
inline constexpr size_t DUMP_EXT_SIZE = 256;

struct RunOptions {
    int debug = 0;             // -D
    int no_delete = 0;         // -n: exported messages are not marked deleted
    int no_mark = 0;           // -r: exported messages are not marked exported
    int include_exported = 0;  // -i: messages marked exported are taken again
    int big_buffer = 0;        // -B: large stream buffers
    int no_header = 0;         // -h: no From/To/Subj/Date lines
    int no_control = 0;        // -k: control lines are not written
    int new_style = 1;         // cleared by -old
    char output_dir[OUTPUT_DIR_SIZE] = ".";
    char dump_ext[DUMP_EXT_SIZE] = "DMP";
};

}  // namespace dorvex
