// The dump name search: "%s\%08lx.%s" from the output directory, a counter
// that starts at the clock, and the extension; the first name free is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "export/options.h"
#include "platform/platform.h"
#include "platform/profile.h"

namespace dorvex {

inline constexpr size_t DUMP_PATH_SIZE = 256;

// The names of one run. The walk takes a name for each message, and a
// deliverer whose rename met a name taken since takes the next one: both
// under the lock, which also keeps the listing.
struct DumpNames {
    const RunOptions* options = nullptr;
    const TargetProfile* profile = nullptr;
    size_t dir_length = 0, ext_length = 0;  // the options' output directory and extension
    uint32_t counter = 0;            // the next number to try
    DumpNameList* listed = nullptr;  // the output directory's, read at the first name
    bool looked = false;
    std::mutex lock;
};

void begin_dump_names(DumpNames* n, const RunOptions& options, const TargetProfile& profile, uint32_t clock);
void end_dump_names(DumpNames* n);

// The next free name, tested as it is chosen, so that the numbers come out
// as one message after the other would take them. A name taken after the
// test is found by the rename of the dump, which never replaces a file.
void next_dump_name(DumpNames* n, char (&path)[DUMP_PATH_SIZE]);

}  // namespace dorvex
