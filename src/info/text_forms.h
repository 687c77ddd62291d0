// Text forms of the companion program's output: JSON strings, RFC 2047
// encoded words, and the dates of DOS packed date and time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "info/charset.h"

namespace dorvex {

// Appends utf8 as a JSON string, quotes included.
void append_json_string(std::string* out, std::string_view utf8);

// Mail header fields, each appended whole: "Name: value", folded (a line
// end put before a blank) so that no line is longer than HEADER_LINE_MAX
// characters (RFC 5322 2.1.1), without the field's last line end. An
// encoded word (RFC 2047: UTF-8, base64) holds at most 45 bytes, 72
// characters, within the 75 of a word.
inline constexpr size_t HEADER_LINE_MAX = 78;

// Folds the field that out holds from at on, written on one line: each
// line end goes before the last blank that keeps its line within the
// limit and has a non-blank after it, so that unfolding gives the field
// back. False where a word is too long for any line: it is left whole,
// on a line of its own.
bool fold_header_field(std::string* out, size_t at);

// Whether a reader would decode something in plain text: "=?" and, after
// it, "?=", as an encoded word holds them.
bool looks_encoded(std::string_view text);

// Unstructured text (a subject, a control line): as it is where it is
// printable ASCII that looks encoded nowhere and folds within the limit;
// otherwise, all of it, as encoded words.
void append_text_field(std::string* out, std::string_view name, std::string_view utf8);
// A mailbox, "Name: display-name <address>": the display name plain, quoted
// where it holds specials, or as encoded words where it is not printable
// ASCII or looks encoded.
void append_address_field(std::string* out, std::string_view name, std::string_view display_utf8,
                          std::string_view address);
// msg-ids one after another ("References: <a> <b>"), folded between them;
// an id longer than a line stands on its own line.
void append_id_list_field(std::string* out, std::string_view name, const std::vector<std::string>& ids);

// The date of a DOS packed date and time, by one rule for every command
// and form: a real calendar day is the date; its time is the stored one
// where that is a real time of day, else midnight. No real day is no date
// at all (no Date: header, null, an empty field).
struct MessageDate {
    bool known;
    unsigned year, month, day, hour, minute, second;
};
MessageDate message_date(uint32_t packed);

// "1996-03-15" (10 characters), "14:30:02" (8), written at out, yielding
// the end; only for a known date.
char* put_iso_date(char* out, const MessageDate& t);
char* put_iso_time(char* out, const MessageDate& t);
// A number in decimal (at most 20 digits), written at out, yielding the end.
char* put_decimal(char* out, uint64_t v);
// The date as seconds since 1970, read as UTC; only for a known date.
int64_t unix_seconds(const MessageDate& t);
// "1996-03-15T14:30:02", appended.
void append_iso_date_time(std::string* out, const MessageDate& t);
void append_decimal(std::string* out, uint64_t v);

// Appends the pieces in turn, with no temporary strings.
template <class... Pieces>
void append_all(std::string* s, const Pieces&... pieces) {
    (s->append(std::string_view(pieces)), ...);
}
// "Fri, 15 Mar 1996 14:30:02 -0000" (RFC 5322, zone unknown) and
// "Fri Mar 15 14:30:02 1996" (the mbox separator's); only for known ones.
std::string rfc5322_date(const MessageDate& t);
// The RFC 5322 form written at out, which has room for RFC5322_DATE_MAX
// characters; yields the end.
inline constexpr size_t RFC5322_DATE_MAX = 31;
char* put_rfc5322_date(char* out, const MessageDate& t);
std::string separator_date(const MessageDate& t);
// A date as --since and --until take it: YYYY-MM-DD, a real day; its days
// since 1 January 1 as a number that orders days.
bool parse_day(std::string_view text, uint32_t* day);
uint32_t day_number(const MessageDate& t);

// ANSI escape sequences (ESC [ ... final byte, ESC and one byte, a lone
// ESC) taken out of a base's bytes.
void strip_ansi(std::string_view bytes, std::string* out);

// A control line's value: "MSGID: 2:240/1100 3b1f2a01" has the keyword
// MSGID and the value "2:240/1100 3b1f2a01". The line is as read, without
// its 0x01.
bool control_value(std::string_view line, std::string_view keyword, std::string_view* value);

// An FTS-0009 id, the value of a MSGID or REPLY line: origaddr serialno,
// the origaddr any network's address, in double quotes where it holds
// blanks, with inner quotes doubled.
struct FtnId {
    std::string origaddr, serial;
};
bool parse_ftn_id(std::string_view value, FtnId* id);
// The id as an RFC 5322 msg-id, the same way every time: the origaddr, a
// dot, the serial number, at msgid.invalid; in both, each byte outside
// atext, and "=" and "." too, is written as =XX.
// "2:240/1100 3b1f2a01" gives <2=3A240/1100.3b1f2a01@msgid.invalid>.
std::string ftn_msg_id(const FtnId& id);
// The same, appended.
void append_ftn_msg_id(std::string* out, const FtnId& id);


// UTF-8 text folded for a case-blind search: A to Z, the Latin-1 capitals
// (U+00C0 to U+00DE, but U+00D7) and the Cyrillic ones (U+0400 to U+042F)
// become their small letters, appended to out.
void fold_case(std::string_view utf8, std::string* out);

}  // namespace dorvex
