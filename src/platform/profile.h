// Target profiles: what differs between the three builds of the program.
#pragma once

#include <cstdint>

namespace dorvex {

struct TargetProfile {
    const char* build_name;       // "dorvex", "dorvex3", "dorvex16"
    uint32_t STREAM_BUFFER_SIZE;  // size of every stream buffer the export run sets
    uint32_t NAME_TRY_PAUSE_MS;   // pause at every try of the dump name search
    bool run_result_16bit;        // the count reaches the outcome line as a signed 16-bit value
    bool buffer_set_can_fail;     // setting a stream buffer fails when its memory cannot be had
};

// OS/2, 32-bit console.
inline constexpr TargetProfile PROFILE_OS2{"dorvex", 32767, 50, false, false};
// DOS, 32-bit protected mode under an extender. 16834 is the size, not 16384.
inline constexpr TargetProfile PROFILE_DOS32{"dorvex3", 16834, 0, false, false};
// DOS, 16-bit real mode.
inline constexpr TargetProfile PROFILE_DOS16{"dorvex16", 16834, 0, true, true};

}  // namespace dorvex
