/*
 * Walks an area's header records in file order and patches flag words in place, putting the stream
 * back so that a reading loop can mark records as it goes.
 */
#include "msgbase/header.h"

#include <cstdio>
#include <cstring>

namespace dorvex {

// The view points into the record's own bytes, so it holds only while the record lives.
std::string_view MessageHeader::text_field(size_t offset, size_t size) const {
    const char* p = reinterpret_cast<const char*>(bytes + offset);
    const void* nul = std::memchr(p, 0, size);
    return {p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : size};
}

void area_file_name(int32_t area, const char* ext, char (&out)[16]) {
    // Through uint32_t a negative area stays at eight digits where long is wider: -1 gives
    // "ffffffff.hdr".
    std::snprintf(out, sizeof out, "%08lx.%.3s", static_cast<unsigned long>(static_cast<uint32_t>(area)), ext);
}

size_t read_next_header(Stream* hdr, MessageHeader* record) {
    return stream_read(hdr, record->bytes, HEADER_SIZE);
}

bool write_header_back(Stream* hdr, const MessageHeader& record, int32_t record_pos, bool debug) {
    int64_t here = stream_tell(hdr);
    // The line tells where the walk goes on after the record; a batch's
    // marks are written when the walk is further on already.
    if (debug)
        console_out("Writing header back to %ld and restoring to %ld\n", static_cast<long>(record_pos),
                    static_cast<long>(record_pos) + static_cast<long>(HEADER_SIZE));
    // Widened before adding, so a record_pos near the 32-bit limit cannot overflow; 252 writes
    // bytes 476 and 477.
    bool ok = stream_seek(hdr, int64_t{record_pos} + static_cast<int64_t>(FLAGS_OFFSET)) &&
              stream_write(hdr, record.bytes + FLAGS_OFFSET, 2);
    // Done after a failed write too.
    stream_seek(hdr, here);
    return ok;
}

bool mark_record(Stream* hdr, MessageHeader* record, int32_t record_pos, uint16_t mark_bits, bool debug) {
    record->set_flags(static_cast<uint16_t>(record->flags() | mark_bits));
    return write_header_back(hdr, *record, record_pos, debug);
}

}  // namespace dorvex
