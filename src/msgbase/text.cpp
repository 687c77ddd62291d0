#include "msgbase/text.h"

#include <cstring>

#include "msgbase/huffman.h"

namespace dorvex {

bool seek_message_text(Stream* txt, const MessageHeader& record) {
    return stream_seek(txt, record.text_offset());
}

uint8_t read_line_record(Stream* txt, LineBuffer* line) {
    uint8_t* rec = line->bytes;
    rec[0] = 0;
    stream_read(txt, rec, 1);
    uint8_t length = rec[0];
    size_t n = length & 0x7Fu;
    if (n != 0) {
        size_t got = stream_read(txt, rec + 1, n);
        if (got < n) rec[0] = static_cast<uint8_t>((length & 0x80u) | got);
    }
    return length;
}

namespace {

// A plain record's characters run up to its first NUL or its end.
size_t plain_line(const uint8_t* data, size_t n, uint8_t* line) {
    const void* nul = std::memchr(data, 0, n);
    size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : n;
    std::memmove(line, data, len);
    line[len] = 0;
    return len;
}

// Reads the next record and turns it into its line in the buffer; *length
// is its length byte. A record that lies whole in the stream's window, with
// the decoder's reach behind it, is taken from there; any other is read
// into the buffer first, and *cut set when the file ended inside it.
size_t next_line(Stream* txt, LineBuffer* line, uint8_t* length, bool* cut) {
    size_t avail;
    if (const uint8_t* p = stream_peek(txt, &avail)) {
        const unsigned n = p[0] & 0x7Fu;
        if (1 + n + DECODE_REACH <= avail) {
            *length = p[0];
            stream_skip(txt, 1 + n);
            return p[0] & 0x80u ? decode_compressed_bits(p + 1, n, line->bytes) : plain_line(p + 1, n, line->bytes);
        }
    }
    const int64_t before = stream_tell(txt);
    *length = read_line_record(txt, line);
    // Whole: the length byte and all its data bytes were there.
    if (cut && stream_tell(txt) - before != 1 + (*length ? (*length & 0x7F) : 0)) *cut = true;
    return decode_line(line);
}

}  // namespace

size_t decode_line(LineBuffer* line) {
    uint8_t* rec = line->bytes;
    if (rec[0] & 0x80u) return decode_compressed_line_fast(line);
    return plain_line(rec + 1, rec[0], rec);
}

void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context, bool* cut) {
    if (record.flags() & HDR_HAS_CONTROL) {
        // The control block runs up to a 0x00 length byte, which yields no line.
        uint8_t length;
        for (size_t len = next_line(txt, line, &length, cut); length != 0; len = next_line(txt, line, &length, cut))
            handler(context, LINE_CONTROL_BLOCK, line->text(), len);
    }
    uint32_t counted = 0;
    const uint32_t wanted = record.line_count();
    while (counted < wanted) {
        uint8_t length;
        size_t len = next_line(txt, line, &length, cut);
        const char* text = line->text();
        if (text[0] == 0x01) {
            handler(context, LINE_BODY_CONTROL, text + 1, len - 1);
            if (new_style) continue;  // control lines do not count in new style
        } else {
            handler(context, LINE_BODY, text, len);
        }
        ++counted;
    }
}

}  // namespace dorvex
