#include "info/output.h"

#include <cstdarg>
#include <cstdio>

namespace dorvex::info {

namespace {

void (*clear_first)(void*) = nullptr;
void* clear_context = nullptr;

}  // namespace

void before_complaints(void (*clear)(void*), void* context) {
    clear_first = clear;
    clear_context = context;
}

void complain(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line = "dorvex-info: ";
    line.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    line.push_back('\n');
    if (clear_first) clear_first(clear_context);
    write_standard_error(line.data(), line.size());
}

int usage_error(const char* what) {
    complain("%s", what);
    write_standard_error("try 'dorvex-info --help'\n", 25);
    return TROUBLE;
}

void put_number(Output* out, uint64_t n) { append_decimal(&out->buf, n); }

}  // namespace dorvex::info
