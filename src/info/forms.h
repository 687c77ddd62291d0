// The forms dorvex-info writes a message in: a row of a table, a JSON
// object, a mail message (mboxrd or a Maildir's file).
#pragma once

#include <cstdint>

#include "info/base.h"
#include "info/message.h"
#include "info/output.h"

namespace dorvex::info {

// A record as a row of the list's table: INDEX FLAGS DATE TIME LINES FROM
// TO SUBJECT, the date and time empty where the record has no date.
inline constexpr const char LIST_COLUMNS[] = "INDEX\tFLAGS\tDATE\tTIME\tLINES\tFROM\tTO\tSUBJECT";
void put_list_row(Output* out, uint64_t index, const MessageHeader& record);

// The members every JSON form of a record starts with, the object opened
// and left open: area, index, flags, date (null without one), lines, from,
// to, subject.
void put_record_json(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record);

// The JSON Lines export's object: the record's members, then message_id,
// in_reply_to (null where none), control and body.
void put_json_message(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record,
                      const Collected& c, const MailIds& ids);

// An RFC 5322 message in UTF-8 with LF line ends. As mboxrd, it has its
// "From " line before and an empty line after, and a body line of ">"s
// and then "From " gets one more ">".
enum class MailForm { MBOXRD, MAILDIR };
void put_mail_message(Output* out, const MessageHeader& record, const Collected& c, const MailIds& ids, MailForm form);
// Its head alone: the mbox "From " line where it has one, the header
// fields and the empty line after them. Its body lines are then each the
// line's text (Output::put_text).
void put_mail_head(Output* out, const MessageHeader& record, const Collected& c, const MailIds& ids, MailForm form);

}  // namespace dorvex::info
