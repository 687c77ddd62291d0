// Console lines: formatted, then "\n" turned into CR LF as a text stream does.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace dorvex {

namespace {

// Each thread holds its lines apart.
thread_local std::string* held_output = nullptr;

void console_vwrite(int which, const char* fmt, va_list ap) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    int len = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string big;
    const char* text = small;
    if (len < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(len) >= sizeof small) {
        big.resize(static_cast<size_t>(len) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        text = big.data();
    }
    va_end(again);
    std::string out;
    std::string& into = which == 1 && held_output ? *held_output : out;
    if (host_translates_text()) {
        into.append(text, static_cast<size_t>(len));
    } else {
        for (int i = 0; i < len; ++i) {
            if (text[i] == '\n') into.push_back('\r');
            into.push_back(text[i]);
        }
    }
    if (&into == &out) host_console_write(which, out.data(), out.size());
}

}  // namespace

void console_hold(std::string* into) { held_output = into; }

void console_write_held(const std::string& bytes) {
    if (!bytes.empty()) host_console_write(1, bytes.data(), bytes.size());
}

void console_out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console_vwrite(1, fmt, ap);
    va_end(ap);
}

void console_err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console_vwrite(2, fmt, ap);
    va_end(ap);
}

}  // namespace dorvex
