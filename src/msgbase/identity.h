// What makes a message the same message wherever its record lies: its
// names, its subject, its date word and its text as read. Nothing that a
// message base program updates in place (reply links, counters, the line
// count) nor the text offset, which a pack that rewrites the text file
// changes, goes into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/checksum.h"
#include "msgbase/header.h"
#include "msgbase/text.h"

namespace dorvex {

struct MessageIdentity {
    uint64_t head = 0;  // the names and the subject, each up to its NUL, and all 32 bits of the date word
    uint64_t text = 0;  // the lines of its text, each with its kind, as read_message_text hands them on
    bool operator==(const MessageIdentity&) const = default;
};

// The record's part of the identity, which needs no text.
uint64_t identity_of_head(const MessageHeader& record);

// Adds one line as read_message_text hands it on to a text sum.
void add_text_line(Checksum* sum, LineKind kind, const char* text, size_t length);

// Reads the message's text from where the stream stands (its text_offset)
// and yields the whole identity.
MessageIdentity identity_of_message(const MessageHeader& record, Stream* txt, bool new_style, LineBuffer* line);

}  // namespace dorvex
