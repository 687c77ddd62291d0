// The export run of one area: walk the header file, dump each message due
// for export into a file of its own, then mark it in place. One run per
// area at a time; each message ends up in exactly one whole dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/profile.h"
#include "export/options.h"

namespace dorvex {

inline constexpr size_t DUMP_PATH_SIZE = 256;

// Failure is kept apart from the count, so that no count can read as one.
struct ExportResult {
    bool failed;    // a fatal failure; its reason is on standard output
    int32_t count;  // messages taken for export, also those whose dump failed
};

ExportResult export_area(int32_t area, const RunOptions& options, const TargetProfile& profile);

// Fills path with the next candidate "%s\%08lx.%s" and advances
// dump_counter past it, pausing where the profile says.
void find_dump_path(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                    const TargetProfile& profile);

// The name search goes on from the candidate in path while its name is
// taken (a file, a directory or a link of that name takes it), with the
// next candidates of find_dump_path; true when a taken name was met. The
// names are looked up in the directory's listing when there is one, and
// tested one by one otherwise. A name taken after the test is found by the
// naming of the dump, which never replaces an existing file.
bool skip_taken_names(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                      const TargetProfile& profile, const DumpNameList* listed);

}  // namespace dorvex
