#include "export/export.h"

#include <cstdio>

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

Stream* open_dump(const char* path, CreateStatus* status) { return create_dump_file(path, status); }

namespace {

// Writes the message and makes its dump durable: written, flushed, synced,
// closed, and its name synced in the directory. On any failure the
// incomplete dump is removed and false returned.
bool write_durable_dump(Stream* dump, const char* path, DumpDirectory** dir, const MessageHeader& record,
                        Stream* txt, const RunOptions& options, LineBuffer* line) {
    bool ok = write_dump(dump, record, txt, options, line);
    ok = ok && stream_sync(dump);
    ok = stream_close(dump) && ok;
    if (ok && !*dir) *dir = open_dump_directory(path);
    ok = ok && *dir && sync_dump_directory(*dir);
    if (!ok) remove_dump_file(path);
    return ok;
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
    std::snprintf(hdr_name, sizeof hdr_name, "%08lx.hdr", static_cast<unsigned long>(static_cast<uint32_t>(area)));
    std::snprintf(txt_name, sizeof txt_name, "%08lx.txt", static_cast<unsigned long>(static_cast<uint32_t>(area)));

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

    MessageHeader record;
    LineBuffer line{};  // the decoder may read stale bytes past a record, never take them
    char dump_path[DUMP_PATH_SIZE] = "";
    DumpDirectory* dump_dir = nullptr;  // opened at the first dump, for its syncs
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
            find_dump_path(dump_path, &dump_counter, options, profile);
            seek_message_text(txt, record);
            ++export_count;
            CreateStatus status;
            Stream* dump = open_dump(dump_path, &status);
            // A name that is taken: go on with the next number.
            while (!dump && status == CreateStatus::NAME_TAKEN) {
                find_dump_path(dump_path, &dump_counter, options, profile);
                dump = open_dump(dump_path, &status);
            }
            if (!dump) {
                console_out("Can't create %s\n", dump_path);
            } else {
                if (options.big_buffer) {
                    if (!stream_set_buffer(dump, profile.STREAM_BUFFER_SIZE, profile.buffer_set_can_fail)) {
                        console_out("Unable to set buffer for %s\n", dump_path);
                        console_out("Data could not be written to disk\n");
                        stream_close(dump);
                        stream_close(hdr);
                        stream_close(txt);
                        close_dump_directory(dump_dir);
                        return {true, export_count};
                    }
                    if (options.debug)
                        console_out("%dk buffer set for %s\n", static_cast<int>(profile.STREAM_BUFFER_SIZE),
                                    dump_path);
                }
                if (!write_durable_dump(dump, dump_path, &dump_dir, record, txt, options, &line)) {
                    console_out("Can't write %s\n", dump_path);
                } else if (mark_bits) {
                    record.set_flags(static_cast<uint16_t>(flags | mark_bits));
                    write_header_back(hdr, record, record_pos, options.debug != 0);
                }
            }
        }
        record_pos = static_cast<int32_t>(stream_tell(hdr));
    }
    stream_close(txt);
    stream_close(hdr);
    close_dump_directory(dump_dir);
    return {false, export_count};
}

}  // namespace dorvex
