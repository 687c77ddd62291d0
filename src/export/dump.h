// The dump file of one message: header lines, then its text line by line.
#pragma once

#include "msgbase/header.h"
#include "msgbase/text.h"
#include "platform/platform.h"
#include "run/options.h"

namespace dorvex {

// Writes the message into the open dump file, reading its text from the text
// stream, which stands at the message's text_offset. True when every write
// reached the stream.
bool write_dump(Stream* dump, const MessageHeader& record, Stream* txt, const RunOptions& options,
                LineBuffer* line);

}  // namespace dorvex
