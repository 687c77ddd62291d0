#include "export/dump.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace dorvex {

namespace {

struct DumpContext {
    DumpLineSink sink;
    void* context;
    bool no_control;
};

// Hands each line on as it is read, before the next record replaces it.
void text_line(void* context, LineKind kind, const char* text, size_t length) {
    DumpContext* d = static_cast<DumpContext*>(context);
    if (kind == LINE_BODY)
        d->sink(d->context, "", {text, length});
    else if (!d->no_control)
        d->sink(d->context, "^A", {text, length});  // the two characters, never the byte 0x01
}

struct StreamSink {
    Stream* dump;
    bool ok;
};

void to_stream(void* context, std::string_view prefix, std::string_view text) {
    StreamSink* w = static_cast<StreamSink*>(context);
    if (w->ok && !stream_write_line(w->dump, prefix.data(), prefix.size(), text.data(), text.size())) w->ok = false;
}

}  // namespace

size_t format_dump_date(uint32_t dt, char (&out)[32]) {
    int n = std::snprintf(out, sizeof out, "%02d.%02d.%02d", static_cast<int>((dt >> 16) & 0x1F),
                          static_cast<int>((dt >> 21) & 0x0F), static_cast<int>((dt >> 25) & 0x7F) + 80);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void dump_lines(const MessageHeader& record, Stream* txt, const RunOptions& options, LineBuffer* line,
                DumpLineSink sink, void* context) {
    if (!options.no_header) {
        sink(context, "From: ", record.from());
        sink(context, "To:   ", record.to());
        sink(context, "Subj: ", record.subj());
        char date[32];
        sink(context, "Date: ", std::string_view(date, format_dump_date(record.date_time(), date)));
        sink(context, "", "");
    }
    DumpContext d{sink, context, options.no_control != 0};
    read_message_text(txt, record, options.new_style != 0, line, text_line, &d);
}

bool write_dump(Stream* dump, const MessageHeader& record, Stream* txt, const RunOptions& options,
                LineBuffer* line) {
    StreamSink w{dump, true};
    dump_lines(record, txt, options, line, to_stream, &w);
    return w.ok;
}

}  // namespace dorvex
