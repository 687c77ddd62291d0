// The code page of a message base, and its text in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex {

enum class Charset { CP437, CP850, CP866, ISO_8859_1 };

// "cp437", "cp850", "cp866", "iso-8859-1"; false for any other name.
bool charset_by_name(std::string_view name, Charset* cs);
const char* charset_name(Charset cs);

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
// as Controls says, and in ISO-8859-1 the C1 controls) becomes U+FFFD and
// is counted.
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
