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

// A line as read: its characters, ended by a NUL, and their number.
struct ReadLine {
    const char* text;
    size_t length;
};

// Reads the next record and turns it into its line; *length is its length
// byte. A record that lies whole in the stream's window, with the
// decoder's reach behind it, is taken from there, a compressed one decoded
// into wide (DECODE_ROOM bytes); any other is read into the buffer first
// and turned into its line there, and *cut set when the file ended inside
// it.
ReadLine next_line(Stream* txt, LineBuffer* line, uint8_t* wide, uint8_t* length, bool* cut) {
    size_t avail;
    if (const uint8_t* p = stream_peek(txt, &avail)) {
        const unsigned n = p[0] & 0x7Fu;
        if (1 + n + DECODE_REACH <= avail) {
            *length = p[0];
            stream_skip(txt, 1 + n);
            if (p[0] & 0x80u) return {reinterpret_cast<const char*>(wide), decode_compressed_bits(p + 1, n, wide)};
            return {line->text(), plain_line(p + 1, n, line->bytes)};
        }
    }
    const int64_t before = stream_tell(txt);
    *length = read_line_record(txt, line);
    // Whole: the length byte and all its data bytes were there.
    if (cut && stream_tell(txt) - before != 1 + (*length ? (*length & 0x7F) : 0)) *cut = true;
    const size_t len = decode_line(line);
    return {line->text(), len};
}

// Where the next two records are both compressed and lie whole in the
// stream's window, with the decoder's reach behind them: decodes both at
// once, into wide and wide2, and takes them.
bool next_two_packed(Stream* txt, uint8_t* wide, uint8_t* wide2, ReadLine* first, ReadLine* second) {
    size_t avail;
    const uint8_t* p = stream_peek(txt, &avail);
    if (!p) return false;
    const unsigned n = p[0] & 0x7Fu;
    // The reach behind the first record holds the second's length byte.
    if (!(p[0] & 0x80u) || 1 + n + DECODE_REACH > avail) return false;
    const uint8_t* q = p + 1 + n;
    const unsigned n2 = q[0] & 0x7Fu;
    if (!(q[0] & 0x80u) || 1 + n + 1 + n2 + DECODE_REACH > avail) return false;
    decode_compressed_pair(p + 1, n, wide, &first->length, q + 1, n2, wide2, &second->length);
    first->text = reinterpret_cast<const char*>(wide);
    second->text = reinterpret_cast<const char*>(wide2);
    stream_skip(txt, 1 + n + 1 + n2);
    return true;
}

}  // namespace

size_t decode_line(LineBuffer* line) {
    uint8_t* rec = line->bytes;
    if (rec[0] & 0x80u) return decode_compressed_line_fast(line);
    return plain_line(rec + 1, rec[0], rec);
}

void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context, bool* cut) {
    uint8_t wide[DECODE_ROOM], wide2[DECODE_ROOM];
    uint8_t length;
    if (record.flags() & HDR_HAS_CONTROL) {
        // The control block runs up to a 0x00 length byte, which yields no line.
        for (ReadLine l = next_line(txt, line, wide, &length, cut); length != 0;
             l = next_line(txt, line, wide, &length, cut))
            handler(context, LINE_CONTROL_BLOCK, l.text, l.length);
    }
    uint32_t counted = 0;
    const uint32_t wanted = record.line_count();
    while (counted < wanted) {
        // A compressed line is never a control line: two of them are two
        // body lines, counted in either style.
        ReadLine first, second;
        if (wanted - counted >= 2 && next_two_packed(txt, wide, wide2, &first, &second)) {
            handler(context, LINE_BODY, first.text, first.length);
            handler(context, LINE_BODY, second.text, second.length);
            counted += 2;
            continue;
        }
        const ReadLine l = next_line(txt, line, wide, &length, cut);
        if (l.text[0] == 0x01) {
            handler(context, LINE_BODY_CONTROL, l.text + 1, l.length - 1);
            if (new_style) continue;  // control lines do not count in new style
        } else {
            handler(context, LINE_BODY, l.text, l.length);
        }
        ++counted;
    }
}

}  // namespace dorvex
