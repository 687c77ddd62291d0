#include "export/export.h"

#include <cstdio>

#include "export/delivery.h"
#include "export/dump.h"
#include "msgbase/header.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

namespace dorvex {

void find_dump_path(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                    const TargetProfile& profile) {
    // The command line keeps directory and extension within 245 characters
    // together, so the path always fits its buffer.
    if (std::snprintf(path, DUMP_PATH_SIZE, "%s\\%08lx.%s", options.output_dir,
                      static_cast<unsigned long>(*dump_counter), options.dump_ext) < 0)
        path[0] = '\0';
    if (profile.NAME_TRY_PAUSE_MS) pause_ms(profile.NAME_TRY_PAUSE_MS);
    ++*dump_counter;
}

bool skip_taken_names(char (&path)[DUMP_PATH_SIZE], uint32_t* dump_counter, const RunOptions& options,
                      const TargetProfile& profile) {
    bool taken = false;
    for (; dump_path_exists(path); taken = true) find_dump_path(path, dump_counter, options, profile);
    return taken;
}

namespace {

// Writes the message into the work file and delivers it under a free dump
// name: written, flushed, synced, noted in the journal when it is to be
// marked, named, and its name synced. On any failure nothing of it is left
// and false returned.
bool deliver_dump(Stream* dump, char (&dump_path)[DUMP_PATH_SIZE], uint32_t* dump_counter, bool* met_taken,
                  Delivery* delivery, int32_t record_pos, const MessageHeader& record, uint16_t mark_bits,
                  Stream* txt, const RunOptions& options, const TargetProfile& profile, LineBuffer* line) {
    FileIdentity id;
    bool ok = write_dump(dump, record, txt, options, line);
    ok = ok && stream_sync(dump) && stream_identity(dump, &id);
    ok = stream_close(dump) && ok;
    ok = ok && (!mark_bits || journal_dump(delivery, record_pos, record, mark_bits, dump_path, id));
    while (ok) {
        CreateStatus named = name_dump(delivery, dump_path);
        if (named == CreateStatus::CREATED) break;
        ok = named == CreateStatus::NAME_TAKEN;
        if (ok) {
            // Taken: the next free number, noted anew.
            *met_taken = true;
            find_dump_path(dump_path, dump_counter, options, profile);
            skip_taken_names(dump_path, dump_counter, options, profile);
            ok = !mark_bits || journal_dump(delivery, record_pos, record, mark_bits, dump_path, id);
        }
    }
    if (!ok) {
        discard_work_dump(delivery);
        return false;
    }
    if (!sync_dump_name(delivery, dump_path)) {
        remove_dump_file(dump_path);
        return false;
    }
    return true;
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
    Delivery delivery;
    begin_delivery(&delivery, hdr, hdr_name, area, options.output_dir);

    MessageHeader record;
    LineBuffer line{};  // the decoder may read stale bytes past a record, never take them
    char dump_path[DUMP_PATH_SIZE] = "";
    bool fatal = false;
    bool test_names = false;  // after a taken name, names are tested before they are tried
    for (;;) {
        size_t got = read_next_header(hdr, &record);
        if (got == 0) break;
        if (got < HEADER_SIZE) {
            // A piece shorter than a record is no record: the walk ends here.
            console_out("Ignoring %u bytes at the end of %s\n", static_cast<unsigned>(got), hdr_name);
            break;
        }
        if (options.debug)
            console_out("Read hdr from %ld, now at %ld\n", static_cast<long>(record_pos),
                        static_cast<long>(stream_tell(hdr)));
        uint16_t flags = record.flags();
        bool selected = !(flags & HDR_DELETED) && (!(flags & HDR_EXPORTED) || options.include_exported);
        if (selected) {
            // An interrupt waits until this message is delivered and marked, or left.
            hold_interrupts();
            find_dump_path(dump_path, &dump_counter, options, profile);
            bool met_taken = test_names && skip_taken_names(dump_path, &dump_counter, options, profile);
            seek_message_text(txt, record);
            ++export_count;
            CreateStatus status;
            Stream* dump = create_work_dump(&delivery, &status);
            if (!dump) {
                // The line names a free name, as if it had been tested.
                if (!test_names) met_taken = skip_taken_names(dump_path, &dump_counter, options, profile);
                console_out("Can't create %s\n", dump_path);
            } else if (options.big_buffer &&
                       !stream_set_buffer(dump, profile.STREAM_BUFFER_SIZE, profile.buffer_set_can_fail)) {
                console_out("Unable to set buffer for %s\n", dump_path);
                console_out("Data could not be written to disk\n");
                stream_close(dump);
                discard_work_dump(&delivery);
                fatal = true;
            } else {
                if (options.big_buffer && options.debug)
                    console_out("%dk buffer set for %s\n", static_cast<int>(profile.STREAM_BUFFER_SIZE), dump_path);
                if (!deliver_dump(dump, dump_path, &dump_counter, &met_taken, &delivery, record_pos, record,
                                  mark_bits, txt, options, profile, &line)) {
                    console_out("Can't write %s\n", dump_path);
                } else if (mark_bits) {
                    record.set_flags(static_cast<uint16_t>(flags | mark_bits));
                    if (!write_header_back(hdr, record, record_pos, options.debug != 0)) {
                        // The journal stays: the next run marks it without exporting it again.
                        console_out("Can't write %s\n", hdr_name);
                        delivery.marks_failed = true;
                    }
                }
            }
            release_interrupts();
            test_names = met_taken;
            if (fatal) break;
        }
        record_pos = static_cast<int32_t>(stream_tell(hdr));
    }
    end_delivery(&delivery);
    stream_close(txt);
    stream_close(hdr);
    return {fatal, export_count};
}

}  // namespace dorvex
