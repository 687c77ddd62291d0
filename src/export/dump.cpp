#include "export/dump.h"

#include <cstring>
#include <string_view>

#include "msgbase/identity.h"

namespace dorvex {

namespace {

struct DumpContext {
    DumpLineSink sink;
    void* context;
    bool no_control;
    Checksum* text_sum;  // the text's identity, of every line read, control lines too; or null
};

// Hands each line on as it is read, before the next record replaces it.
void text_line(void* context, LineKind kind, const char* text, size_t length) {
    DumpContext* d = static_cast<DumpContext*>(context);
    if (d->text_sum) add_text_line(d->text_sum, kind, text, length);
    if (kind == LINE_BODY)
        d->sink(d->context, "", {text, length});
    else if (!d->no_control)
        d->sink(d->context, "^A", {text, length});  // the two characters, never the byte 0x01
}

struct BufferSink {
    Stream* dump;
    DumpBuffer* b;
    bool ok;
    Checksum bytes;  // of the dump as the text stream writes it
};

bool flush(BufferSink* w) {
    if (w->ok && w->b->fill) {
        w->bytes.add_as_crlf(w->b->bytes, w->b->fill);
        if (!stream_write(w->dump, w->b->bytes, w->b->fill)) w->ok = false;
    }
    w->b->fill = 0;
    return w->ok;
}

// Gathers the line, its end as "\n"; the stream turns that into its own.
// The buffer is flushed at DUMP_CHUNK, so the room behind it always holds
// one more line.
void to_buffer(void* context, std::string_view prefix, std::string_view text) {
    BufferSink* w = static_cast<BufferSink*>(context);
    DumpBuffer* b = w->b;
    char* p = b->bytes + b->fill;
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '\n';
    b->fill = static_cast<size_t>(p - b->bytes);
    if (b->fill >= DUMP_CHUNK) flush(w);
}

// "%02d" of a number below 1000.
char* put_02d(char* p, unsigned v) {
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

}  // namespace

size_t format_dump_date(uint32_t dt, char (&out)[32]) {
    char* p = put_02d(out, (dt >> 16) & 0x1F);
    *p++ = '.';
    p = put_02d(p, (dt >> 21) & 0x0F);
    *p++ = '.';
    p = put_02d(p, ((dt >> 25) & 0x7F) + 80);
    *p = '\0';
    return static_cast<size_t>(p - out);
}

namespace {

void emit_dump_lines(const MessageHeader& record, Stream* txt, const RunOptions& options, LineBuffer* line,
                     DumpLineSink sink, void* context, Checksum* text_sum) {
    if (!options.no_header) {
        sink(context, "From: ", record.from());
        sink(context, "To:   ", record.to());
        sink(context, "Subj: ", record.subj());
        char date[32];
        sink(context, "Date: ", std::string_view(date, format_dump_date(record.date_time(), date)));
        sink(context, "", "");
    }
    DumpContext d{sink, context, options.no_control != 0, text_sum};
    read_message_text(txt, record, options.new_style != 0, line, text_line, &d);
}

}  // namespace

void dump_lines(const MessageHeader& record, Stream* txt, const RunOptions& options, LineBuffer* line,
                DumpLineSink sink, void* context) {
    emit_dump_lines(record, txt, options, line, sink, context, nullptr);
}

bool write_dump(Stream* dump, const MessageHeader& record, Stream* txt, const RunOptions& options,
                LineBuffer* line, DumpBuffer* buffer, DumpSums* sums) {
    BufferSink w{dump, buffer, true, {}};
    buffer->fill = 0;
    Checksum text;
    emit_dump_lines(record, txt, options, line, to_buffer, &w, &text);
    bool ok = flush(&w);
    sums->size = w.bytes.length;
    sums->bytes = w.bytes.value();
    sums->text = text.value();
    return ok;
}

}  // namespace dorvex
