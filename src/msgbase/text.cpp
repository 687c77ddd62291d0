/*
 * Reads length-prefixed records through one buffer and turns each into a NUL-ended line in place.
 * The header's loop comes here when a record and the decoder's reach do not lie whole in the
 * stream's window. read_message_text runs that loop with a plain callback.
 */
#include "msgbase/text.h"

#include <cstring>

#include "msgbase/huffman.h"

namespace dorvex {

bool seek_message_text(Stream* txt, const MessageHeader& record) {
    return stream_seek(txt, record.text_offset());
}

uint8_t read_line_record(Stream* txt, LineBuffer* line) {
    uint8_t* rec = line->bytes;
    // Set first, so that a read that delivers nothing leaves a length of 0.
    rec[0] = 0;
    stream_read(txt, rec, 1);
    uint8_t length = rec[0];
    size_t n = length & 0x7Fu;
    if (n != 0) {
        size_t got = stream_read(txt, rec + 1, n);
        // With 0x85 and 3 bytes delivered, the buffer gets 0x83 but the caller still gets 0x85.
        if (got < n) rec[0] = static_cast<uint8_t>((length & 0x80u) | got);
    }
    return length;
}

namespace {

size_t plain_line(const uint8_t* data, size_t n, uint8_t* line) {
    const size_t len = text_reading::plain_length(data, n);
    // The data starts one byte after line, so the ranges overlap.
    std::memmove(line, data, len);
    line[len] = 0;
    return len;
}

}  // namespace

namespace text_reading {

ReadLine buffered_line(Stream* txt, Window* w, LineBuffer* line, uint8_t* length, bool* cut) {
    settle(txt, w);
    // Empties the window, as the read below moves the stream on; the next ready() then peeks
    // afresh.
    w->end = w->p;
    const int64_t before = stream_tell(txt);
    *length = read_line_record(txt, line);
    // Whole: the length byte and all its data bytes were there.
    if (cut && stream_tell(txt) - before != 1 + (*length ? (*length & 0x7F) : 0)) *cut = true;
    const size_t len = decode_line(line);
    return {line->text(), len, starts_control(line->bytes, len)};
}

}  // namespace text_reading

size_t decode_line(LineBuffer* line) {
    uint8_t* rec = line->bytes;
    if (rec[0] & 0x80u) return decode_compressed_line_fast(line);
    return plain_line(rec + 1, rec[0], rec);
}

namespace {

// A reader's handler as read_message_lines takes it: without a room.
struct HandedLines {
    LineHandler handler;
    void* context;
    void line(LineKind kind, const char* text, size_t length) { handler(context, kind, text, length); }
    char* room() { return nullptr; }
};

}  // namespace

void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context, bool* cut) {
    HandedLines lines{handler, context};
    read_message_lines(txt, record, new_style, line, lines, cut);
}

}  // namespace dorvex
