#include "export/dump.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace dorvex {

namespace {

struct DumpWriter {
    Stream* dump;
    bool no_control;
    bool ok;
};

void put_line(DumpWriter* w, std::string_view prefix, std::string_view text) {
    if (w->ok && !stream_write_line(w->dump, prefix.data(), prefix.size(), text.data(), text.size())) w->ok = false;
}

// Writes each line as it is read, before the next record replaces it.
void write_text_line(void* context, LineKind kind, const char* text, size_t length) {
    DumpWriter* w = static_cast<DumpWriter*>(context);
    if (kind == LINE_BODY)
        put_line(w, "", {text, length});
    else if (!w->no_control)
        put_line(w, "^A", {text, length});  // the two characters, never the byte 0x01
}

}  // namespace

bool write_dump(Stream* dump, const MessageHeader& record, Stream* txt, const RunOptions& options,
                LineBuffer* line) {
    DumpWriter w{dump, options.no_control != 0, true};
    if (!options.no_header) {
        put_line(&w, "From: ", record.from());
        put_line(&w, "To:   ", record.to());
        put_line(&w, "Subj: ", record.subj());
        uint32_t dt = record.date_time();
        char date[32];
        int n = std::snprintf(date, sizeof date, "%02d.%02d.%02d", static_cast<int>((dt >> 16) & 0x1F),
                              static_cast<int>((dt >> 21) & 0x0F), static_cast<int>((dt >> 25) & 0x7F) + 80);
        put_line(&w, "Date: ", std::string_view(date, static_cast<size_t>(n)));
        put_line(&w, "", "");
    }
    read_message_text(txt, record, options.new_style != 0, line, write_text_line, &w);
    return w.ok;
}

}  // namespace dorvex
