// The export run: the area's files opened and locked, what a killed run
// left finished, the header file walked, each due message taken into a
// batch, the batches delivered, everything closed.
#include "export/export.h"

#include <memory>

#include "export/batch.h"
#include "export/pipeline.h"
#include "export/recovery.h"
#include "msgbase/header.h"
#include "msgbase/huffman.h"

namespace dorvex {

namespace {

struct RunFiles {
    Stream* hdr = nullptr;
    Stream* txt = nullptr;
};

// Opens the area's two files as the run wants them, the header file
// locked; false, with the run's result in *early and nothing left open,
// where the run ends before the walk.
bool open_run_files(const char* hdr_name, const char* txt_name, const RunOptions& options, const TargetProfile& profile,
               RunFiles* f, ExportResult* early) {
    f->hdr = open_base_file(hdr_name, OpenMode::UPDATE);
    if (!f->hdr) {
        console_out("Can't open %s\n", hdr_name);
        *early = {true, 0};
        return false;
    }
    f->txt = open_base_file(txt_name, OpenMode::READ);
    if (!f->txt) {
        // A missing text file is a run that took no message, not a failure.
        console_out("Can't open %s\n", txt_name);
        stream_close(f->hdr);
        *early = {false, 0};
        return false;
    }
    if (options.big_buffer) {
        if (!stream_set_buffer(f->txt, profile.STREAM_BUFFER_SIZE, profile.buffer_set_can_fail)) {
            console_out("Could not set file buffer for %s\n", txt_name);
            console_out("Cannot proceed!\nTry running without -B\n");
            stream_close(f->hdr);
            stream_close(f->txt);
            *early = {true, 0};
            return false;
        }
        if (options.debug) console_out("%uk buffer set for %s\n", profile.STREAM_BUFFER_SIZE, txt_name);
    }
    // One run per area: a second one waits, then finds what the first left.
    // Another program that locks the whole file makes it wait too.
    LockStatus lock = lock_area(f->hdr, false);
    if (lock == LockStatus::BUSY) {
        console_out("Waiting for a lock on %s\n", hdr_name);
        lock = lock_area(f->hdr, true);
    }
    if (lock != LockStatus::LOCKED) {
        console_out("Can't lock %s\n", hdr_name);
        stream_close(f->hdr);
        stream_close(f->txt);
        *early = {true, 0};
        return false;
    }
    return true;
}

}  // namespace

ExportResult export_area(int32_t area, const RunOptions& options, const TargetProfile& profile) {
    const uint32_t clock = calendar_seconds();
    build_decode_tree();
    uint16_t mark_bits = 0;
    if (!options.no_delete) mark_bits |= HDR_DELETED;
    if (!options.no_mark) mark_bits |= HDR_EXPORTED;
    char hdr_name[16], txt_name[16];
    area_file_name(area, "hdr", hdr_name);
    area_file_name(area, "txt", txt_name);
    RunFiles f;
    ExportResult early;
    if (!open_run_files(hdr_name, txt_name, options, profile, &f, &early)) return early;

    std::unique_ptr<RunContext> run(
        new RunContext{options, profile, f.txt, stream_share(f.hdr), hdr_name, txt_name, mark_bits, false});
    RunContext* r = run.get();
    begin_dump_names(&r->names, options, profile, clock);
    const LockStatus lock =
        begin_delivery(&r->delivery, f.hdr, f.txt, hdr_name, area, options.output_dir, options.dump_ext);
    // From here the run has files of its own in the output directory: the
    // lock file, then its journal and work files. An interrupt waits until
    // the run has finished what it began and cleared them away; the walk
    // looks for one at every record. Not before: a wait for the lock file
    // must end on one.
    hold_interrupts();
    if (lock == LockStatus::LOCKED) recover(&r->delivery);
    // Asked of a name in the output directory: where that lies in memory,
    // there is no disk to start writing to or to wait for.
    r->disk = writeback_pays(r->delivery.journal_path);
    auto pipeline = std::make_unique<Pipeline>();
    Batch* batch = begin_pipeline(pipeline.get(), r);

    int32_t export_count = 0;
    int32_t record_pos = 0;
    MessageHeader record;
    bool fatal = false;
    size_t short_piece = 0;
    // A held interrupt ends the walk; what it has begun is delivered.
    while (!interrupt_pending()) {
        const size_t got = read_next_header(f.hdr, &record);
        // A record that cannot be read stops the run: nothing after it is
        // exported, so that a later run finds every message it passed over.
        // A read that failed gave less than a record.
        if (got < HEADER_SIZE && read_failed(f.hdr, hdr_name)) {
            fatal = true;
            break;
        }
        if (got == 0) break;
        if (got < HEADER_SIZE) {
            short_piece = got;
            break;
        }
        if (options.debug)
            console_out("Read hdr from %ld, now at %ld\n", static_cast<long>(record_pos),
                        static_cast<long>(stream_tell(f.hdr)));
        if (is_due(record.flags(), options.include_exported != 0)) {
            fatal = !begin_slot(r, batch, record, record_pos, &export_count);
            if (fatal) break;
            if (batch_full(*batch)) batch = hand_over(pipeline.get(), batch, true);
        }
        record_pos = static_cast<int32_t>(stream_tell(f.hdr));
    }
    end_pipeline(pipeline.get(), batch);
    // A piece shorter than a record is no record: the walk ended there.
    if (short_piece)
        console_out("Ignoring %u bytes at the end of %s\n", static_cast<unsigned>(short_piece), hdr_name);
    end_dump_names(&r->names);
    end_delivery(&r->delivery);
    stream_close(r->marks);
    stream_close(f.txt);
    stream_close(f.hdr);
    // An interrupt held till now takes its action here, once the run has
    // finished what it began and cleared its files away.
    release_interrupts();
    return {fatal, export_count};
}

}  // namespace dorvex
