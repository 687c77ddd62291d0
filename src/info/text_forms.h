// Text forms of the companion program's output: JSON strings, RFC 2047
// encoded words, and the dates of DOS packed date and time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex {

// Appends utf8 as a JSON string, quotes included.
void append_json_string(std::string* out, std::string_view utf8);

// Appends a header value: as it is when it is printable ASCII, otherwise as
// RFC 2047 encoded words (UTF-8, base64), folded between words.
void append_header_text(std::string* out, std::string_view utf8);
// A display name: plain, quoted where it holds specials, or encoded words.
void append_display_name(std::string* out, std::string_view utf8);

// The fields of a DOS packed date and time, as stored.
struct DosDateTime {
    unsigned year, month, day, hour, minute, second;
    bool valid() const;  // a real calendar date and time of day
};
DosDateTime unpack_dos_date_time(uint32_t packed);

// "1996-03-15" (10 characters) and "14:30:02" (8), the fields as stored,
// even out of range; written at out, yielding the end.
char* put_iso_date(char* out, const DosDateTime& t);
char* put_iso_time(char* out, const DosDateTime& t);
// A number in decimal (at most 20 digits), written at out, yielding the end.
char* put_decimal(char* out, uint64_t v);
// The same, appended.
void append_iso_date(std::string* out, const DosDateTime& t);
void append_iso_time(std::string* out, const DosDateTime& t);
void append_decimal(std::string* out, uint64_t v);
// "Fri, 15 Mar 1996 14:30:02 -0000" (RFC 5322, zone unknown) and
// "Fri Mar 15 14:30:02 1996" (the mbox separator's); only for valid ones.
std::string rfc5322_date(const DosDateTime& t);
std::string separator_date(const DosDateTime& t);

}  // namespace dorvex
