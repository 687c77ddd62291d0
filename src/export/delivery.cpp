#include "export/delivery.h"

#include <cstdio>
#include <cstring>

#include "msgbase/bytes.h"

namespace dorvex {

namespace {

// Journal layout, little-endian. Head: "DVXJ", the area, the header file's
// volume and file, a checksum of the 24 bytes before it. Entry: "DVXE", the
// record's position, the mark bits, the name's length, the record's
// text_offset and date_time (to know it again), the dump's volume, file and
// size, the dump path, a checksum of everything before it.
constexpr size_t JOURNAL_HEAD_SIZE = 28;
constexpr size_t JOURNAL_ENTRY_FIXED = 44;  // then the name, then the checksum
constexpr size_t JOURNAL_NAME_MAX = 255;
constexpr uint8_t HEAD_MAGIC[4] = {'D', 'V', 'X', 'J'};
constexpr uint8_t ENTRY_MAGIC[4] = {'D', 'V', 'X', 'E'};

void store_u64le(uint8_t* p, uint64_t v) {
    store_u32le(p, static_cast<uint32_t>(v));
    store_u32le(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t load_u64le(const uint8_t* p) { return load_u32le(p) | (uint64_t{load_u32le(p + 4)} << 32); }

// FNV-1a: enough to tell a torn write from a whole one.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void make_head(uint8_t* head, int32_t area, const FileIdentity& hdr_id) {
    std::memcpy(head, HEAD_MAGIC, 4);
    store_u32le(head + 4, static_cast<uint32_t>(area));
    store_u64le(head + 8, hdr_id.volume);
    store_u64le(head + 16, hdr_id.file);
    store_u32le(head + 24, checksum(head, 24));
}

struct JournalEntry {
    uint32_t record_pos;
    uint16_t mark_bits;
    uint32_t text_offset;
    uint32_t date_time;
    FileIdentity dump;
    char name[JOURNAL_NAME_MAX + 1];
};

// Reads the entry at pos; false at the end of the whole entries.
bool read_entry(Stream* j, int64_t pos, JournalEntry* e, int64_t* next) {
    uint8_t b[JOURNAL_ENTRY_FIXED + JOURNAL_NAME_MAX + 4];
    if (!stream_seek(j, pos) || stream_read(j, b, JOURNAL_ENTRY_FIXED) != JOURNAL_ENTRY_FIXED) return false;
    if (std::memcmp(b, ENTRY_MAGIC, 4) != 0) return false;
    size_t name_len = load_u16le(b + 10);
    if (name_len > JOURNAL_NAME_MAX || stream_read(j, b + JOURNAL_ENTRY_FIXED, name_len + 4) != name_len + 4)
        return false;
    size_t body = JOURNAL_ENTRY_FIXED + name_len;
    if (load_u32le(b + body) != checksum(b, body)) return false;
    e->record_pos = load_u32le(b + 4);
    e->mark_bits = load_u16le(b + 8);
    e->text_offset = load_u32le(b + 12);
    e->date_time = load_u32le(b + 16);
    e->dump.volume = load_u64le(b + 20);
    e->dump.file = load_u64le(b + 28);
    e->dump.size = load_u64le(b + 36);
    std::memcpy(e->name, b + JOURNAL_ENTRY_FIXED, name_len);
    e->name[name_len] = '\0';
    *next = pos + static_cast<int64_t>(body + 4);
    return true;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.file == b.file && a.size == b.size;
}

// Marks the record an entry names, when its dump lies there whole and the
// record is still the message it was. False when a mark could not be written.
bool finish_entry(Delivery* d, const JournalEntry& e) {
    FileIdentity now;
    if (!dump_path_identity(e.name, &now) || !same_file(now, e.dump)) return true;  // never named: exported anew
    MessageHeader record;
    if (!stream_seek(d->hdr, e.record_pos) || read_next_header(d->hdr, &record) != HEADER_SIZE) return true;
    if (record.text_offset() != e.text_offset || record.date_time() != e.date_time) return true;
    record.set_flags(static_cast<uint16_t>(record.flags() | e.mark_bits));
    return write_header_back(d->hdr, record, static_cast<int32_t>(e.record_pos), false);
}

// Finishes a journal that a killed run left. Yields it still open when it
// must stay (a mark could not be written), with *end behind its last entry.
Stream* recover(Delivery* d, Stream* j, int64_t* end) {
    uint8_t head[JOURNAL_HEAD_SIZE], want[JOURNAL_HEAD_SIZE];
    make_head(want, d->area, d->hdr_id);
    bool ok = true;
    *end = 0;
    // A head that is not whole was never synced, so no dump was named after it.
    if (stream_read(j, head, sizeof head) == sizeof head && std::memcmp(head, want, sizeof head) == 0) {
        *end = JOURNAL_HEAD_SIZE;
        JournalEntry e;
        for (int64_t next; read_entry(j, *end, &e, &next); *end = next)
            if (!finish_entry(d, e)) ok = false;
        if (!ok || !stream_sync(d->hdr)) {
            console_out("Can't write %s\n", d->hdr_name);
            return j;
        }
    }
    stream_close(j);
    remove_dump_file(d->journal_path);
    return nullptr;
}

}  // namespace

namespace {

// Appends one entry to the batch's bytes.
void add_entry(std::vector<uint8_t>* out, const JournalNote& n) {
    size_t name_len = std::strlen(n.dump_path);
    size_t at = out->size();
    out->resize(at + JOURNAL_ENTRY_FIXED + name_len + 4);
    uint8_t* e = out->data() + at;
    std::memcpy(e, ENTRY_MAGIC, 4);
    store_u32le(e + 4, static_cast<uint32_t>(n.record_pos));
    store_u16le(e + 8, n.mark_bits);
    store_u16le(e + 10, static_cast<uint16_t>(name_len));
    store_u32le(e + 12, n.record->text_offset());
    store_u32le(e + 16, n.record->date_time());
    store_u64le(e + 20, n.id.volume);
    store_u64le(e + 28, n.id.file);
    store_u64le(e + 36, n.id.size);
    std::memcpy(e + JOURNAL_ENTRY_FIXED, n.dump_path, name_len);
    store_u32le(e + JOURNAL_ENTRY_FIXED + name_len, checksum(e, JOURNAL_ENTRY_FIXED + name_len));
}

}  // namespace

void begin_delivery(Delivery* d, Stream* hdr, const char* hdr_name, int32_t area, const char* output_dir) {
    d->hdr = hdr;
    d->hdr_name = hdr_name;
    d->area = area;
    if (!stream_identity(hdr, &d->hdr_id)) d->hdr_id = FileIdentity{};
    const unsigned long number = static_cast<unsigned long>(static_cast<uint32_t>(area));
    const auto volume = static_cast<unsigned long long>(d->hdr_id.volume);
    const auto file = static_cast<unsigned long long>(d->hdr_id.file);
    // The output directory holds at most 511 characters: the names fit.
    char prefix[WORK_PATH_SIZE - 16];
    std::snprintf(prefix, sizeof prefix, "%s\\.dorvex-%08lx-%llx-%llx", output_dir, number, volume, file);
    std::snprintf(d->journal_path, WORK_PATH_SIZE, "%s.jnl", prefix);
    for (int k = 0; k < WORK_FILES; ++k) std::snprintf(d->work_paths[k], WORK_PATH_SIZE, "%s-%d.tmp", prefix, k);
    if (Stream* j = open_work_file(d->journal_path, false)) {
        d->journal = recover(d, j, &d->journal_end);
        d->marks_failed = d->journal != nullptr;
        stream_seek(hdr, 0);
    }
    // The area lock is held: work files here are a killed run's.
    for (int k = 0; k < WORK_FILES; ++k) discard_work_dump(d, k);
}

Stream* create_work_dump(Delivery* d, int k, CreateStatus* status) {
    const char* path = d->work_paths[k];
    Stream* s = create_dump_file(path, status);
    if (!s && *status == CreateStatus::NAME_TAKEN && remove_dump_file(path)) s = create_dump_file(path, status);
    return s;
}

void discard_work_dump(Delivery* d, int k) { remove_dump_file(d->work_paths[k]); }

bool open_journal(Delivery* d) {
    if (d->journal) return true;
    d->journal = open_work_file(d->journal_path, true);
    if (!d->journal) return false;
    uint8_t head[JOURNAL_HEAD_SIZE];
    make_head(head, d->area, d->hdr_id);
    if (!d->dir) d->dir = open_dump_directory(d->journal_path);
    // Its own name must last before any dump is named after it.
    if (stream_write(d->journal, head, sizeof head) && stream_sync(d->journal) &&
        sync_work_file_name(d->dir, d->journal_path)) {
        d->journal_end = JOURNAL_HEAD_SIZE;
        return true;
    }
    stream_close(d->journal);
    d->journal = nullptr;
    remove_dump_file(d->journal_path);
    return false;
}

bool journal_dumps(Delivery* d, const JournalNote* notes, int n) {
    d->entries.clear();
    for (int i = 0; i < n; ++i) {
        if (std::strlen(notes[i].dump_path) > JOURNAL_NAME_MAX) return false;
        add_entry(&d->entries, notes[i]);
    }
    // An entry not wholly written is never taken: the checksum tells.
    if (!d->journal || !stream_seek(d->journal, d->journal_end) ||
        !stream_write(d->journal, d->entries.data(), d->entries.size()) || !stream_sync(d->journal))
        return false;
    d->journal_end += static_cast<int64_t>(d->entries.size());
    return true;
}

CreateStatus name_dump(Delivery* d, int k, const char* dump_path) {
    return rename_dump_file(d->work_paths[k], dump_path);
}

bool sync_dump_names(Delivery* d, const char* a_dump_path) {
    if (!d->dir) d->dir = open_dump_directory(a_dump_path);
    return sync_dump_directory(d->dir, a_dump_path);
}

void end_delivery(Delivery* d) {
    if (d->journal) {
        bool done = !d->marks_failed;
        if (done && !stream_sync(d->hdr)) {
            console_out("Can't write %s\n", d->hdr_name);
            done = false;
        }
        stream_close(d->journal);
        d->journal = nullptr;
        if (done) remove_dump_file(d->journal_path);
    }
    close_dump_directory(d->dir);
    d->dir = nullptr;
}

}  // namespace dorvex
