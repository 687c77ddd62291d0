#include "info/text_forms.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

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

// RFC 5322's atext: what a display name or a msg-id may hold unquoted,
// a table of the 256 bytes.
constexpr std::array<bool, 256> ATEXT = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    for (const char* p = "!#$%&'*+-/=?^_`{|}~"; *p; ++p) t[static_cast<unsigned char>(*p)] = true;
    return t;
}();
bool atext(unsigned char c) { return ATEXT[c]; }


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

// A word of n bytes takes 12 characters and n / 3 * 4 of base64.
constexpr size_t WORD_BYTES = 45;
constexpr size_t WORD_FRAME = 12;  // "=?utf-8?B?" and "?="

// Encoded words of at most WORD_BYTES bytes each, never splitting a UTF-8
// sequence, each after a blank; the first no longer than the line that
// holds column characters has room for, where that is room for a few.
void append_encoded_words(std::string* out, size_t column, std::string_view utf8) {
    size_t room = WORD_BYTES;
    if (column + 1 + WORD_FRAME + 8 <= HEADER_LINE_MAX) {
        const size_t fits = (HEADER_LINE_MAX - column - 1 - WORD_FRAME) / 4 * 3;
        if (fits < room) room = fits;
    }
    size_t at = 0;
    while (at < utf8.size()) {
        size_t end = at + room < utf8.size() ? at + room : utf8.size();
        while (end < utf8.size() && end > at + 1 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
        out->append(" =?utf-8?B?");
        append_base64(out, utf8.substr(at, end - at));
        out->append("?=");
        at = end;
        room = WORD_BYTES;
    }
}

// A display name as it stands: plain, or quoted.
void append_plain_name(std::string* out, std::string_view name) {
    // Words of atext with blanks between them go as they are.
    bool plain = !name.empty();
    for (char c : name)
        if (!atext(static_cast<unsigned char>(c)) && c != ' ') plain = false;
    if (plain && name.front() != ' ' && name.back() != ' ') {
        out->append(name);
        return;
    }
    out->push_back('"');
    for (char c : name) {
        if (c == '"' || c == '\\') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

}  // namespace

bool fold_header_field(std::string* out, size_t at) {
    std::string& s = *out;
    bool fits = true;
    // A line starts at line; a break before the blank at b ends it there.
    // The blank after the name's colon is no place for one: a reader would
    // take the break for a blank of the value.
    const size_t colon = s.find(':', at);
    auto breaks_at = [&](size_t b) {
        return b > colon + 1 && s[b] == ' ' && b + 1 < s.size() && s[b + 1] != ' ';
    };
    for (size_t line = at; s.size() - line > HEADER_LINE_MAX;) {
        size_t b = line + HEADER_LINE_MAX;
        while (b > line && !breaks_at(b)) --b;
        if (b == line) {
            // A word too long for a line: it stands whole on its own.
            fits = false;
            b = line + HEADER_LINE_MAX + 1;
            while (b < s.size() && !breaks_at(b)) ++b;
            if (b >= s.size()) break;
        }
        s.insert(b, 1, '\n');
        line = b + 1;
    }
    return fits;
}

bool looks_encoded(std::string_view text) {
    const size_t open = text.find("=?");
    return open != std::string_view::npos && text.find("?=", open + 2) != std::string_view::npos;
}

void append_text_field(std::string* out, std::string_view name, std::string_view utf8) {
    const size_t at = out->size();
    out->append(name).push_back(':');
    if (printable_ascii(utf8) && !looks_encoded(utf8)) {
        out->push_back(' ');
        out->append(utf8);
        if (fold_header_field(out, at)) return;
        out->resize(at + name.size() + 1);
    }
    append_encoded_words(out, name.size() + 1, utf8);
    fold_header_field(out, at);
}

void append_address_field(std::string* out, std::string_view name, std::string_view display_utf8,
                          std::string_view address) {
    const size_t at = out->size();
    out->append(name).push_back(':');
    if (printable_ascii(display_utf8) && !looks_encoded(display_utf8)) {
        out->push_back(' ');
        append_plain_name(out, display_utf8);
    } else {
        append_encoded_words(out, name.size() + 1, display_utf8);
    }
    out->push_back(' ');
    out->append(address);
    fold_header_field(out, at);
}

void append_id_list_field(std::string* out, std::string_view name, const std::vector<std::string>& ids) {
    const size_t at = out->size();
    out->append(name).push_back(':');
    for (const std::string& id : ids) out->append(" ").append(id);
    fold_header_field(out, at);
}

namespace {

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool real_day(unsigned y, unsigned m, unsigned d) { return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m); }

// 0 = Sunday.
unsigned weekday(unsigned y, unsigned m, unsigned d) {
    static const unsigned offset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) --y;
    return (y + y / 4 - y / 100 + y / 400 + offset[m - 1] + d) % 7;
}

const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The two digits of each number below 100, one after another.
constexpr char PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Every field of a known date fits its width: years 1980 to 2107, the
// others below 100.
char* two_digits(char* at, unsigned v) {
    at[0] = PAIRS[2 * v];
    at[1] = PAIRS[2 * v + 1];
    return at + 2;
}

}  // namespace

MessageDate message_date(uint32_t p) {
    MessageDate t{false, 1980 + ((p >> 25) & 0x7F), (p >> 21) & 0x0F, (p >> 16) & 0x1F, (p >> 11) & 0x1F,
                  (p >> 5) & 0x3F, (p & 0x1F) * 2};
    t.known = real_day(t.year, t.month, t.day);
    if (t.known && (t.hour >= 24 || t.minute >= 60 || t.second >= 60)) t.hour = t.minute = t.second = 0;
    return t;
}

char* put_decimal(char* out, uint64_t v) {
    // Its digits counted first, then written two at a time from the right,
    // in place.
    size_t n = 1;
    for (uint64_t rest = v; rest >= 10; rest /= 10) ++n;
    char* p = out + n;
    while (v >= 100) {
        p -= 2;
        p[0] = PAIRS[2 * (v % 100)];
        p[1] = PAIRS[2 * (v % 100) + 1];
        v /= 100;
    }
    if (v >= 10) {
        p[-2] = PAIRS[2 * v];
        p[-1] = PAIRS[2 * v + 1];
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
    return out + n;
}

char* put_iso_date(char* out, const MessageDate& t) {
    out = two_digits(two_digits(out, t.year / 100), t.year % 100);
    *out++ = '-';
    out = two_digits(out, t.month);
    *out++ = '-';
    return two_digits(out, t.day);
}

char* put_iso_time(char* out, const MessageDate& t) {
    out = two_digits(out, t.hour);
    *out++ = ':';
    out = two_digits(out, t.minute);
    *out++ = ':';
    return two_digits(out, t.second);
}

void append_iso_date_time(std::string* out, const MessageDate& t) {
    char b[19];
    char* p = put_iso_date(b, t);
    *p++ = 'T';
    out->append(b, static_cast<size_t>(put_iso_time(p, t) - b));
}

void append_decimal(std::string* out, uint64_t v) {
    char b[20];
    out->append(b, static_cast<size_t>(put_decimal(b, v) - b));
}

char* put_rfc5322_date(char* out, const MessageDate& t) {
    std::memcpy(out, DAYS[weekday(t.year, t.month, t.day)], 3);
    out[3] = ',';
    out[4] = ' ';
    out = put_decimal(out + 5, t.day);
    *out++ = ' ';
    std::memcpy(out, MONTHS[t.month - 1], 3);
    out[3] = ' ';
    out = two_digits(two_digits(out + 4, t.year / 100), t.year % 100);
    *out++ = ' ';
    out = put_iso_time(out, t);
    std::memcpy(out, " -0000", 6);
    return out + 6;
}

std::string rfc5322_date(const MessageDate& t) {
    char b[RFC5322_DATE_MAX];
    return std::string(b, put_rfc5322_date(b, t));
}

std::string separator_date(const MessageDate& t) {
    char b[64];
    std::snprintf(b, sizeof b, "%s %s %2u %02u:%02u:%02u %04u", DAYS[weekday(t.year, t.month, t.day)],
                  MONTHS[t.month - 1], t.day, t.hour, t.minute, t.second, t.year);
    return b;
}

namespace {

uint32_t days_before(unsigned y, unsigned m, unsigned d) {
    // Days since 1 January 1 of the proleptic Gregorian calendar.
    static const unsigned before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const unsigned py = y - 1;
    return py * 365 + py / 4 - py / 100 + py / 400 + before[m - 1] + (m > 2 && leap(y)) + d - 1;
}

}  // namespace

bool parse_day(std::string_view s, uint32_t* day) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    unsigned v[3] = {0, 0, 0};
    const size_t at[3] = {0, 5, 8}, len[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i)
        for (size_t k = 0; k < len[i]; ++k) {
            const char c = s[at[i] + k];
            if (c < '0' || c > '9') return false;
            v[i] = v[i] * 10 + static_cast<unsigned>(c - '0');
        }
    if (v[0] == 0 || !real_day(v[0], v[1], v[2])) return false;
    *day = days_before(v[0], v[1], v[2]);
    return true;
}

uint32_t day_number(const MessageDate& t) { return days_before(t.year, t.month, t.day); }

int64_t unix_seconds(const MessageDate& t) {
    const int64_t days = int64_t{days_before(t.year, t.month, t.day)} - days_before(1970, 1, 1);
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

void strip_ansi(std::string_view b, std::string* out) {
    for (size_t i = 0; i < b.size();) {
        if (b[i] != '\x1B') {
            const size_t esc = b.find('\x1B', i);
            const size_t end = esc == std::string_view::npos ? b.size() : esc;
            out->append(b.data() + i, end - i);
            i = end;
            continue;
        }
        ++i;
        if (i < b.size() && b[i] == '[') {
            // Control sequence: parameters 0x30-0x3F, intermediates 0x20-0x2F, a final 0x40-0x7E.
            ++i;
            while (i < b.size() && b[i] >= 0x30 && b[i] <= 0x3F) ++i;
            while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x2F) ++i;
            if (i < b.size() && b[i] >= 0x40 && b[i] <= 0x7E) ++i;
        } else if (i < b.size() && b[i] >= 0x40 && b[i] <= 0x5F) {
            ++i;  // ESC and one byte
        }
    }
}

bool control_value(std::string_view line, std::string_view keyword, std::string_view* value) {
    if (line.size() < keyword.size() + 1 || line.substr(0, keyword.size()) != keyword || line[keyword.size()] != ':')
        return false;
    line.remove_prefix(keyword.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    *value = line;
    return true;
}

bool parse_ftn_id(std::string_view v, FtnId* id) {
    id->origaddr.clear();
    id->serial.clear();
    size_t i = 0;
    if (!v.empty() && v[0] == '"') {
        // A quoted origaddr: "" inside is one quote.
        for (i = 1;; ++i) {
            if (i >= v.size()) return false;
            if (v[i] == '"') {
                if (i + 1 < v.size() && v[i + 1] == '"') {
                    id->origaddr.push_back('"');
                    ++i;
                    continue;
                }
                ++i;
                break;
            }
            id->origaddr.push_back(v[i]);
        }
    } else {
        while (i < v.size() && v[i] != ' ') id->origaddr.push_back(v[i++]);
    }
    while (i < v.size() && v[i] == ' ') ++i;
    while (i < v.size() && v[i] != ' ') id->serial.push_back(v[i++]);
    return !id->origaddr.empty() && !id->serial.empty();
}

namespace {

void append_id_part(std::string* out, std::string_view s) {
    static const char HEX[] = "0123456789ABCDEF";
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // "=" is the escape itself, so it is escaped too.
        if (atext(c) && c != '=') {
            out->push_back(ch);
        } else {
            out->push_back('=');
            out->push_back(HEX[c >> 4]);
            out->push_back(HEX[c & 15]);
        }
    }
}

}  // namespace

void append_ftn_msg_id(std::string* out, const FtnId& id) {
    out->push_back('<');
    append_id_part(out, id.origaddr);
    out->push_back('.');
    append_id_part(out, id.serial);
    out->append("@msgid.invalid>");
}

std::string ftn_msg_id(const FtnId& id) {
    std::string out;
    append_ftn_msg_id(&out, id);
    return out;
}

void fold_case(std::string_view s, std::string* out) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            continue;
        }
        // Two-byte sequences hold every letter folded here: U+0080 to U+07FF.
        if ((c & 0xE0) != 0xC0 || i + 1 >= s.size()) {
            out->push_back(static_cast<char>(c));
            continue;
        }
        uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x410 && cp <= 0x42F))
            cp += 0x20;
        else if (cp >= 0x400 && cp <= 0x40F)
            cp += 0x50;
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        ++i;
    }
}

}  // namespace dorvex
