// The export run of one area: walk the header file, dump each message due
// for export into a file of its own, then mark it in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/profile.h"
#include "run/options.h"

namespace dorvex {

inline constexpr size_t DUMP_PATH_SIZE = 256;

// Failure is kept apart from the count, so that no count can read as one.
struct ExportResult {
    bool failed;    // a fatal failure; its reason is on standard output
    int32_t count;  // messages taken for export, also those whose dump failed
};

ExportResult export_area(int32_t area, const RunOptions& options, const TargetProfile& profile);

// Fills path with the next candidate "%s\%08lx.%s" and advances
// dump_counter past it, pausing where the profile says. Whether the name is
// free is told by the exclusive create of open_dump, which never empties an
// existing file and finds a file or a directory of that name alike.
void find_dump_path(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                    const TargetProfile& profile);

// Creates the dump file in text mode without ever emptying an existing file.
Stream* open_dump(const char* path, CreateStatus* status);

}  // namespace dorvex
