// The area configuration file confcfg4.dat and the conference lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace dorvex {

inline constexpr const char* AREA_CONFIG_NAME = "confcfg4.dat";
inline constexpr size_t AREA_CONFIG_HEAD_SIZE = 16;
inline constexpr size_t AREA_REC1_SIZE = 126;
inline constexpr size_t AREA_REC2_SIZE = 156;
inline constexpr size_t CONFERENCE_NAME_OFFSET = 6;

// confcfg4.dat read entry by entry, in file order, without seeking:
// entries 0 to area_count, both included.
struct AreaConfigReader {
    Stream* file = nullptr;
    uint32_t area_count = 0;
    uint64_t next = 0;  // the number of the next entry
    bool cut = false;   // the file ended inside an entry's rec2
};

enum class AreaConfigStatus { OPENED, CANT_OPEN, CANT_READ_HEAD };
AreaConfigStatus open_area_config(AreaConfigReader* r);
void close_area_config(AreaConfigReader* r);

// One entry: its number and its conference name, which ends at its NUL, at
// the end of rec1, or where the file ended.
struct AreaEntry {
    uint32_t number = 0;
    char rec1[AREA_REC1_SIZE];
    size_t name_len = 0;
    const char* name() const { return rec1 + CONFERENCE_NAME_OFFSET; }
};
// ENTRY: e holds the next entry. PAST_COUNT: all area_count + 1 entries were
// read. NO_REC1: the file ended before the entry. NO_REC2: the file ended
// after its rec1, whose name e holds.
enum class EntryStatus { ENTRY, PAST_COUNT, NO_REC1, NO_REC2 };
EntryStatus read_area_entry(AreaConfigReader* r, AreaEntry* e);
// The walk over every entry whose name can be read: true for each whole
// entry and for a last one the file cut after its rec1; false after them.
bool next_named_entry(AreaConfigReader* r, AreaEntry* e);
// After that walk: whether every entry the file counts was read whole.
bool read_whole(const AreaConfigReader& r);

// The conference lookup: the first entry among 0 to area_count whose
// conference name equals name (folding only A to Z). The one lookup of the
// system: the exporters and dorvex-info each tell its outcome in their own
// words. With debug, the exporters' debug lines go to standard output as
// the entries are read.
enum class LookupStatus { FOUND, NOT_FOUND, CANT_OPEN, CANT_READ_HEAD, NO_REC1, NO_REC2 };
struct Lookup {
    LookupStatus status = LookupStatus::NOT_FOUND;
    uint32_t area = 0;   // FOUND: the entry's number
    uint64_t read = 0;   // how many entries were read whole or in part
};
Lookup look_up_conference(const char* name, bool debug);

// The exporters' lookup: the area number, or -1, with its lines on
// standard output (the debug lines with debug).
int32_t find_conference(const char* name, bool debug);

// An area argument that starts with a digit: the decimal value of its
// leading digits; false past the signed 32-bit range.
bool parse_area_number(const char* arg, int32_t* area);

// Equal length and equal bytes once A to Z are mapped to a to z.
bool conference_names_equal(const char* a, size_t a_len, const char* b, size_t b_len);

}  // namespace dorvex
