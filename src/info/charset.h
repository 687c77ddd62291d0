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

// Turns a base's bytes into UTF-8. A byte with no mapping (a control byte
// other than TAB, DEL, and in ISO-8859-1 the C1 controls) becomes U+FFFD
// and is counted.
struct Utf8Converter {
    explicit Utf8Converter(Charset cs);
    void append(std::string_view bytes, std::string* out);
    // Writes the UTF-8 form at out, which has room for 3 bytes per byte;
    // yields the end.
    char* put(std::string_view bytes, char* out);
    Charset charset;
    uint64_t unmapped = 0;
    struct Sequence {
        uint8_t len;
        char bytes[3];
    } table[256];
};

}  // namespace dorvex
