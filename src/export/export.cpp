#include "export/export.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "export/delivery.h"
#include "export/dump.h"
#include "msgbase/header.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

namespace dorvex {

void find_dump_path(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                    const TargetProfile& profile) {
    // "%s\\%08lx.%s". The command line keeps directory and extension within
    // 245 characters together, so the path always fits its buffer.
    static const char HEX[] = "0123456789abcdef";
    size_t dir_len = std::strlen(options.output_dir), ext_len = std::strlen(options.dump_ext);
    if (dir_len + ext_len + 10 < DUMP_PATH_SIZE) {
        char* p = path;
        std::memcpy(p, options.output_dir, dir_len);
        p += dir_len;
        *p++ = '\\';
        for (int shift = 28; shift >= 0; shift -= 4) *p++ = HEX[(*dump_counter >> shift) & 0xF];
        *p++ = '.';
        std::memcpy(p, options.dump_ext, ext_len + 1);
    } else {
        path[0] = '\0';
    }
    if (profile.NAME_TRY_PAUSE_MS) pause_ms(profile.NAME_TRY_PAUSE_MS);
    ++*dump_counter;
}

bool skip_taken_names(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                      const TargetProfile& profile, const DumpNameList* listed) {
    bool taken = false;
    // The candidate in path has the number before the counter.
    while (listed ? dump_name_listed(listed, *dump_counter - 1) : dump_path_exists(path)) {
        find_dump_path(path, dump_counter, options, profile);
        taken = true;
    }
    return taken;
}

namespace {

// The bounds of a batch besides BATCH_MAX messages: the bytes of its dumps,
// and the time since its first message was begun.
constexpr int64_t BATCH_BYTES = int64_t{4} << 20;
constexpr uint64_t BATCH_MS = 200;

// One message of a batch on its way: its record, its dump, and the console
// lines that belong to it, held until the batch is done.
struct Slot {
    MessageHeader record;
    int32_t record_pos = 0;
    char dump_path[DUMP_PATH_SIZE] = "";
    Stream* dump = nullptr;  // open until synced
    FileIdentity id;
    bool ok = false;         // on its way to be named and marked
    bool named = false;
    std::string lines;       // its own console lines
    std::string after;       // those of the records read after it
};

struct Batch {
    Slot slots[BATCH_MAX];
    int n = 0;
    int64_t bytes = 0;
    uint64_t started = 0;
    bool journal_ok = true;
};

struct Run {
    const RunOptions& options;
    const TargetProfile& profile;
    Stream* hdr;
    Stream* txt;
    const char* hdr_name;
    uint16_t mark_bits;
    uint32_t dump_counter;
    bool writeback;  // starting a dump's writeback early pays: there is a disk
    Delivery delivery;
    DumpNameList* names = nullptr;  // the output directory's, listed at the first name
    bool names_listed = false;
    LineBuffer line{};  // the decoder may read stale bytes past a record, never take them
    DumpBuffer dump_buffer;
};

// The next free dump name, tested as it is chosen, so that the numbers come
// out as one message after the other would take them.
void next_dump_name(Run* r, char (&path)[DUMP_PATH_SIZE]) {
    find_dump_path(path, &r->dump_counter, r->options, r->profile);
    if (!r->names_listed) {
        r->names = list_dump_names(path, std::strlen(r->options.output_dir) + 1, r->dump_counter - 1);
        r->names_listed = true;
    }
    skip_taken_names(path, &r->dump_counter, r->options, r->profile, r->names);
}

// A slot's dump goes: its work file, or its name once given, and the line.
void fail_slot(Run* r, Slot* s, int k) {
    if (s->named)
        remove_dump_file(s->dump_path);
    else
        discard_work_dump(&r->delivery, k);
    s->ok = s->named = false;
    console_hold(&s->lines);
    console_out("Can't write %s\n", s->dump_path);
}

// Takes the selected record into the batch: its name, its work file and
// its dump written, on their way to the disk. False after the fatal failure
// of a stream buffer that cannot be had.
bool begin_slot(Run* r, Batch* b, const MessageHeader& record, int32_t record_pos, int32_t* export_count) {
    const RunOptions& o = r->options;
    if (b->n == 0) {
        // An interrupt waits until the batch is delivered and marked, or left.
        hold_interrupts();
        b->started = monotonic_ms();
        b->journal_ok = !r->mark_bits || open_journal(&r->delivery);
    }
    const int k = b->n++;
    Slot& s = b->slots[k];
    s.record = record;
    s.record_pos = record_pos;
    s.ok = s.named = false;
    s.dump = nullptr;
    s.lines.clear();
    s.after.clear();
    console_hold(&s.lines);
    next_dump_name(r, s.dump_path);
    seek_message_text(r->txt, record);
    ++*export_count;
    CreateStatus status;
    Stream* dump = create_work_dump(&r->delivery, k, &status);
    bool fatal = false;
    if (!dump) {
        console_out("Can't create %s\n", s.dump_path);
    } else if (o.big_buffer && !stream_set_buffer(dump, r->profile.STREAM_BUFFER_SIZE, r->profile.buffer_set_can_fail)) {
        console_out("Unable to set buffer for %s\n", s.dump_path);
        console_out("Data could not be written to disk\n");
        stream_close(dump);
        discard_work_dump(&r->delivery, k);
        fatal = true;
    } else {
        if (o.big_buffer && o.debug)
            console_out("%dk buffer set for %s\n", static_cast<int>(r->profile.STREAM_BUFFER_SIZE), s.dump_path);
        // Written, and on its way out; its buffer is not needed any more.
        if (write_dump(dump, record, r->txt, o, &r->line, &r->dump_buffer) && (!r->writeback || stream_start_writeback(dump)) &&
            stream_set_buffer(dump, 0, false)) {
            s.dump = dump;
            s.ok = true;
            b->bytes += stream_tell(dump);
        } else {
            stream_close(dump);
            fail_slot(r, &s, k);
        }
    }
    console_hold(&s.after);
    return !fatal;
}

bool batch_full(const Batch& b) {
    return b.n == BATCH_MAX || b.bytes >= BATCH_BYTES || monotonic_ms() - b.started >= BATCH_MS;
}

// Delivers the batch: every dump synced, the journal notes them all in one
// write, each gets its name, the directory is synced once, and the marks
// follow; then the batch's console lines go out in the order of the walk.
// A failed sync of a dump fails only its message; a failed journal or
// directory sync fails every message of the batch.
void deliver(Run* r, Batch* b) {
    if (b->n == 0) return;
    Delivery* d = &r->delivery;
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (!s.ok) continue;
        bool ok = stream_sync(s.dump) && stream_identity(s.dump, &s.id);
        ok = stream_close(s.dump) && ok;
        s.dump = nullptr;
        if (!ok) fail_slot(r, &s, k);
    }
    if (r->mark_bits) {
        JournalNote notes[BATCH_MAX];
        int m = 0;
        for (int k = 0; k < b->n; ++k)
            if (b->slots[k].ok)
                notes[m++] = {b->slots[k].record_pos, &b->slots[k].record, r->mark_bits, b->slots[k].dump_path,
                              b->slots[k].id};
        if (m > 0 && (!b->journal_ok || !journal_dumps(d, notes, m)))
            for (int k = 0; k < b->n; ++k)
                if (b->slots[k].ok) fail_slot(r, &b->slots[k], k);
    }
    const char* a_name = nullptr;
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        while (s.ok && !s.named) {
            CreateStatus named = name_dump(d, k, s.dump_path);
            if (named == CreateStatus::CREATED) {
                s.named = true;
                a_name = s.dump_path;
            } else if (named == CreateStatus::NAME_TAKEN) {
                // Taken since it was tested: the next free number, noted anew.
                console_hold(&s.lines);
                next_dump_name(r, s.dump_path);
                JournalNote note{s.record_pos, &s.record, r->mark_bits, s.dump_path, s.id};
                if (r->mark_bits && !journal_dumps(d, &note, 1)) fail_slot(r, &s, k);
            } else {
                fail_slot(r, &s, k);
            }
        }
    }
    if (a_name && !sync_dump_names(d, a_name))
        for (int k = 0; k < b->n; ++k)
            if (b->slots[k].named) fail_slot(r, &b->slots[k], k);
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (!s.named || !r->mark_bits) continue;
        console_hold(&s.lines);
        s.record.set_flags(static_cast<uint16_t>(s.record.flags() | r->mark_bits));
        if (!write_header_back(r->hdr, s.record, s.record_pos, r->options.debug != 0)) {
            // The journal stays: the next run marks it without exporting it again.
            console_out("Can't write %s\n", r->hdr_name);
            d->marks_failed = true;
        }
    }
    console_hold(nullptr);
    for (int k = 0; k < b->n; ++k) {
        console_write_held(b->slots[k].lines);
        console_write_held(b->slots[k].after);
    }
    b->n = 0;
    b->bytes = 0;
    release_interrupts();
}

}  // namespace

ExportResult export_area(int32_t area, const RunOptions& options, const TargetProfile& profile) {
    int32_t export_count = 0;
    int32_t record_pos = 0;
    uint32_t dump_counter = calendar_seconds();
    build_decode_tree();
    uint16_t mark_bits = 0;
    if (!options.no_delete) mark_bits |= HDR_DELETED;
    if (!options.no_mark) mark_bits |= HDR_EXPORTED;

    char hdr_name[16], txt_name[16];
    area_file_name(area, "hdr", hdr_name);
    area_file_name(area, "txt", txt_name);

    Stream* hdr = open_base_file(hdr_name, OpenMode::UPDATE);
    if (!hdr) {
        console_out("Can't open %s\n", hdr_name);
        return {true, 0};
    }
    Stream* txt = open_base_file(txt_name, OpenMode::READ);
    if (!txt) {
        console_out("Can't open %s\n", txt_name);
        stream_close(hdr);
        return {false, 0};
    }
    if (options.big_buffer) {
        if (!stream_set_buffer(txt, profile.STREAM_BUFFER_SIZE, profile.buffer_set_can_fail)) {
            console_out("Could not set file buffer for %s\n", txt_name);
            console_out("Cannot proceed!\nTry running without -B\n");
            stream_close(hdr);
            stream_close(txt);
            return {true, 0};
        }
        if (options.debug) console_out("%uk buffer set for %s\n", profile.STREAM_BUFFER_SIZE, txt_name);
    }

    // One run per area: a second one waits, then finds what the first left.
    LockStatus lock = lock_area(hdr, false);
    if (lock == LockStatus::BUSY) {
        console_out("Waiting for another run on %s\n", hdr_name);
        lock = lock_area(hdr, true);
    }
    if (lock != LockStatus::LOCKED) {
        console_out("Can't lock %s\n", hdr_name);
        stream_close(hdr);
        stream_close(txt);
        return {true, 0};
    }
    Run run{options, profile, hdr, txt, hdr_name, mark_bits, dump_counter, true, {}, nullptr, false, {}, {}};
    begin_delivery(&run.delivery, hdr, hdr_name, area, options.output_dir);
    run.writeback = writeback_pays(run.delivery.journal_path);
    auto batch = std::make_unique<Batch>();

    MessageHeader record;
    bool fatal = false;
    for (;;) {
        size_t got = read_next_header(hdr, &record);
        if (got == 0) break;
        if (got < HEADER_SIZE) {
            // A piece shorter than a record is no record: the walk ends here.
            deliver(&run, batch.get());
            console_out("Ignoring %u bytes at the end of %s\n", static_cast<unsigned>(got), hdr_name);
            break;
        }
        if (options.debug)
            console_out("Read hdr from %ld, now at %ld\n", static_cast<long>(record_pos),
                        static_cast<long>(stream_tell(hdr)));
        uint16_t flags = record.flags();
        if (!(flags & HDR_DELETED) && (!(flags & HDR_EXPORTED) || options.include_exported)) {
            fatal = !begin_slot(&run, batch.get(), record, record_pos, &export_count);
            if (fatal) break;
            if (batch_full(*batch)) deliver(&run, batch.get());
        }
        record_pos = static_cast<int32_t>(stream_tell(hdr));
    }
    deliver(&run, batch.get());
    free_dump_name_list(run.names);
    end_delivery(&run.delivery);
    stream_close(txt);
    stream_close(hdr);
    return {fatal, export_count};
}

}  // namespace dorvex
