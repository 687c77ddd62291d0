// One message as the stream formats take it: its text as read, what its
// control lines tell (its MSGID, its REPLY, its code page), and the ids it
// has in mail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/dump.h"
#include "info/charset.h"
#include "msgbase/header.h"
#include "msgbase/text.h"

namespace dorvex::info {

struct Collected {
    // The control lines (without their 0x01) and the body lines, reused
    // from message to message: the first n of each are this message's.
    std::vector<std::string> control, body;
    size_t n_control = 0, n_body = 0;
    bool keep_control = true;  // cleared by -k: control lines only looked at
    // The first MSGID, REPLY and known CHRS line's values.
    std::string msgid, reply;
    bool has_msgid = false, has_reply = false, has_chrs = false;
    Charset chrs = Charset::CP437;
    // The first CHRS line's value where none names a code page known here.
    std::string unknown_chrs;
    // The message's identity, gathered as the text is read.
    IdentitySum identity;

    void begin(const MessageHeader& record);
};

// A line handler for read_message_text that collects into a Collected.
void collect_line(void* context, LineKind kind, const char* text, size_t length);

// The code page of the message whose text the stream stands at: its first
// CHRS line's (in its control block or its body, as collect_line finds it)
// where that names one this program knows, else fallback; with the first
// CHRS line's value in *unknown where none does (empty where there is none).
Charset charset_of_message(Stream* txt, const MessageHeader& record, LineBuffer* line, Charset fallback,
                           std::string* unknown);

// What a message is known by in mail, each a whole msg-id: its Message-ID,
// and the one it replies to (empty where it names none).
struct MailIds {
    std::string message_id, in_reply_to;
};

// A message with a MSGID line is known by it, mapped as ftn_msg_id maps it;
// one without by its identity, in the area of that name, as
// <32 hex digits@dorvex.invalid>. Nothing converted goes into either.
MailIds mail_ids(std::string_view area_name, const Collected& c, const MessageIdentity& identity);

}  // namespace dorvex::info
