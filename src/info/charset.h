// The code page of a message base, and its text in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex {

// A code page: one of the four this program has tables of, or one of the
// others that CHRS lines name and the system's converter knows, numbered
// past them.
enum class Charset : uint8_t { CP437, CP850, CP866, ISO_8859_1 };

// A code page by its own name ("cp437", "koi8-r", "iso-8859-2") or by a
// CHRS identifier ("CP437", "IBMPC", "LATIN-2", "UTF-8"), either in any
// case; false for any other, and for one the system's converter knows not.
bool charset_by_name(std::string_view name, Charset* cs);
// The code page a CHRS line's value names ("CP866 2", "LATIN-1 2", "UTF-8 4"):
// its identifier, as charset_by_name takes it.
bool charset_of_chrs(std::string_view value, Charset* cs);
// Its own name, in lower case.
const char* charset_name(Charset cs);

// The length of the character at text[at] in UTF-8: that of the whole
// sequence starting there (its shortest form, no surrogate, at most
// U+10FFFF), else 1, a byte that starts none being a character of its own.
size_t utf8_char_length(std::string_view text, size_t at);

// Whether every byte is printable ASCII (0x20 to 0x7E).
bool printable_ascii(std::string_view text);

// Text in UTF-8 as the code page's bytes; false where it is no UTF-8 or
// holds a character the code page has not.
bool utf8_to_charset(std::string_view utf8, Charset cs, std::string* bytes);

// What becomes of the control range (0x00 to 0x1F and 0x7F, but TAB, which
// is always itself): REPLACED, U+FFFD, counted as bytes with no mapping;
// RAW, the same code point, for a form that escapes it (JSON, the rows of
// a table); GLYPHS, the IBM PC's screen glyphs (☺ ☻ ♥ ... § ¶ ... ⌂).
enum class Controls { REPLACED, RAW, GLYPHS };

// How the bytes are written besides their code page: the control range as
// Controls says; ESC kept as itself (the ANSI sequences a user keeps);
// for the rows of a table, tab, newline, carriage return and backslash as
// the two characters \t, \n, \r and \\ (the convention of PostgreSQL's
// text COPY), so that a row splits at its tabs and nowhere else.
struct TextForm {
    Controls controls = Controls::REPLACED;
    bool esc_kept = false;
    bool table_escapes = false;
};

// Turns a base's bytes into UTF-8. A byte with no mapping (a control byte
// as Controls says, one the code page has no character for, and one that
// stands for a C1 control) becomes U+FFFD and is counted. In UTF-8, each
// whole sequence is itself and each byte of a broken one has no mapping.
struct Utf8Converter {
    explicit Utf8Converter(Charset cs, TextForm form = {});
    // The same form in another code page.
    void use(Charset cs);
    void append(std::string_view bytes, std::string* out);
    // Writes the UTF-8 form at out, which has room for 3 bytes per byte;
    // yields the end.
    char* put(std::string_view bytes, char* out);
    Charset charset;
    TextForm form;
    bool utf8 = false;  // the code page is UTF-8: its sequences go through whole
    uint64_t unmapped = 0;
    // Set when an ESC went through (and left as it is): the one byte an
    // ANSI sequence starts with, so that a caller that takes them out
    // needs no search of its own.
    bool esc_seen = false;
    struct Sequence {
        uint8_t len;
        bool unmapped;
        char bytes[3];
    } table[256];
};

}  // namespace dorvex
