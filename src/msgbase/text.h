// The area's text file: length-prefixed line records, read one message at
// a time as a control block and a body of counted lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/header.h"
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

// Where a handler gathers the lines in a buffer of its own: yields the place
// where the next line may be made, with room for DECODE_ROOM bytes. The
// reader then makes there each body line that is no control line and holds
// no "\n" (every compressed one: its characters are 0x20 and up), and hands
// it on in place.
using LineRoom = char* (*)(void* context);

// Reads one message's text from the stream's position and hands each line
// on. Where cut is given, it is set when the text file ended inside the
// message (a record cut short, or a length byte missing): the lines past
// the end read as empty ones, as always.
void read_message_text(Stream* txt, const MessageHeader& record, bool new_style, LineBuffer* line,
                       LineHandler handler, void* context, bool* cut = nullptr, LineRoom room = nullptr);

}  // namespace dorvex
