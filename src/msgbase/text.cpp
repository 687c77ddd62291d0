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
size_t plain_length(const uint8_t* data, size_t n) {
    const void* nul = std::memchr(data, 0, n);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : n;
}

size_t plain_line(const uint8_t* data, size_t n, uint8_t* line) {
    const size_t len = plain_length(data, n);
    std::memmove(line, data, len);
    line[len] = 0;
    return len;
}

// A line as read: its characters, ended by a NUL, and their number.
struct ReadLine {
    const char* text;
    size_t length;
};

// The part of the stream's window from its position on, as the reader
// walks it; empty until looked at, and again after a read past it.
struct Window {
    const uint8_t* p = nullptr;
    size_t avail = 0;

    void look(Stream* txt) { p = stream_peek(txt, &avail); }
    void forget() { avail = 0; }
    // Whether the record at offset at lies whole in it, with the decoder's
    // reach behind it.
    bool holds(size_t at) const { return at < avail && at + 1 + (p[at] & 0x7Fu) + DECODE_REACH <= avail; }
    // Whether the next record lies whole in the window, looked at again
    // where it does not.
    bool ready(Stream* txt) {
        if (!holds(0)) look(txt);
        return holds(0);
    }
    void take(Stream* txt, size_t n) {
        p += n;
        avail -= n;
        stream_skip(txt, n);
    }
};

// Reads the next record and turns it into its line; *length is its length
// byte. A record that lies whole in the window is taken from there, a
// compressed one decoded into out (DECODE_ROOM bytes), and where out is a
// handler's room (placed), a plain one too that may go there; any other is
// read into the buffer first and turned into its line there, and *cut set
// when the file ended inside it.
ReadLine next_line(Stream* txt, Window* w, LineBuffer* line, uint8_t* out, bool placed, uint8_t* length, bool* cut) {
    if (w->ready(txt)) {
        const uint8_t* p = w->p;
        const unsigned n = p[0] & 0x7Fu;
        *length = p[0];
        w->take(txt, 1 + n);
        if (p[0] & 0x80u) return {reinterpret_cast<const char*>(out), decode_compressed_bits(p + 1, n, out)};
        // Into the room: a line that is no control line and holds no "\n".
        if (placed && (n == 0 || p[1] != 0x01)) {
            const size_t len = plain_length(p + 1, n);
            if (!std::memchr(p + 1, '\n', len)) {
                std::memcpy(out, p + 1, len);
                out[len] = 0;
                return {reinterpret_cast<const char*>(out), len};
            }
        }
        return {line->text(), plain_line(p + 1, n, line->bytes)};
    }
    w->forget();
    const int64_t before = stream_tell(txt);
    *length = read_line_record(txt, line);
    // Whole: the length byte and all its data bytes were there.
    if (cut && stream_tell(txt) - before != 1 + (*length ? (*length & 0x7F) : 0)) *cut = true;
    const size_t len = decode_line(line);
    return {line->text(), len};
}

// Where the next two records are both compressed and lie whole in the
// window: decodes both at once, into out and out2, and takes them.
bool next_two_packed(Stream* txt, Window* w, uint8_t* out, uint8_t* out2, ReadLine* first, ReadLine* second) {
    // The reach behind the first record holds the second's length byte.
    if (!w->ready(txt) || !(w->p[0] & 0x80u)) return false;
    const unsigned n = w->p[0] & 0x7Fu;
    if (!w->holds(1 + n) || !(w->p[1 + n] & 0x80u)) return false;
    const uint8_t* q = w->p + 1 + n;
    const unsigned n2 = q[0] & 0x7Fu;
    decode_compressed_pair(w->p + 1, n, out, &first->length, q + 1, n2, out2, &second->length);
    first->text = reinterpret_cast<const char*>(out);
    second->text = reinterpret_cast<const char*>(out2);
    w->take(txt, 1 + n + 1 + n2);
    return true;
}

}  // namespace

size_t decode_line(LineBuffer* line) {
    uint8_t* rec = line->bytes;
    if (rec[0] & 0x80u) return decode_compressed_line_fast(line);
    return plain_line(rec + 1, rec[0], rec);
}

void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context, bool* cut, LineRoom room) {
    uint8_t wide[DECODE_ROOM], wide2[DECODE_ROOM];
    // Where the next line is made that may go there: in the handler's own
    // room where it has one.
    auto place = [&] { return room ? reinterpret_cast<uint8_t*>(room(context)) : wide; };
    Window w;
    uint8_t length;
    if (record.flags() & HDR_HAS_CONTROL) {
        // The control block runs up to a 0x00 length byte, which yields no line.
        for (ReadLine l = next_line(txt, &w, line, wide, false, &length, cut); length != 0;
             l = next_line(txt, &w, line, wide, false, &length, cut))
            handler(context, LINE_CONTROL_BLOCK, l.text, l.length);
    }
    uint32_t counted = 0;
    const uint32_t wanted = record.line_count();
    while (counted < wanted) {
        // A compressed line is never a control line: two of them are two
        // body lines, counted in either style.
        ReadLine first, second;
        if (wanted - counted >= 2 && next_two_packed(txt, &w, place(), wide2, &first, &second)) {
            handler(context, LINE_BODY, first.text, first.length);
            // The second goes where the handler's room now is.
            if (room) {
                uint8_t* at = place();
                std::memcpy(at, second.text, second.length + 1);
                second.text = reinterpret_cast<const char*>(at);
            }
            handler(context, LINE_BODY, second.text, second.length);
            counted += 2;
            continue;
        }
        const ReadLine l = next_line(txt, &w, line, place(), room != nullptr, &length, cut);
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
