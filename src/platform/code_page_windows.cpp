// The code page converter of Windows: its code page functions, each page by
// its number.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/code_page.h"

namespace dorvex {

namespace {

// The Windows code page of a converter's name; 0 for none.
UINT windows_code_page(const char* name) {
    static const struct {
        const char* name;
        UINT page;
    } NAMED[] = {{"ASCII", 20127}, {"MACINTOSH", 10000}, {"KOI8-R", 20866}, {"KOI8-U", 21866}};
    for (const auto& n : NAMED)
        if (std::strcmp(name, n.name) == 0) return n.page;
    const auto number = [](const char* digits) -> UINT {
        char* end = nullptr;
        const unsigned long v = std::strtoul(digits, &end, 10);
        return *digits >= '0' && *digits <= '9' && *end == '\0' && v < 65536 ? static_cast<UINT>(v) : 0;
    };
    if (std::strncmp(name, "CP", 2) == 0) return number(name + 2);
    if (std::strncmp(name, "ISO-8859-", 9) == 0) {
        const UINT part = number(name + 9);
        return part >= 1 && part <= 16 ? 28590 + part : 0;
    }
    return 0;
}

}  // namespace

bool system_code_page(const char* name, uint32_t code_points[256]) {
    const UINT page = windows_code_page(name);
    if (page == 0 || !IsValidCodePage(page)) return false;
    for (unsigned b = 0; b < 256; ++b) {
        const char in = static_cast<char>(b);
        wchar_t w[4];
        const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, &in, 1, w, 4);
        // One byte, one code point of the basic plane, or none.
        code_points[b] = n == 1 && (w[0] < 0xD800 || w[0] > 0xDFFF) ? static_cast<uint32_t>(w[0]) : NO_CODE_POINT;
    }
    return true;
}

bool argument_as_utf8(const char* arg, std::string* utf8) {
    const int wide = MultiByteToWideChar(CP_ACP, 0, arg, -1, nullptr, 0);
    if (wide <= 0) return false;
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, arg, -1, w.data(), wide);
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    utf8->assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, utf8->data(), n, nullptr, nullptr);
    utf8->resize(static_cast<size_t>(n - 1));  // without its NUL
    return true;
}

}  // namespace dorvex
