// Code pages of message bases: four as tables of the Unicode code points of
// their upper halves (bytes 0x80 to 0xFF), whose lower half is ASCII; the
// others as the system's converter reads each byte, and UTF-8.
#include "info/charset.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/bytes.h"
#include "platform/code_page.h"

namespace dorvex {

namespace {

constexpr uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint16_t CP850_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint16_t CP866_HIGH[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// The code pages read, in the order Charset numbers them: the four with
// tables of their own first, then those the system's converter is asked
// for. Each is known by its own name and by the CHRS identifiers of it
// (FTS-5003's, its obsolete ones, and what real bases carry).
struct Page {
    const char* name;
    const char* system;          // the converter's name; null for UTF-8
    const uint16_t* high;        // its own table of 0x80 to 0xFF, where it has one
    const char* chrs[3];
};

const Page PAGES[] = {
    {"cp437", "CP437", CP437_HIGH, {"CP437", "IBMPC"}},
    {"cp850", "CP850", CP850_HIGH, {"CP850"}},
    {"cp866", "CP866", CP866_HIGH, {"CP866", "+7_FIDO", "+7"}},
    {"iso-8859-1", "ISO-8859-1", nullptr, {"LATIN-1", "ISO-8859-1"}},
    {"ascii", "ASCII", nullptr, {"ASCII"}},
    {"cp848", "IBM848", nullptr, {"CP848"}},
    {"cp852", "CP852", nullptr, {"CP852"}},
    {"cp865", "CP865", nullptr, {"CP865"}},
    {"cp1125", "CP1125", nullptr, {"CP1125"}},
    {"cp1250", "CP1250", nullptr, {"CP1250"}},
    {"cp1251", "CP1251", nullptr, {"CP1251"}},
    {"cp1252", "CP1252", nullptr, {"CP1252"}},
    {"cp10000", "MACINTOSH", nullptr, {"CP10000", "MAC"}},
    {"iso-8859-2", "ISO-8859-2", nullptr, {"LATIN-2", "ISO-8859-2"}},
    {"iso-8859-5", "ISO-8859-5", nullptr, {"ISO-8859-5"}},
    {"iso-8859-9", "ISO-8859-9", nullptr, {"LATIN-5", "ISO-8859-9"}},
    {"iso-8859-15", "ISO-8859-15", nullptr, {"LATIN-9", "ISO-8859-15"}},
    {"koi8-r", "KOI8-R", nullptr, {"KOI8-R"}},
    {"koi8-u", "KOI8-U", nullptr, {"KOI8-U"}},
    {"utf-8", nullptr, nullptr, {"UTF-8"}},
};
constexpr size_t PAGE_COUNT = sizeof PAGES / sizeof PAGES[0];

// Each page's code points, made at its first use, once, by whichever
// thread first asks (call_once), and only read after: from its own table,
// or asked of the system's converter.
struct CodePoints {
    std::once_flag made;
    bool known = false;
    uint32_t of[256];
};
CodePoints loaded[PAGE_COUNT];

bool equal_folded(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (fold_ascii_case(static_cast<unsigned char>(a[i])) != fold_ascii_case(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

void make_code_points(size_t page) {
    CodePoints& c = loaded[page];
    const Page& p = PAGES[page];
    if (!p.system) {
        // UTF-8: a byte alone of the upper half is part of a sequence.
        for (unsigned b = 0; b < 256; ++b) c.of[b] = b < 0x80 ? b : NO_CODE_POINT;
        c.known = true;
    } else if (p.high) {
        for (unsigned b = 0; b < 256; ++b) c.of[b] = b < 0x80 ? b : p.high[b - 0x80];
        c.known = true;
    } else if (page == static_cast<size_t>(Charset::ISO_8859_1)) {
        for (unsigned b = 0; b < 256; ++b) c.of[b] = b;
        c.known = true;
    } else {
        c.known = system_code_page(p.system, c.of);
        // Printable ASCII is itself in every page read: text is taken a
        // word at a time on that rule.
        for (unsigned b = 0x20; c.known && b < 0x7F; ++b) c.known = c.of[b] == b;
    }
}

const CodePoints& code_points(size_t page) {
    std::call_once(loaded[page].made, make_code_points, page);
    return loaded[page];
}

bool page_by_name(std::string_view name, size_t* page) {
    for (size_t i = 0; i < PAGE_COUNT; ++i) {
        bool named = equal_folded(name, PAGES[i].name);
        for (const char* id : PAGES[i].chrs) named |= id && equal_folded(name, id);
        if (named) {
            *page = i;
            return code_points(i).known;
        }
    }
    return false;
}

}  // namespace

bool charset_by_name(std::string_view name, Charset* cs) {
    size_t page = 0;
    if (!page_by_name(name, &page)) return false;
    *cs = static_cast<Charset>(page);
    return true;
}

bool charset_of_chrs(std::string_view value, Charset* cs) {
    return charset_by_name(value.substr(0, value.find(' ')), cs);
}

const char* charset_name(Charset cs) { return PAGES[static_cast<size_t>(cs)].name; }

namespace {

// The IBM PC's glyphs of the control range, 0x00 to 0x1F, and of 0x7F.
constexpr uint16_t GLYPHS[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B,
    0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F,
    0x2194, 0x25B2, 0x25BC,
};
constexpr uint16_t GLYPH_7F = 0x2302;

// A C1 control (U+0080 to U+009F) is no character to show.
bool is_c1(uint32_t c) { return c >= 0x80 && c < 0xA0; }

uint32_t code_point(const CodePoints& page, Controls controls, unsigned b) {
    if (b == '\t') return b;
    if (b < 0x20 || b == 0x7F) {
        switch (controls) {
            case Controls::REPLACED: return NO_CODE_POINT;
            case Controls::RAW: return b;
            case Controls::GLYPHS: return b == 0x7F ? GLYPH_7F : GLYPHS[b];
        }
    }
    if (b < 0x80) return b;
    const uint32_t c = page.of[b];
    return is_c1(c) || c > 0xFFFF ? NO_CODE_POINT : c;
}

// The length of the whole UTF-8 sequence of two or more bytes at p
// (shortest form, no surrogate, at most U+10FFFF); 0 where none starts
// there. The one rule of what a UTF-8 character is.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
    const unsigned char b = p[0];
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || b > 0xF4 || static_cast<size_t>(end - p) < n) return 0;
    uint32_t c = b & (0x7Fu >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3Fu);
    }
    static constexpr uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < LEAST[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return n;
}

// The same, for a character that text shows: no C1 control.
size_t shown_sequence(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
    const size_t n = utf8_sequence(p, end, cp);
    return n && !is_c1(*cp) ? n : 0;
}

}  // namespace

size_t utf8_char_length(std::string_view text, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    uint32_t cp;
    const size_t n = p[at] < 0x80 ? 1 : utf8_sequence(p + at, p + text.size(), &cp);
    return n ? n : 1;
}

bool utf8_to_charset(std::string_view utf8, Charset cs, std::string* bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    const bool is_utf8 = !PAGES[static_cast<size_t>(cs)].system;
    const CodePoints& page = code_points(static_cast<size_t>(cs));
    bytes->clear();
    while (p < end) {
        uint32_t c = *p;
        const size_t n = c < 0x80 ? 1 : shown_sequence(p, end, &c);
        if (n == 0) return false;
        if (is_utf8 || c < 0x80) {
            bytes->append(reinterpret_cast<const char*>(p), n);
        } else {
            unsigned b = 0x80;
            while (b < 256 && page.of[b] != c) ++b;
            if (b == 256) return false;
            bytes->push_back(static_cast<char>(b));
        }
        p += n;
    }
    return true;
}

namespace {

Utf8Converter::Sequence utf8_of(uint32_t c) {
    if (c < 0x80) return {1, false, {static_cast<char>(c), 0, 0}};
    if (c < 0x800) return {2, false, {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0}};
    return {3, c == NO_CODE_POINT,
            {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))}};
}

}  // namespace

Utf8Converter::Utf8Converter(Charset cs, TextForm f) : charset(cs), form(f) { use(cs); }

void Utf8Converter::use(Charset cs) {
    charset = cs;
    utf8 = !PAGES[static_cast<size_t>(cs)].system;
    const CodePoints& page = code_points(static_cast<size_t>(cs));
    for (unsigned b = 0; b < 256; ++b) table[b] = utf8_of(code_point(page, form.controls, b));
    if (form.esc_kept) table[0x1B] = utf8_of(0x1B);
    if (form.table_escapes)
        for (auto [b, letter] : {std::pair{'\t', 't'}, {'\n', 'n'}, {'\r', 'r'}, {'\\', '\\'}})
            table[static_cast<unsigned char>(b)] = {2, false, {'\\', letter, 0}};
}

namespace {

// True when all eight bytes are printable ASCII (0x20 to 0x7E). With no
// byte at 0x80 or above, the sums cannot carry from one byte to the next.
bool printable8(uint64_t x) {
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    return (x & HIGH) == 0 && ((x + 0x6060606060606060ull) & HIGH) == HIGH &&
           ((x + 0x0101010101010101ull) & HIGH) == 0;
}

// Sixteen bytes as the compiler's vector of signed bytes, compared all at
// once: one at 0x80 or above is below 0 as a signed byte.
typedef signed char Bytes16 __attribute__((vector_size(16)));

// True when all sixteen are printable ASCII, and none a backslash where
// backslashes are escaped.
bool printable16(const Bytes16& v, bool escapes) {
    Bytes16 ok = (v > 0x1F) & (v != 0x7F);
    if (escapes) ok &= v != '\\';
    uint64_t w[2];
    std::memcpy(w, &ok, 16);
    return (w[0] & w[1]) == ~uint64_t{0};
}

// True when no byte of the eight is a backslash. Each byte of y is zero
// exactly where x holds one; the bytes are below 0x80 (printable8 holds),
// so (y - 1) & ~y sets a high bit only at a zero byte or at one a borrow
// from a zero byte below reached, and so only where some byte is zero.
bool no_backslash8(uint64_t x) {
    const uint64_t y = x ^ 0x5C5C5C5C5C5C5C5Cull;
    return ((y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull) == 0;
}

}  // namespace

namespace {

// The converter's loop, made twice: for a page of single bytes, and for
// UTF-8, whose sequences go through whole. Each is a function of its own,
// so that the first keeps the few registers it needs.
template <bool UTF8>
__attribute__((noinline)) char* put_bytes(Utf8Converter& c, std::string_view bytes, char* out) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    // Runs of printable ASCII are themselves, but for the backslash of a
    // table's row.
    const bool escapes = c.form.table_escapes;
    // Sixteen at a time, then eight. Where fewer than sixteen are left
    // after whole runs of them, the last sixteen, or eight, are looked at
    // as one: those before the rest are written again as themselves.
    for (Bytes16 v; end - p >= 16 && (std::memcpy(&v, p, 16), printable16(v, escapes)); p += 16, out += 16)
        std::memcpy(out, &v, 16);
    if (const size_t rest = static_cast<size_t>(end - p); rest < 16 && bytes.size() >= 16) {
        Bytes16 v;
        std::memcpy(&v, end - 16, 16);
        if (printable16(v, escapes)) {
            std::memcpy(out + rest - 16, &v, 16);
            return out + rest;
        }
    }
    for (uint64_t x; end - p >= 8 && (std::memcpy(&x, p, 8), printable8(x) && (!escapes || no_backslash8(x)));
         p += 8, out += 8)
        std::memcpy(out, &x, 8);
    if (const size_t rest = static_cast<size_t>(end - p); rest < 8 && bytes.size() >= 8) {
        uint64_t x;
        std::memcpy(&x, end - 8, 8);
        if (printable8(x) && (!escapes || no_backslash8(x))) {
            std::memcpy(out + rest - 8, &x, 8);
            return out + rest;
        }
    }
    for (; p < end; ++p) {
        const unsigned char b = static_cast<unsigned char>(*p);
        // Printable ASCII is itself, but for a table's backslash.
        if (b - 0x20u < 0x5Fu && (b != '\\' || !escapes)) {
            *out++ = static_cast<char>(b);
            continue;
        }
        if constexpr (UTF8) {
            uint32_t cp;
            const size_t n = b >= 0x80 ? shown_sequence(reinterpret_cast<const unsigned char*>(p),
                                                        reinterpret_cast<const unsigned char*>(end), &cp)
                                       : 0;
            if (n) {
                std::memcpy(out, p, n);
                out += n;
                p += n - 1;
                continue;
            }
        }
        const Utf8Converter::Sequence& s = c.table[b];
        c.esc_seen |= b == 0x1B;
        c.unmapped += s.unmapped;
        std::memcpy(out, s.bytes, 3);
        out += s.len;
    }
    return out;
}

}  // namespace

bool printable_ascii(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (Bytes16 v; end - p >= 16; p += 16)
        if (std::memcpy(&v, p, 16), !printable16(v, false)) return false;
    for (uint64_t x; end - p >= 8; p += 8)
        if (std::memcpy(&x, p, 8), !printable8(x)) return false;
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) - 0x20u >= 0x5Fu) return false;
    return true;
}

char* Utf8Converter::put(std::string_view bytes, char* out) {
    return utf8 ? put_bytes<true>(*this, bytes, out) : put_bytes<false>(*this, bytes, out);
}

void Utf8Converter::append(std::string_view bytes, std::string* out) {
    size_t at = out->size();
    out->resize(at + 3 * bytes.size());
    out->resize(static_cast<size_t>(put(bytes, out->data() + at) - out->data()));
}

}  // namespace dorvex
