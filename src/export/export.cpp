#include "export/export.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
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
    int first_work = 0;   // slot k's dump is written to work file first_work + k
    std::string before;   // the walk's console lines before its first slot
    bool journal_ok = true;
    bool handed = false;  // handed over, and not yet delivered
};

// The walk reads the header file through hdr and writes each batch; once a
// batch is full and there is more to walk, a worker delivers the batches,
// marking through marks, while the walk writes the next one. Each side's
// console lines are held with its batch, which the deliverer writes out in
// the order of the walk.
struct Run {
    const RunOptions& options;
    const TargetProfile& profile;
    Stream* hdr;
    Stream* marks;  // the header file, for the deliverer's marks
    Stream* txt;
    const char* hdr_name;
    uint16_t mark_bits;
    uint32_t dump_counter;
    bool writeback;  // starting a dump's writeback early pays: there is a disk
    Delivery delivery{};
    std::mutex names_lock{};        // the walk and a renaming deliverer both take names
    DumpNameList* names = nullptr;  // the output directory's, listed at the first name
    bool names_listed = false;
    LineBuffer line{};  // the decoder may read stale bytes past a record, never take them
    DumpBuffer dump_buffer{};
    Batch batches[2]{};
    Worker* deliverer = nullptr;
    std::mutex lock{};  // over queued, walk_over and each batch's handed
    std::condition_variable changed{};
    Batch* queued = nullptr;  // handed over, not yet taken by the deliverer
    bool walk_over = false;
};

// The next free dump name, tested as it is chosen, so that the numbers come
// out as one message after the other would take them.
void next_dump_name(Run* r, char (&path)[DUMP_PATH_SIZE]) {
    std::lock_guard<std::mutex> hold(r->names_lock);
    find_dump_path(path, &r->dump_counter, r->options, r->profile);
    if (!r->names_listed) {
        r->names = list_dump_names(path, std::strlen(r->options.output_dir) + 1, r->dump_counter - 1);
        r->names_listed = true;
    }
    skip_taken_names(path, &r->dump_counter, r->options, r->profile, r->names);
}

// A slot's dump goes: its work file, or its name once given, and the line.
void fail_slot(Run* r, Batch* b, int k) {
    Slot* s = &b->slots[k];
    if (s->named)
        remove_dump_file(s->dump_path);
    else
        discard_work_dump(&r->delivery, b->first_work + k);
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
        // Made before the batch's dumps take the room on the disk. Once
        // made, only the deliverer writes to it; a walk makes it again only
        // after a batch for which it could not be made, which names nothing.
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
    const int work = b->first_work + k;
    Stream* dump = create_work_dump(&r->delivery, work, &status);
    bool fatal = false;
    if (!dump) {
        console_out("Can't create %s\n", s.dump_path);
    } else if (o.big_buffer && !stream_set_buffer(dump, r->profile.STREAM_BUFFER_SIZE, r->profile.buffer_set_can_fail)) {
        console_out("Unable to set buffer for %s\n", s.dump_path);
        console_out("Data could not be written to disk\n");
        stream_close(dump);
        discard_work_dump(&r->delivery, work);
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
            fail_slot(r, b, k);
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
    Delivery* d = &r->delivery;
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (!s.ok) continue;
        bool ok = stream_sync(s.dump) && stream_identity(s.dump, &s.id);
        ok = stream_close(s.dump) && ok;
        s.dump = nullptr;
        if (!ok) fail_slot(r, b, k);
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
                if (b->slots[k].ok) fail_slot(r, b, k);
    }
    const char* a_name = nullptr;
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        while (s.ok && !s.named) {
            CreateStatus named = name_dump(d, b->first_work + k, s.dump_path);
            if (named == CreateStatus::CREATED) {
                s.named = true;
                a_name = s.dump_path;
            } else if (named == CreateStatus::NAME_TAKEN) {
                // Taken since it was tested: the next free number, noted anew.
                console_hold(&s.lines);
                next_dump_name(r, s.dump_path);
                JournalNote note{s.record_pos, &s.record, r->mark_bits, s.dump_path, s.id};
                if (r->mark_bits && !journal_dumps(d, &note, 1)) fail_slot(r, b, k);
            } else {
                fail_slot(r, b, k);
            }
        }
    }
    if (a_name && !sync_dump_names(d, a_name))
        for (int k = 0; k < b->n; ++k)
            if (b->slots[k].named) fail_slot(r, b, k);
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (!s.named || !r->mark_bits) continue;
        console_hold(&s.lines);
        s.record.set_flags(static_cast<uint16_t>(s.record.flags() | r->mark_bits));
        if (!write_header_back(r->marks, s.record, s.record_pos, r->options.debug != 0)) {
            // The journal stays: the next run marks it without exporting it again.
            console_out("Can't write %s\n", r->hdr_name);
            d->marks_failed = true;
        }
    }
    console_hold(nullptr);
    console_write_held(b->before);
    for (int k = 0; k < b->n; ++k) {
        console_write_held(b->slots[k].lines);
        console_write_held(b->slots[k].after);
    }
    b->before.clear();
    b->n = 0;
    b->bytes = 0;
}

// The worker's loop: each batch as it is handed over, until the walk is over.
void deliver_batches(void* run) {
    Run* r = static_cast<Run*>(run);
    for (;;) {
        Batch* b;
        {
            std::unique_lock<std::mutex> l(r->lock);
            r->changed.wait(l, [r] { return r->queued || r->walk_over; });
            if (!r->queued) return;
            b = r->queued;
            r->queued = nullptr;
        }
        r->changed.notify_all();
        deliver(r, b);
        {
            std::lock_guard<std::mutex> l(r->lock);
            b->handed = false;
        }
        r->changed.notify_all();
    }
}

// Hands the walk's batch over for delivery and yields the one to write
// next. While no worker runs, the batch is delivered here, a held interrupt
// then takes effect, and the walk's lines go straight out until its next
// slot. With more to walk, the first full batch starts the worker, when one
// can be had; from then on the walk's lines are held for its next batch.
Batch* hand_over(Run* r, Batch* b, bool more) {
    if (!r->deliverer && more) r->deliverer = start_worker(deliver_batches, r);
    if (!r->deliverer) {
        deliver(r, b);
        release_interrupts();
        return b;
    }
    Batch* next = b == &r->batches[0] ? &r->batches[1] : &r->batches[0];
    {
        std::unique_lock<std::mutex> l(r->lock);
        r->changed.wait(l, [r] { return !r->queued; });
        b->handed = true;
        r->queued = b;
        r->changed.notify_all();
        r->changed.wait(l, [next] { return !next->handed; });
    }
    console_hold(&next->before);
    return next;
}

// Ends the walk: its last batch delivered, and the worker gone.
void end_walk(Run* r, Batch* b) {
    hand_over(r, b, false);
    if (r->deliverer) {
        {
            std::lock_guard<std::mutex> l(r->lock);
            r->walk_over = true;
        }
        r->changed.notify_all();
        join_worker(r->deliverer);
        r->deliverer = nullptr;
        release_interrupts();
    }
    console_hold(nullptr);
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
    std::unique_ptr<Run> run(new Run{.options = options,
                                     .profile = profile,
                                     .hdr = hdr,
                                     .marks = stream_share(hdr),
                                     .txt = txt,
                                     .hdr_name = hdr_name,
                                     .mark_bits = mark_bits,
                                     .dump_counter = dump_counter,
                                     .writeback = true});
    Run* r = run.get();
    r->batches[1].first_work = BATCH_MAX;
    begin_delivery(&r->delivery, r->marks, hdr_name, area, options.output_dir);
    r->writeback = writeback_pays(r->delivery.journal_path);
    Batch* batch = &r->batches[0];

    MessageHeader record;
    bool fatal = false;
    size_t short_piece = 0;
    // A held interrupt ends the walk; what it has begun is delivered.
    while (!interrupt_pending()) {
        size_t got = read_next_header(hdr, &record);
        if (got == 0) break;
        if (got < HEADER_SIZE) {
            short_piece = got;
            break;
        }
        if (options.debug)
            console_out("Read hdr from %ld, now at %ld\n", static_cast<long>(record_pos),
                        static_cast<long>(stream_tell(hdr)));
        uint16_t flags = record.flags();
        if (!(flags & HDR_DELETED) && (!(flags & HDR_EXPORTED) || options.include_exported)) {
            fatal = !begin_slot(r, batch, record, record_pos, &export_count);
            if (fatal) break;
            if (batch_full(*batch)) batch = hand_over(r, batch, true);
        }
        record_pos = static_cast<int32_t>(stream_tell(hdr));
    }
    end_walk(r, batch);
    // A piece shorter than a record is no record: the walk ended there.
    if (short_piece)
        console_out("Ignoring %u bytes at the end of %s\n", static_cast<unsigned>(short_piece), hdr_name);
    free_dump_name_list(r->names);
    end_delivery(&r->delivery);
    stream_close(r->marks);
    stream_close(txt);
    stream_close(hdr);
    return {fatal, export_count};
}

}  // namespace dorvex
