// The dump file of one message: header lines, then its text line by line.
#pragma once

#include <string_view>

#include "msgbase/header.h"
#include "msgbase/text.h"
#include "export/options.h"
#include "platform/checksum.h"
#include "platform/platform.h"

namespace dorvex {

// The lines of a message's dump, in order, each as a prefix and a text
// without its line end: the header lines (unless no_header), the empty line,
// then the text's lines with control lines as "^A" (unless no_control).
// The text is valid only during the call. Where cut is given, it is set
// when the text file ended inside the message.
using DumpLineSink = void (*)(void* context, std::string_view prefix, std::string_view text);
void dump_lines(const MessageHeader& record, Stream* txt, const RunOptions& options, LineBuffer* line,
                DumpLineSink sink, void* context, bool* cut = nullptr);

// "%02d.%02d.%02d" of the date half of a DOS packed date and time: day,
// month, years since 1980 plus 80; yields its length.
size_t format_dump_date(uint32_t date_time, char (&out)[32]);

// Where a dump's bytes are gathered before they go to its file, so that a
// dump of ordinary size goes out in one write; one for a run, used by every
// dump in turn. A line (at most 127 characters after a prefix of at most 6)
// is far shorter than the room kept behind DUMP_CHUNK.
inline constexpr size_t DUMP_CHUNK = 16384;
struct DumpBuffer {
    char bytes[DUMP_CHUNK + 1024];
    size_t fill = 0;
};

// What a written dump is known by: its bytes as they lie in the file (every
// line end a CR LF), and the text part of its message's identity.
struct DumpSums {
    uint64_t size = 0;
    uint64_t bytes = 0;
    uint64_t text = 0;
};

// What makes a message the same message wherever its record lies: its
// names and its subject, each up to its NUL, all 32 bits of its date word,
// and its text as read. Nothing that a message base program updates in place
// (reply links, counters, the line count), nor the text offset, which a pack
// that rewrites the text file changes, goes into it.
struct MessageIdentity {
    uint64_t head = 0;  // the names, the subject and the date word
    uint64_t text = 0;  // the checksum of its whole dump, below
    bool operator==(const MessageIdentity&) const = default;
};

// The record's part of the identity, which needs no text.
uint64_t identity_of_head(const MessageHeader& record);

// The whole identity. Its text part is the checksum of the message's whole
// dump as a run with no -h and no -k writes it (read new style or not):
// every line of its text as read, with its kind. The text is read from
// where the stream stands (its text_offset).
MessageIdentity identity_of_message(const MessageHeader& record, Stream* txt, bool new_style, LineBuffer* line);

// The whole identity gathered by a reader of the text of its own, from the
// record and then every line of the text as read, in order (read new style,
// as a default run reads it, for the same identity).
struct IdentitySum {
    void begin(const MessageHeader& record);
    void line(LineKind kind, std::string_view text);
    MessageIdentity value() const { return {head, whole.value()}; }
    Checksum whole;
    uint64_t head = 0;
};

// Writes the message into the open dump file, reading its text from the text
// stream, which stands at the message's text_offset. True when every write
// reached the stream.
bool write_dump(Stream* dump, const MessageHeader& record, Stream* txt, const RunOptions& options,
                LineBuffer* line, DumpBuffer* buffer, DumpSums* sums);

}  // namespace dorvex
