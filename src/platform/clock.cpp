// The calendar clock, the same on every host: the C library's time in
// whole seconds, cut to the 32 bits a dump number has.
#include <ctime>

#include "platform/platform.h"
#include "platform/seams.h"

namespace dorvex {

uint32_t calendar_seconds() {
#ifdef DORVEX_SEAMS
    if (platform_hooks().clock) return platform_hooks().clock();
#endif
    return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace dorvex
