// dorvex-info's output: the exit statuses, its lines on standard error, and
// a buffered output with the code page's converter.
#pragma once

#include <string>
#include <string_view>

#include "info/charset.h"
#include "info/text_forms.h"
#include "platform/platform.h"

namespace dorvex::info {

constexpr int DONE = 0, NOTHING_FOUND = 1, TROUBLE = 2;

// "dorvex-info: " and the text, as one line on standard error.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A usage error's line and the hint; yields TROUBLE.
int usage_error(const char* what);

// Buffered output with the charset's converter; writes out in large pieces.
struct Output {
    Stream* stream = nullptr;
    Utf8Converter text;
    std::string buf;
    bool ok = true;
    explicit Output(Charset cs) : text(cs) {}
    // Appends the pieces in turn (no temporary strings).
    template <class... Pieces>
    void put(const Pieces&... pieces) {
        (buf.append(std::string_view(pieces)), ...);
    }
    void put_text(std::string_view base_bytes) { text.append(base_bytes, &buf); }
    void put_json_text(std::string_view base_bytes) {
        scratch.clear();
        text.append(base_bytes, &scratch);
        append_json_string(&buf, scratch);
    }
    void end_line() {
        buf.push_back('\n');
        if (buf.size() >= 1 << 16) flush();
    }
    void flush() {
        if (!buf.empty() && !stream_write(stream, buf.data(), buf.size())) ok = false;
        buf.clear();
    }
    std::string scratch;
};


void put_number(Output* out, uint64_t n);

}  // namespace dorvex::info
