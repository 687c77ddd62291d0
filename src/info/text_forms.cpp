#include "info/text_forms.h"

#include <cstdio>

namespace dorvex {

void append_json_string(std::string* out, std::string_view utf8) {
    out->push_back('"');
    for (char ch : utf8) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(ch);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out->append(esc);
        } else {
            out->push_back(ch);
        }
    }
    out->push_back('"');
}

namespace {

bool printable_ascii(std::string_view s) {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) return false;
    return true;
}

void append_base64(std::string* out, std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                     (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out->push_back(digits[(v >> k) & 63]);
    }
    if (i < bytes.size()) {
        uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out->push_back(digits[(v >> 18) & 63]);
        out->push_back(digits[(v >> 12) & 63]);
        out->push_back(i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=');
        out->push_back('=');
    }
}

// Encoded words of at most 45 bytes each (60 base64 characters, within the
// 75 of a word), never splitting a UTF-8 sequence.
void append_encoded_words(std::string* out, std::string_view utf8) {
    size_t at = 0;
    bool first = true;
    while (at < utf8.size()) {
        size_t end = at + 45 < utf8.size() ? at + 45 : utf8.size();
        while (end < utf8.size() && end > at + 1 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
        if (!first) out->append("\n ");
        out->append("=?utf-8?B?");
        append_base64(out, utf8.substr(at, end - at));
        out->append("?=");
        at = end;
        first = false;
    }
}

}  // namespace

void append_header_text(std::string* out, std::string_view utf8) {
    if (printable_ascii(utf8))
        out->append(utf8);
    else
        append_encoded_words(out, utf8);
}

void append_display_name(std::string* out, std::string_view utf8) {
    if (!printable_ascii(utf8)) {
        append_encoded_words(out, utf8);
        return;
    }
    bool plain = !utf8.empty();
    for (char c : utf8)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '_' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' ||
              c == '+' || c == '/' || c == '=' || c == '?' || c == '^' || c == '`' || c == '{' || c == '|' ||
              c == '}' || c == '~'))
            plain = false;
    if (plain && utf8.front() != ' ' && utf8.back() != ' ') {
        out->append(utf8);
        return;
    }
    out->push_back('"');
    for (char c : utf8) {
        if (c == '"' || c == '\\') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

DosDateTime unpack_dos_date_time(uint32_t p) {
    return {1980 + ((p >> 25) & 0x7F), (p >> 21) & 0x0F, (p >> 16) & 0x1F, (p >> 11) & 0x1F, (p >> 5) & 0x3F,
            (p & 0x1F) * 2};
}

namespace {

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// 0 = Sunday.
unsigned weekday(unsigned y, unsigned m, unsigned d) {
    static const unsigned offset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) --y;
    return (y + y / 4 - y / 100 + y / 400 + offset[m - 1] + d) % 7;
}

const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool DosDateTime::valid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour < 24 && minute < 60 &&
           second < 60;
}

char* put_decimal(char* out, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *out++ = digits[--n];
    return out;
}

namespace {

// Every field of a packed date and time fits its width: years 1980 to 2107,
// the others below 100.
char* two_digits(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
    return at + 2;
}

}  // namespace

char* put_iso_date(char* out, const DosDateTime& t) {
    out = two_digits(two_digits(out, t.year / 100), t.year % 100);
    *out++ = '-';
    out = two_digits(out, t.month);
    *out++ = '-';
    return two_digits(out, t.day);
}

char* put_iso_time(char* out, const DosDateTime& t) {
    out = two_digits(out, t.hour);
    *out++ = ':';
    out = two_digits(out, t.minute);
    *out++ = ':';
    return two_digits(out, t.second);
}

void append_iso_date(std::string* out, const DosDateTime& t) {
    char b[10];
    out->append(b, static_cast<size_t>(put_iso_date(b, t) - b));
}

void append_iso_time(std::string* out, const DosDateTime& t) {
    char b[8];
    out->append(b, static_cast<size_t>(put_iso_time(b, t) - b));
}

void append_decimal(std::string* out, uint64_t v) {
    char b[20];
    out->append(b, static_cast<size_t>(put_decimal(b, v) - b));
}

std::string rfc5322_date(const DosDateTime& t) {
    char b[64];
    std::snprintf(b, sizeof b, "%s, %u %s %04u %02u:%02u:%02u -0000", DAYS[weekday(t.year, t.month, t.day)], t.day,
                  MONTHS[t.month - 1], t.year, t.hour, t.minute, t.second);
    return b;
}

std::string separator_date(const DosDateTime& t) {
    char b[64];
    std::snprintf(b, sizeof b, "%s %s %2u %02u:%02u:%02u %04u", DAYS[weekday(t.year, t.month, t.day)],
                  MONTHS[t.month - 1], t.day, t.hour, t.minute, t.second, t.year);
    return b;
}

}  // namespace dorvex
