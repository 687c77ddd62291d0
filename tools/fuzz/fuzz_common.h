// Shared set-up of the fuzz targets: a scratch directory as the current
// directory (on a memory file system where there is one, so dump syncs cost
// nothing), console output sent away, and the clock and pause fixed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/seams.h"

namespace dorvex::fuzz {

inline uint32_t fixed_clock() { return 0x3B9ACA00; }
inline void no_pause(uint32_t) {}

// The path lives in a plain array, so that the clean-up at exit can still read it.
inline const char* scratch_dir() {
    static char path[64];
    static const bool made = [] {
        std::snprintf(path, sizeof path, "%s",
                      access("/dev/shm", W_OK) == 0 ? "/dev/shm/dorvex-fuzz-XXXXXX" : "/tmp/dorvex-fuzz-XXXXXX");
        if (!mkdtemp(path) || chdir(path) != 0) std::abort();
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        platform_hooks().clock = fixed_clock;
        platform_hooks().pause = no_pause;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return true;
    }();
    (void)made;
    return path;
}

inline void put_file(const char* name, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace dorvex::fuzz
