// The system's converter of code pages: iconv on POSIX, the code page
// functions on Windows. Pages go by the converter's names ("CP1251",
// "ISO-8859-5", "KOI8-R", "MACINTOSH"), which each host maps to its own.
#pragma once

#include <cstdint>
#include <string>

namespace dorvex {

inline constexpr uint32_t NO_CODE_POINT = 0xFFFD;

// The Unicode code point of each byte of a single-byte code page, or
// NO_CODE_POINT where the byte alone stands for none; false where the
// system knows no page of that name.
bool system_code_page(const char* name, uint32_t code_points[256]);

// A command line argument in UTF-8: as given on POSIX, where the terminal
// types UTF-8; from the ANSI code page Windows passes arguments in. False
// where it cannot be converted.
bool argument_as_utf8(const char* arg, std::string* utf8);

}  // namespace dorvex
