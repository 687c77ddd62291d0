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

size_t decode_line(LineBuffer* line) {
    uint8_t* rec = line->bytes;
    if (rec[0] & 0x80u) return decode_compressed_line_fast(line);
    size_t n = rec[0];
    const void* nul = std::memchr(rec + 1, 0, n);
    size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (rec + 1)) : n;
    std::memmove(rec, rec + 1, len);
    rec[len] = 0;
    return len;
}

void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context) {
    if (record.flags() & HDR_HAS_CONTROL) {
        // The control block runs up to a 0x00 length byte, which yields no line.
        while (read_line_record(txt, line) != 0) {
            size_t len = decode_line(line);
            handler(context, LINE_CONTROL_BLOCK, line->text(), len);
        }
    }
    uint32_t counted = 0;
    const uint32_t wanted = record.line_count();
    while (counted < wanted) {
        read_line_record(txt, line);
        size_t len = decode_line(line);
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
