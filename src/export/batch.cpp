// The batch: each dump written by the walk, then the whole batch delivered
// in the order deliver gives, step by step.
#include "export/batch.h"

namespace dorvex {

namespace {

constexpr int64_t BATCH_BYTES = int64_t{4} << 20;
constexpr uint64_t BATCH_MS = 200;

// How a slot that fails leaves its files.
enum class Left { AS_THEY_ARE, NOTHING };

// The one way out of a slot that fails, wherever it is: its line, and its
// files gone as far as the journal allows. Before any entry notes it, its
// work file (or its dump, when there is no journal) just goes. Once the
// journal notes it, a named dump is first taken back to its work name, so
// that nobody takes it meanwhile, its entries are cancelled, and only then
// does it go; where a step fails, the dump stays as far as it got and its
// entry with it: the next run names it and marks its message. Where the
// journal may note it (a write that failed part way), everything is left
// as it is, for the next run.
void fail_slot(RunContext* r, Slot* s, Left left = Left::NOTHING) {
    Delivery* d = &r->delivery;
    const bool named = s->state == SlotState::NAMED;
    s->state = SlotState::FAILED;
    console_hold(&s->lines);
    console_out("Can't write %s\n", s->dump_path);
    const char* work_in_out = name_in_output(d, s->work_path);
    if (left == Left::AS_THEY_ARE) {
        keep_work_file(d, work_in_out);
    } else if (s->noted.empty()) {
        remove_in(d->out, named ? name_in_output(d, s->dump_path) : work_in_out);
    } else if (named &&
               rename_in(d->out, name_in_output(d, s->dump_path), work_in_out, s->by_link) != RenameStatus::RENAMED) {
        d->keep_journal = true;
    } else if (!cancel_entries(d, s->noted.data(), s->noted.size())) {
        keep_work_file(d, work_in_out);
    } else {
        remove_in(d->out, work_in_out);
    }
}

// What the journal notes of a slot's dump.
void note_of(const RunContext* r, const Slot& s, JournalEntry* e) {
    e->record_pos = static_cast<uint32_t>(s.record_pos);
    e->mark_bits = r->mark_bits;
    e->new_style = r->options.new_style != 0;
    e->by_link = false;  // how the names are given: step 3 tells
    e->message = {identity_of_head(s.record), s.sums.text};
    e->dump_size = s.sums.size;
    e->dump_sum = s.sums.bytes;
    e->work_name = name_in_output(&r->delivery, s.work_path);
    e->dump_name = name_in_output(&r->delivery, s.dump_path);
}

// The dump paths of the slots named.
size_t named_paths(const Batch* b, const char* (&out)[BATCH_MAX]) {
    size_t n = 0;
    for (int k = 0; k < b->n; ++k)
        if (b->slots[k].state == SlotState::NAMED) out[n++] = b->slots[k].dump_path;
    return n;
}

// The work paths of the slots on their way.
size_t work_paths(const Batch* b, const char* (&out)[BATCH_MAX]) {
    size_t n = 0;
    for (int k = 0; k < b->n; ++k)
        if (b->slots[k].state == SlotState::WRITTEN) out[n++] = b->slots[k].work_path;
    return n;
}

}  // namespace

bool read_failed(const Stream* s, const char* name) {
    std::string why;
    if (!stream_read_failed(s, &why)) return false;
    console_out("Can't read %s: %s\n", name, why.c_str());
    return true;
}

namespace {

// Removes a slot's work file that never got into the journal: a dump
// that the run stops at, not a failed one (that is fail_slot's).
void remove_work_dump(RunContext* r, const Slot& s) {
    remove_in(r->delivery.out, name_in_output(&r->delivery, s.work_path));
}

}  // namespace

bool begin_slot(RunContext* r, Batch* b, const MessageHeader& record, int32_t record_pos, int32_t* export_count) {
    const RunOptions& o = r->options;
    if (b->n == 0) {
        b->started = monotonic_ms();
        // Made before the batch's dumps take the room on the disk. delivery.h
        // says why the walk, and only the walk, makes it.
        b->journal_ok = !r->mark_bits || open_journal(&r->delivery);
    }
    const int k = b->n++;
    Slot& s = b->slots[k];
    s.record = record;
    s.record_pos = record_pos;
    s.work = b->first_work + k;
    s.state = SlotState::FAILED;
    s.by_link = false;
    s.dump = nullptr;
    s.noted.clear();
    s.lines.clear();
    s.lines_after.clear();
    console_hold(&s.lines);
    next_dump_name(&r->names, s.dump_path);
    work_path(&r->delivery, s.work, s.dump_path, s.work_path);
    seek_message_text(r->txt, record);
    ++*export_count;
    CreateStatus status;
    Stream* dump = create_work_dump(&r->delivery, s.work, s.work_path, &status);
    bool fatal = false;
    if (!dump) {
        console_out("Can't create %s\n", s.dump_path);
    } else if (o.big_buffer && !stream_set_buffer(dump, r->profile.STREAM_BUFFER_SIZE, r->profile.buffer_set_can_fail)) {
        console_out("Unable to set buffer for %s\n", s.dump_path);
        console_out("Data could not be written to disk\n");
        stream_close(dump);
        remove_work_dump(r, s);
        fatal = true;
    } else {
        if (o.big_buffer && o.debug)
            console_out("%dk buffer set for %s\n", static_cast<int>(r->profile.STREAM_BUFFER_SIZE), s.dump_path);
        // Written, and on its way out; its buffer is not needed any more.
        const bool written = write_dump(dump, record, r->txt, o, &r->line, &r->dump_buffer, &s.sums);
        if (read_failed(r->txt, r->txt_name)) {
            // A text that cannot be read whole is no dump: it goes, the
            // message stays unmarked, and the run stops here.
            stream_close(dump);
            remove_work_dump(r, s);
            fatal = true;
        } else if (written && (!r->disk || stream_start_writeback(dump)) && stream_set_buffer(dump, 0, false)) {
            s.dump = dump;
            s.state = SlotState::WRITTEN;
            b->bytes += static_cast<int64_t>(s.sums.size);
        } else {
            stream_close(dump);
            fail_slot(r, &s);
        }
    }
    console_hold(&s.lines_after);
    return !fatal;
}

bool batch_full(const Batch& b) {
    return b.n == BATCH_MAX || b.bytes >= BATCH_BYTES || monotonic_ms() - b.started >= BATCH_MS;
}

// A batch is delivered in this order, each step for every slot still on
// its way, so that the next run finds every dump either noted at its work
// name or named, and its message marked only once the name lasts:
//   1. every dump's data synced; a dump that fails fails alone;
//   2. the folders of the work files synced, so that no entry names a work
//      file that a power cut takes back;
//   3. the journal notes every dump, in one synced write: the record's
//      identity and marks, the work file's and the dump's names, the dump's
//      size and checksum;
//   4. each work file gets its dump's name, never over an existing file;
//   5. every folder that gained a name synced; where that fails, the batch
//      does;
//   6. the messages marked. The header file is synced at the end of the
//      run, before the journal goes (end_delivery).
// Without marks there is nothing to note: steps 2 and 3 are left out. A
// slot that fails leaves by fail_slot and takes no later step.
void deliver(RunContext* r, Batch* b) {
    Delivery* d = &r->delivery;
    const char* paths[BATCH_MAX];
    // 1. The dumps' data, their syncs waited for together on a disk, made
    // in turn on this thread in memory.
    {
        Stream* dumps[BATCH_MAX] = {};
        Slot* of[BATCH_MAX] = {};
        bool ok[BATCH_MAX];
        size_t m = 0;
        for (int k = 0; k < b->n; ++k)
            if (b->slots[k].state == SlotState::WRITTEN) {
                of[m] = &b->slots[k];
                dumps[m++] = b->slots[k].dump;
            }
        stream_sync_all(dumps, m, ok, r->disk);
        for (size_t i = 0; i < m; ++i) {
            ok[i] = stream_close(dumps[i]) && ok[i];
            of[i]->dump = nullptr;
            if (!ok[i]) fail_slot(r, of[i]);
        }
    }
    // Each slot's entry, in the order of the slots on their way: step 3
    // notes them, step 4 starts from them. Past this point the slots on
    // their way all go on, or none does.
    int n = 0;
    for (int k = 0; k < b->n; ++k)
        if (b->slots[k].state == SlotState::WRITTEN) note_of(r, b->slots[k], &r->notes[n++]);
    // 2. The work files' folders.
    if (const size_t m = r->mark_bits ? work_paths(b, paths) : 0; m > 0) {
        Noted noted = Noted::NOT_NOTED;
        if (!sync_folders(d, paths, m)) {
            // Nothing is noted yet: the work files go.
        } else if (!b->journal_ok) {
            // Named before the lines of the messages it fails.
            int first = 0;
            while (b->slots[first].state != SlotState::WRITTEN) ++first;
            console_hold(&b->slots[first].lines);
            console_out("Can't create %s\n", d->journal_path);
        } else {
            // 3. One entry for each dump, in one write.
            int64_t at[BATCH_MAX];
            const bool by_link = names_by_link(d->out);
            for (int i = 0; i < n; ++i) r->notes[i].by_link = by_link;
            noted = note_dumps(d, r->notes, n, at);
            for (int k = 0, i = 0; noted == Noted::NOTED && k < b->n; ++k)
                if (b->slots[k].state == SlotState::WRITTEN) b->slots[k].noted.push_back(at[i++]);
        }
        for (int k = 0; noted != Noted::NOTED && k < b->n; ++k)
            if (b->slots[k].state == SlotState::WRITTEN)
                fail_slot(r, &b->slots[k], noted == Noted::UNSURE ? Left::AS_THEY_ARE : Left::NOTHING);
    }
    // 4. The names. One taken since it was tested gives the next free
    // number, noted before the rename.
    for (int k = 0, i = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (s.state != SlotState::WRITTEN) continue;
        JournalEntry& e = r->notes[i++];
        const RenameStatus named = name_dump(d, &e, r->mark_bits != 0, &s.noted, [r, &s](std::string* name) {
            console_hold(&s.lines);
            next_dump_name(&r->names, s.dump_path);
            *name = name_in_output(&r->delivery, s.dump_path);
        });
        s.by_link = e.by_link;
        if (named == RenameStatus::RENAMED)
            s.state = SlotState::NAMED;
        else
            fail_slot(r, &s);
    }
    // 5. The folders that gained names.
    if (const size_t m = named_paths(b, paths); m > 0 && !sync_folders(d, paths, m))
        for (int k = 0; k < b->n; ++k)
            if (b->slots[k].state == SlotState::NAMED) fail_slot(r, &b->slots[k]);
    // 6. The marks.
    for (int k = 0; k < b->n; ++k) {
        Slot& s = b->slots[k];
        if (s.state != SlotState::NAMED || !r->mark_bits) continue;
        console_hold(&s.lines);
        if (!mark_record(r->marks, &s.record, s.record_pos, r->mark_bits, r->options.debug != 0)) {
            // The journal stays: the next run marks it without exporting it again.
            console_out("Can't write %s\n", r->hdr_name);
            d->keep_journal = true;
        }
    }
    console_hold(nullptr);
    console_write_held(b->lines_before);
    for (int k = 0; k < b->n; ++k) {
        console_write_held(b->slots[k].lines);
        console_write_held(b->slots[k].lines_after);
    }
    b->lines_before.clear();
    b->n = 0;
    b->bytes = 0;
}

}  // namespace dorvex
