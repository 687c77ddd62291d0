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

void put(DumpWriter* w, std::string_view piece) {
    if (w->ok && !stream_write(w->dump, piece.data(), piece.size())) w->ok = false;
}

void put_line(DumpWriter* w, std::string_view prefix, std::string_view text) {
    put(w, prefix);
    put(w, text);
    put(w, "\n");
}

// Writes each line as it is read, before the next record replaces it.
void write_text_line(void* context, LineKind kind, const char* text) {
    DumpWriter* w = static_cast<DumpWriter*>(context);
    if (kind == LINE_BODY)
        put_line(w, "", text);
    else if (!w->no_control)
        put_line(w, "^A", text);  // the two characters, never the byte 0x01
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
        int n = std::snprintf(date, sizeof date, "Date: %02d.%02d.%02d\n\n",
                              static_cast<int>((dt >> 16) & 0x1F), static_cast<int>((dt >> 21) & 0x0F),
                              static_cast<int>((dt >> 25) & 0x7F) + 80);
        put(&w, std::string_view(date, static_cast<size_t>(n)));
    }
    read_message_text(txt, record, options.new_style != 0, line, write_text_line, &w);
    return w.ok;
}

}  // namespace dorvex
