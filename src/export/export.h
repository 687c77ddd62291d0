// The export run of one area: walk the header file, dump each message due
// for export into a file of its own, then mark it in place. One run per
// area at a time; each message ends up in exactly one whole dump.
#pragma once

#include <cstdint>

#include "export/options.h"
#include "platform/profile.h"

namespace dorvex {

// Failure is kept apart from the count, so that no count can read as one.
struct ExportResult {
    bool failed;    // a fatal failure; its reason is on standard output
    int32_t count;  // messages taken for export, also those whose dump failed
};

ExportResult export_area(int32_t area, const RunOptions& options, const TargetProfile& profile);

}  // namespace dorvex
