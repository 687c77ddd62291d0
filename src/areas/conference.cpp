/*
 * Looks up a conference by name by walking the configuration file's fixed-size records from the
 * start. Opening takes the count from the head, and each entry read then advances the stream by
 * two records and the shared reader by one number, so entries must be read in sequence on one open
 * reader. The lookup stops at the first match or failed read and closes the file, and its wrapper
 * turns the outcome into a number or a printed line.
 */
#include "areas/conference.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/platform.h"

namespace dorvex {

bool conference_names_equal(const char* a, size_t a_len, const char* b, size_t b_len) {
    // Also keeps the loop from reading past the end of b.
    if (a_len != b_len) return false;
    for (size_t i = 0; i < a_len; ++i)
        if (fold_ascii_case(static_cast<unsigned char>(a[i])) != fold_ascii_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

AreaConfigStatus open_area_config(AreaConfigReader* r) {
    r->file = open_base_file(AREA_CONFIG_NAME, OpenMode::READ);
    if (!r->file) return AreaConfigStatus::CANT_OPEN;
    uint8_t head[AREA_CONFIG_HEAD_SIZE] = {};
    if (stream_read(r->file, head, sizeof head) == 0) {
        // A failed head leaves nothing open, so callers close only after OPENED.
        close_area_config(r);
        return AreaConfigStatus::CANT_READ_HEAD;
    }
    r->area_count = load_u32le(head);
    r->next = 0;
    r->cut = false;
    return AreaConfigStatus::OPENED;
}

void close_area_config(AreaConfigReader* r) {
    if (r->file) stream_close(r->file);
    r->file = nullptr;
}

EntryStatus read_area_entry(AreaConfigReader* r, AreaEntry* e) {
    // The last number equals area_count, hence > and not >=: a count of 2 gives entries 0, 1 and
    // 2. As next has 64 bits, it can pass even the largest 32-bit count.
    if (r->next > r->area_count) return EntryStatus::PAST_COUNT;
    size_t got = stream_read(r->file, e->rec1, sizeof e->rec1);
    if (got == 0) return EntryStatus::NO_REC1;
    e->number = static_cast<uint32_t>(r->next++);
    // A short rec1 leaves older bytes behind it in e, so the name is bounded by what was read: 126
    // bytes give a span of 120, 6 or fewer give 0.
    size_t span = got > CONFERENCE_NAME_OFFSET ? got - CONFERENCE_NAME_OFFSET : 0;
    const void* nul = std::memchr(e->name(), 0, span);
    e->name_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - e->name()) : span;
    char rec2[AREA_REC2_SIZE];
    // The contents of rec2 are dropped; reading it moves the stream to the next entry's rec1.
    return stream_read(r->file, rec2, sizeof rec2) == 0 ? EntryStatus::NO_REC2 : EntryStatus::ENTRY;
}

bool next_named_entry(AreaConfigReader* r, AreaEntry* e) {
    if (r->cut) return false;
    const EntryStatus st = read_area_entry(r, e);
    r->cut = st == EntryStatus::NO_REC2;
    return st == EntryStatus::ENTRY || r->cut;
}

// The number advances before rec2 is read, so a last entry without its rec2 also passes
// area_count; only cut tells it apart.
bool read_whole(const AreaConfigReader& r) { return !r.cut && r.next > r.area_count; }

Lookup look_up_conference(const char* name, bool debug) {
    Lookup l;
    AreaConfigReader r;
    switch (open_area_config(&r)) {
        case AreaConfigStatus::CANT_OPEN: l.status = LookupStatus::CANT_OPEN; return l;
        case AreaConfigStatus::CANT_READ_HEAD: l.status = LookupStatus::CANT_READ_HEAD; return l;
        case AreaConfigStatus::OPENED: break;
    }
    if (debug) console_out("Number of areas: %lu\n", static_cast<unsigned long>(r.area_count));
    const size_t name_len = std::strlen(name);
    AreaEntry e;
    for (;;) {
        EntryStatus st = read_area_entry(&r, &e);
        // The status is still NOT_FOUND here, its initial value.
        if (st == EntryStatus::PAST_COUNT) break;
        if (st == EntryStatus::NO_REC1) {
            l.status = LookupStatus::NO_REC1;
            break;
        }
        ++l.read;
        if (debug)
            console_out("#%08lx: %.*s\n", static_cast<unsigned long>(e.number), static_cast<int>(e.name_len), e.name());
        // An entry whose rec2 the file cut off is not compared: the lookup
        // fails there.
        if (st == EntryStatus::NO_REC2) {
            l.status = LookupStatus::NO_REC2;
            break;
        }
        if (conference_names_equal(e.name(), e.name_len, name, name_len)) {
            l.status = LookupStatus::FOUND;
            l.area = e.number;
            break;
        }
    }
    close_area_config(&r);
    return l;
}

int32_t find_conference(const char* name, bool debug) {
    // Each failure's line once the file is closed, as the lookup leaves it.
    const Lookup l = look_up_conference(name, debug);
    switch (l.status) {
        case LookupStatus::FOUND: return static_cast<int32_t>(l.area);
        case LookupStatus::NOT_FOUND: return -1;
        case LookupStatus::CANT_OPEN: console_out("Can't open %s\n", AREA_CONFIG_NAME); return -1;
        case LookupStatus::CANT_READ_HEAD: console_out("Can't read area config\n"); return -1;
        case LookupStatus::NO_REC1: console_out("Can't read rec1\n"); return -1;
        case LookupStatus::NO_REC2: console_out("\nCan't read rec2\n"); return -1;
    }
    return -1;
}

bool parse_area_number(const char* arg, int32_t* area) {
    int64_t value = 0;
    for (const char* p = arg; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Checked at each digit, so value cannot overflow however long the argument: 2147483647
        // passes, 2147483648 fails and leaves *area untouched.
        if (value > INT32_MAX) return false;
    }
    *area = static_cast<int32_t>(value);
    return true;
}

}  // namespace dorvex
