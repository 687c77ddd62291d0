// Where a test steps into the platform: the clock, the pause, the memory of
// stream buffers, and faults of dump writes, syncs, creates, writes in
// place and reads of the base. Only the test build of the library (DORVEX_SEAMS, which the tests
// and the fuzz targets link) has them; in the programs every seam below is
// nothing at all, and this header declares no hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dorvex {

// The kinds of event a seam may fail: a dump's create, a sync of a dump or
// of a folder, a sync of the journal, a write in place of a base file.
enum class Fault { DUMP_CREATE, DUMP_SYNC, JOURNAL_SYNC, BASE_WRITE };

#ifdef DORVEX_SEAMS

struct PlatformHooks {
    uint32_t (*clock)() = nullptr;             // calendar_seconds
    uint64_t (*interval_clock)() = nullptr;    // monotonic_ms
    void (*pause)(uint32_t ms) = nullptr;
    void* (*buffer_alloc)(size_t size) = nullptr;  // nullptr result = no memory
    // Faults, counted over the whole process: -1 = never.
    int64_t fail_dump_write_after_bytes = -1;  // the disk is full after this many dump bytes
    int32_t fail_dump_sync_at = -1;            // the n-th sync (0-based) of a dump or a folder fails
    int32_t fail_dump_create_at = -1;          // the n-th dump create (0-based) fails
    int32_t fail_journal_sync_at = -1;         // the n-th sync of the journal fails
    int32_t fail_base_write_at = -1;           // the n-th write in place of a base file fails
    // A bad spot in a file of the base: every read of the file of that
    // name (as opened) that reaches the byte fails with EIO, after the
    // bytes before it.
    const char* bad_file = nullptr;
    int64_t bad_byte = -1;
};
// Set by a test before a run, and only read during it.
inline PlatformHooks& platform_hooks() {
    static PlatformHooks hooks;
    return hooks;
}

// The counters behind the faults. The walk counts dump creates and writes,
// the deliverer dump syncs, folder syncs and marks: the counters are
// atomic, so that neither reads the other's half-written.
struct PlatformCounters {
    std::atomic<int64_t> dump_bytes_written{0};
    std::atomic<int32_t> dump_syncs{0};
    std::atomic<int32_t> dump_creates{0};
    std::atomic<int32_t> journal_syncs{0};
    std::atomic<int32_t> base_writes{0};
};
inline PlatformCounters& platform_counters() {
    static PlatformCounters counters;
    return counters;
}

inline void reset_platform_hooks() {
    platform_hooks() = PlatformHooks{};
    PlatformCounters& c = platform_counters();
    c.dump_bytes_written = 0;
    c.dump_syncs = c.dump_creates = c.journal_syncs = c.base_writes = 0;
}

// Counts one more event of its kind; true when the seam makes this one fail.
inline bool seam_fails(Fault f) {
    PlatformHooks& h = platform_hooks();
    PlatformCounters& c = platform_counters();
    auto count = [](std::atomic<int32_t>& counter, int32_t fail_at) { return counter.fetch_add(1) == fail_at && fail_at >= 0; };
    switch (f) {
        case Fault::DUMP_CREATE: return count(c.dump_creates, h.fail_dump_create_at);
        case Fault::DUMP_SYNC: return count(c.dump_syncs, h.fail_dump_sync_at);
        case Fault::JOURNAL_SYNC: return count(c.journal_syncs, h.fail_journal_sync_at);
        case Fault::BASE_WRITE: return count(c.base_writes, h.fail_base_write_at);
    }
    return false;
}

// The bad byte of the base file of that name, -1 where it has none.
inline int64_t seam_bad_byte(const char* name) {
    const PlatformHooks& h = platform_hooks();
    return h.bad_file && std::strcmp(h.bad_file, name) == 0 ? h.bad_byte : -1;
}

// How many of n dump bytes reach the disk before it is full.
inline size_t seam_dump_room(size_t n) {
    const int64_t after = platform_hooks().fail_dump_write_after_bytes;
    if (after < 0) return n;
    const int64_t before = platform_counters().dump_bytes_written.fetch_add(static_cast<int64_t>(n));
    const int64_t room = after - before;
    return room <= 0 ? 0 : room < static_cast<int64_t>(n) ? static_cast<size_t>(room) : n;
}

#else

inline bool seam_fails(Fault) { return false; }
inline size_t seam_dump_room(size_t n) { return n; }

#endif

}  // namespace dorvex
