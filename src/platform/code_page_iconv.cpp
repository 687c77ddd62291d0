// The code page converter of POSIX hosts: iconv.
#include <iconv.h>

#include <cstring>

#include "platform/bytes.h"
#include "platform/code_page.h"

namespace dorvex {

bool system_code_page(const char* name, uint32_t code_points[256]) {
    iconv_t cd = ::iconv_open("UTF-32LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    for (unsigned b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char* ip = &in;
        size_t in_left = 1;
        uint8_t out[16];
        char* op = reinterpret_cast<char*>(out);
        size_t out_left = sizeof out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // each byte from the initial state
        const bool converted = ::iconv(cd, &ip, &in_left, &op, &out_left) != static_cast<size_t>(-1) &&
                               ::iconv(cd, nullptr, nullptr, &op, &out_left) != static_cast<size_t>(-1);
        // One byte, one code point, or none.
        code_points[b] = converted && in_left == 0 && sizeof out - out_left == 4 ? load_u32le(out) : NO_CODE_POINT;
    }
    ::iconv_close(cd);
    return true;
}

bool argument_as_utf8(const char* arg, std::string* utf8) {
    utf8->assign(arg);
    return true;
}

}  // namespace dorvex
