#include "export/export.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    while (listed ? dump_name_listed(listed, *dump_counter - 1) : path_exists(path)) {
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
    char work_path[WORK_PATH_SIZE] = "";
    Stream* dump = nullptr;  // open until synced
    DumpSums sums;
    bool ok = false;         // on its way to be named and marked
    bool named = false;
    std::vector<int64_t> noted;  // where its entries begin in the journal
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
    JournalEntry notes[BATCH_MAX]{};  // the deliverer's, used by every batch in turn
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

// A slot's dump that fails before the journal notes it: its work file goes.
void drop_slot(Batch* b, int k) {
    Slot* s = &b->slots[k];
    remove_file(s->work_path);
    s->ok = false;
    console_hold(&s->lines);
    console_out("Can't write %s\n", s->dump_path);
}

// A slot's dump that fails once the journal may note it: it is taken back
// to its work name, so that nobody takes it meanwhile, its entries are
// cancelled, and only then does it go. Where a step fails, the dump stays as
// far as it got and its entry with it: the next run names it and marks its
// message. Without marks there is no journal, and a named dump just goes.
void take_back_slot(Run* r, Batch* b, int k) {
    Delivery* d = &r->delivery;
    Slot* s = &b->slots[k];
    s->ok = false;
    console_hold(&s->lines);
    console_out("Can't write %s\n", s->dump_path);
    if (s->noted.empty()) {
        remove_file(s->named ? s->dump_path : s->work_path);
        s->named = false;
        return;
    }
    if (s->named && rename_noreplace(s->dump_path, s->work_path) != RenameStatus::RENAMED) {
        d->keep_journal = true;
        s->named = false;
        return;
    }
    s->named = false;
    if (!cancel_entries(d, s->noted.data(), s->noted.size())) {
        keep_work_file(d, s->work_path);
        return;
    }
    remove_file(s->work_path);
}

// What the journal notes of a slot's dump.
void note_of(const Run* r, const Slot& s, JournalEntry* e) {
    e->record_pos = static_cast<uint32_t>(s.record_pos);
    e->mark_bits = r->mark_bits;
    e->new_style = r->options.new_style != 0;
    e->message = {identity_of_head(s.record), s.sums.text};
    e->dump_size = s.sums.size;
    e->dump_sum = s.sums.bytes;
    e->work_name = name_in_output(&r->delivery, s.work_path);
    e->dump_name = name_in_output(&r->delivery, s.dump_path);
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
    s.noted.clear();
    s.lines.clear();
    s.after.clear();
    console_hold(&s.lines);
    next_dump_name(r, s.dump_path);
    seek_message_text(r->txt, record);
    ++*export_count;
    CreateStatus status;
    const int work = b->first_work + k;  // its work file
    Stream* dump = create_work_dump(&r->delivery, work, s.dump_path, s.work_path, &status);
    bool fatal = false;
    if (!dump) {
        console_out("Can't create %s\n", s.dump_path);
    } else if (o.big_buffer && !stream_set_buffer(dump, r->profile.STREAM_BUFFER_SIZE, r->profile.buffer_set_can_fail)) {
        console_out("Unable to set buffer for %s\n", s.dump_path);
        console_out("Data could not be written to disk\n");
        stream_close(dump);
        remove_file(s.work_path);
        fatal = true;
    } else {
        if (o.big_buffer && o.debug)
            console_out("%dk buffer set for %s\n", static_cast<int>(r->profile.STREAM_BUFFER_SIZE), s.dump_path);
        // Written, and on its way out; its buffer is not needed any more.
        if (write_dump(dump, record, r->txt, o, &r->line, &r->dump_buffer, &s.sums) &&
            (!r->writeback || stream_start_writeback(dump)) && stream_set_buffer(dump, 0, false)) {
            s.dump = dump;
            s.ok = true;
            b->bytes += static_cast<int64_t>(s.sums.size);
        } else {
            stream_close(dump);
            drop_slot(b, k);
        }
    }
    console_hold(&s.after);
    return !fatal;
}

bool batch_full(const Batch& b) {
    return b.n == BATCH_MAX || b.bytes >= BATCH_BYTES || monotonic_ms() - b.started >= BATCH_MS;
}

// The paths of the slots that are still on their way, or named.
size_t paths_of(Batch* b, bool named, const char* (&out)[BATCH_MAX]) {
    size_t n = 0;
    for (int k = 0; k < b->n; ++k) {
        const Slot& s = b->slots[k];
        if (named ? s.named : s.ok) out[n++] = named ? s.dump_path : s.work_path;
    }
    return n;
}

// Delivers the batch in the order delivery.h gives, then writes its console
// lines out in the order of the walk. A failed sync of a dump fails only its
// message; a failed directory sync or journal fails every message of the
// batch still on its way.
void deliver(Run* r, Batch* b) {
    Delivery* d = &r->delivery;
    const char* paths[BATCH_MAX];
    // 1. Every dump's data on stable storage.
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (!s.ok) continue;
        bool ok = stream_sync(s.dump);
        ok = stream_close(s.dump) && ok;
        s.dump = nullptr;
        if (!ok) drop_slot(b, k);
    }
    if (r->mark_bits) {
        // 2. The work files' names, so that no entry names a work file that
        // a power cut takes back; 3. one entry for each dump, in one write.
        size_t m = paths_of(b, false, paths);
        bool noted = m == 0;
        if (m > 0 && !sync_folders(d, paths, m)) {
            // Nothing noted yet: the work files go.
        } else if (m > 0 && !b->journal_ok) {
            int first = 0;
            while (!b->slots[first].ok) ++first;
            console_hold(&b->slots[first].lines);
            console_out("Can't create %s\n", d->journal_path);
        } else if (m > 0) {
            JournalEntry* notes = r->notes;
            int64_t at[BATCH_MAX];
            int n = 0;
            for (int k = 0; k < b->n; ++k)
                if (b->slots[k].ok) note_of(r, b->slots[k], &notes[n++]);
            const Noted result = note_dumps(d, notes, n, at);
            noted = result == Noted::NOTED;
            for (int k = 0, i = 0; k < b->n; ++k) {
                Slot& s = b->slots[k];
                if (!s.ok) continue;
                if (noted) {
                    s.noted.push_back(at[i++]);
                } else if (result == Noted::UNSURE) {
                    // Perhaps noted: the work file stays for the next run.
                    keep_work_file(d, s.work_path);
                    s.ok = false;
                    console_hold(&s.lines);
                    console_out("Can't write %s\n", s.dump_path);
                }
            }
        }
        if (!noted)
            for (int k = 0; k < b->n; ++k)
                if (b->slots[k].ok) drop_slot(b, k);
    }
    // 4. The names, never over an existing file.
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        while (s.ok && !s.named) {
            const RenameStatus named = rename_noreplace(s.work_path, s.dump_path);
            if (named == RenameStatus::RENAMED) {
                s.named = true;
            } else if (named == RenameStatus::NAME_TAKEN) {
                // Taken since it was tested: the next free number, noted anew
                // before the rename.
                console_hold(&s.lines);
                next_dump_name(r, s.dump_path);
                if (r->mark_bits) {
                    note_of(r, s, &r->notes[0]);
                    int64_t at;
                    const Noted result = note_dumps(d, &r->notes[0], 1, &at);
                    if (result == Noted::NOTED) s.noted.push_back(at);
                    if (result != Noted::NOTED) take_back_slot(r, b, k);
                }
            } else {
                take_back_slot(r, b, k);
            }
        }
    }
    // 5. Every folder that gained a name.
    if (size_t m = paths_of(b, true, paths); m > 0 && !sync_folders(d, paths, m))
        for (int k = 0; k < b->n; ++k)
            if (b->slots[k].named) take_back_slot(r, b, k);
    // 6. The marks.
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (!s.named || !r->mark_bits) continue;
        console_hold(&s.lines);
        if (!mark_record(r->marks, &s.record, s.record_pos, r->mark_bits, r->options.debug != 0)) {
            // The journal stays: the next run marks it without exporting it again.
            console_out("Can't write %s\n", r->hdr_name);
            d->keep_journal = true;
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
// next. While no worker runs, the batch is delivered here, and the walk's
// lines go straight out until its next slot; a held interrupt then ends
// the walk, which checks for one at every record. With more to walk, the first full batch starts the worker, when one
// can be had; from then on the walk's lines are held for its next batch.
Batch* hand_over(Run* r, Batch* b, bool more) {
    if (!r->deliverer && more) r->deliverer = start_worker(deliver_batches, r);
    if (!r->deliverer) {
        deliver(r, b);
        if (!interrupt_pending()) release_interrupts();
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
    // Another run of the area, or a program that locks the whole file.
    LockStatus lock = lock_area(hdr, false);
    if (lock == LockStatus::BUSY) {
        console_out("Waiting for a lock on %s\n", hdr_name);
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
    begin_delivery(&r->delivery, hdr, txt, hdr_name, area, options.output_dir);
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
        if (is_due(record.flags(), options.include_exported != 0)) {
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
    // An interrupt held till now takes its action here, once the run has
    // finished what it began and cleared its files away.
    release_interrupts();
    return {fatal, export_count};
}

}  // namespace dorvex
