// The area's text file: length-prefixed line records, read one message at
// a time as a control block and a body of counted lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msgbase/header.h"
#include "msgbase/huffman.h"
#include "platform/platform.h"

namespace dorvex {

inline constexpr size_t LINE_BUFFER_SIZE = 128;

// One line record as read (length byte, then data), and once decoded in
// place the line's characters from byte 0, ended by a NUL.
struct LineBuffer {
    uint8_t bytes[LINE_BUFFER_SIZE];
    const char* text() const { return reinterpret_cast<const char*>(bytes); }
};

enum LineKind { LINE_CONTROL_BLOCK, LINE_BODY_CONTROL, LINE_BODY };

// Called once per line, in file order; the text is valid only during the call.
using LineHandler = void (*)(void* context, LineKind kind, const char* text, size_t length);

// Positions the text stream at the message's text_offset.
bool seek_message_text(Stream* txt, const MessageHeader& record);

// Reads one record into the buffer; the result is its length byte (0x00 at
// the end of the file). Data cut short by the end of the file leaves the
// length byte in the buffer counting only the bytes delivered.
uint8_t read_line_record(Stream* txt, LineBuffer* line);

// Turns the record in the buffer into its line, in place; yields its length.
size_t decode_line(LineBuffer* line);

// Reads one message's text from the stream's position and hands each line
// on. Where cut is given, it is set when the text file ended inside the
// message (a record cut short, or a length byte missing): the lines past
// the end read as empty ones, as always.
void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context, bool* cut = nullptr);

// The pieces of that reading, for read_message_lines below.
namespace text_reading {

// A line as read: its characters, ended by a NUL, and their number; and
// whether it is a control line (its first character 0x01).
struct ReadLine {
    const char* text;
    size_t length;
    bool control;
};

// Whether the n characters of a line make a control line.
inline bool starts_control(const uint8_t* chars, size_t n) { return n != 0 && chars[0] == 0x01; }

// The part of the stream's window from its position on, as the reader
// walks it: [p, end), empty until looked at, and again after a read past
// it. The bytes from base to p are taken, and owed to the stream's
// position until settle().
struct Window {
    const uint8_t* base = nullptr;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;

    // Whether the record at offset at lies whole in it, with the decoder's
    // reach behind it: at once where the longest record would.
    bool holds(size_t at) const {
        const size_t avail = static_cast<size_t>(end - p);
        if (at + 1 + 0x7Fu + DECODE_REACH <= avail) return true;
        return at < avail && at + 1 + (p[at] & 0x7Fu) + DECODE_REACH <= avail;
    }
};

// Moves the stream's position past what was taken from the window: before
// the stream itself is read or looked at, and once the text is read.
inline void settle(Stream* txt, Window* w) {
    if (w->p != w->base) stream_skip(txt, static_cast<size_t>(w->p - w->base));
    w->base = w->p;
}
// Whether the next record lies whole in the window, looked at again
// where it does not.
inline bool ready(Stream* txt, Window* w) {
    if (w->holds(0)) return true;
    settle(txt, w);
    size_t avail;
    w->base = w->p = stream_peek(txt, &avail);
    w->end = w->p + avail;
    return w->holds(0);
}
// Takes the next n bytes of the window.
inline void take(Window* w, size_t n) { w->p += n; }

// A plain record's characters run up to its first NUL or its end.
inline size_t plain_length(const uint8_t* data, size_t n) {
    const void* nul = std::memchr(data, 0, n);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : n;
}

// Turns the record at p, which lies whole in the window (already taken),
// into its line: a compressed one decoded into out (DECODE_ROOM bytes),
// and where out is a handler's room (placed), a plain one too that may go
// there, a line that is no control line and holds no "\n"; any other into
// the buffer. On the path of every line: made one with the reader's loop.
inline __attribute__((always_inline)) ReadLine line_of(const uint8_t* p, LineBuffer* line, uint8_t* out,
                                                       bool placed) {
    const unsigned n = p[0] & 0x7Fu;
    if (p[0] & 0x80u) return {reinterpret_cast<const char*>(out), decode_compressed_bits(p + 1, n, out), false};
    const bool control = starts_control(p + 1, n);
    const size_t len = plain_length(p + 1, n);
    uint8_t* to = line->bytes;
    if (placed && !control && !std::memchr(p + 1, '\n', len)) to = out;
    std::memcpy(to, p + 1, len);
    to[len] = 0;
    return {reinterpret_cast<const char*>(to), len, control};
}

// next_line for a record that ready() found not whole in the window.
ReadLine buffered_line(Stream* txt, Window* w, LineBuffer* line, uint8_t* length, bool* cut);

// Reads the next record and turns it into its line; *length is its length
// byte. A record that lies whole in the window is taken from there by
// line_of; any other is read into the buffer first and turned into its
// line there, and *cut set when the file ended inside it.
inline ReadLine next_line(Stream* txt, Window* w, LineBuffer* line, uint8_t* out, bool placed, uint8_t* length,
                          bool* cut) {
    if (!ready(txt, w)) return buffered_line(txt, w, line, length, cut);
    const uint8_t* p = w->p;
    *length = p[0];
    take(w, 1 + (p[0] & 0x7Fu));
    return line_of(p, line, out, placed);
}

}  // namespace text_reading

// read_message_text for a reader whose lines go to lines.line(kind, text,
// length): the same reading, which the compiler makes one with the
// handler's. Where the reader gathers the lines in a buffer of its own,
// lines.room() yields the place where the next line may be made, with room
// for DECODE_ROOM bytes (null where it has none); the reader then makes
// there each body line that is no control line and holds no "\n" (every
// compressed one: its characters are 0x20 and up), and hands it on in place.
template <class Lines>
void read_message_lines(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line, Lines& lines,
                        bool* cut = nullptr) {
    using namespace text_reading;
    uint8_t wide[DECODE_ROOM], wide2[DECODE_ROOM];
    // Where the next line is made that may go there: in the handler's own
    // room where it has one.
    const bool placed = lines.room() != nullptr;
    auto place = [&] { return placed ? reinterpret_cast<uint8_t*>(lines.room()) : wide; };
    Window w;
    uint8_t length;
    if (record.flags() & HDR_HAS_CONTROL) {
        // The control block runs up to a 0x00 length byte, which yields no line.
        for (ReadLine l = next_line(txt, &w, line, wide, false, &length, cut); length != 0;
             l = next_line(txt, &w, line, wide, false, &length, cut))
            lines.line(LINE_CONTROL_BLOCK, l.text, l.length);
    }
    uint32_t counted = 0;
    const uint32_t wanted = record.line_count();
    while (counted < wanted) {
        ReadLine l;
        if (ready(txt, &w)) {
            const uint8_t* p = w.p;
            const unsigned n = p[0] & 0x7Fu;
            // A compressed line is never a control line: two of them in a
            // row are two body lines, counted in either style, decoded at
            // once. The reach behind the first holds the second's length.
            if ((p[0] & 0x80u) && wanted - counted >= 2 && w.holds(1 + n) && (p[1 + n] & 0x80u)) {
                const uint8_t* q = p + 1 + n;
                const unsigned n2 = q[0] & 0x7Fu;
                uint8_t* out = place();
                size_t length1, length2;
                decode_compressed_pair(p + 1, n, out, &length1, q + 1, n2, wide2, &length2);
                take(&w, 1 + n + 1 + n2);
                lines.line(LINE_BODY, reinterpret_cast<const char*>(out), length1);
                // The second goes where the handler's room now is.
                uint8_t* at = wide2;
                if (placed) {
                    at = place();
                    std::memcpy(at, wide2, length2 + 1);
                }
                lines.line(LINE_BODY, reinterpret_cast<const char*>(at), length2);
                counted += 2;
                continue;
            }
            take(&w, 1 + n);
            l = line_of(p, line, place(), placed);
        } else {
            l = buffered_line(txt, &w, line, &length, cut);
        }
        if (l.control) {
            lines.line(LINE_BODY_CONTROL, l.text + 1, l.length - 1);
            if (new_style) continue;  // control lines do not count in new style
        } else {
            lines.line(LINE_BODY, l.text, l.length);
        }
        ++counted;
    }
    settle(txt, &w);
}

}  // namespace dorvex
