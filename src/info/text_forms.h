// Text forms of the companion program's output: JSON strings, RFC 2047
// encoded words, and the dates of DOS packed date and time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "info/charset.h"

namespace dorvex {

// Appends utf8 as a JSON string, quotes included.
void append_json_string(std::string* out, std::string_view utf8);

// Appends a header value: as it is when it is printable ASCII, otherwise as
// RFC 2047 encoded words (UTF-8, base64), folded between words.
void append_header_text(std::string* out, std::string_view utf8);
// A display name: plain, quoted where it holds specials, or encoded words.
void append_display_name(std::string* out, std::string_view utf8);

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
// "1996-03-15T14:30:02", appended.
void append_iso_date_time(std::string* out, const MessageDate& t);
void append_decimal(std::string* out, uint64_t v);
// "Fri, 15 Mar 1996 14:30:02 -0000" (RFC 5322, zone unknown) and
// "Fri Mar 15 14:30:02 1996" (the mbox separator's); only for known ones.
std::string rfc5322_date(const MessageDate& t);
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

// 32 hexadecimal digits, the two 64-bit checksums of key with the seeds a
// and b, written at out; yields the end. The names of what must not change
// between versions (content Message-IDs, Maildir file names) are made of it.
char* put_sum_hex(char* out, std::string_view key, uint64_t seed_a, uint64_t seed_b);

// UTF-8 text folded for a case-blind search: A to Z, the Latin-1 capitals
// (U+00C0 to U+00DE, but U+00D7) and the Cyrillic ones (U+0400 to U+042F)
// become their small letters, appended to out.
void fold_case(std::string_view utf8, std::string* out);

}  // namespace dorvex
