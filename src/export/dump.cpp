#include "export/dump.h"

#include <cstring>
#include <string_view>

#include "msgbase/huffman.h"

namespace dorvex {

namespace {

struct DumpContext {
    DumpLineSink sink;
    void* context;
    bool no_control;
    // The whole dump a default run writes, where this one is not it: the
    // message's identity. Null where none is wanted.
    Checksum* whole;
};

// A line into the sum of the whole dump, as the file holds it.
void add_whole(Checksum* whole, std::string_view prefix, std::string_view text) {
    whole->add(prefix.data(), prefix.size());
    whole->add_as_crlf(text.data(), text.size());
    whole->add("\r\n", 2);
}

void put_line(DumpContext* d, bool kept, std::string_view prefix, std::string_view text) {
    if (kept) d->sink(d->context, prefix, text);
    if (d->whole) add_whole(d->whole, prefix, text);
}

// A text line's prefix: the line "^A" stands for is written as those two
// characters, never as the byte 0x01.
std::string_view prefix_of(LineKind kind) { return kind == LINE_BODY ? "" : "^A"; }

struct BufferSink {
    Stream* dump;
    DumpBuffer* b;
    bool ok;
    char line_end[2];  // "\n" as the dump's file holds it
    size_t line_end_size;
};

bool flush(BufferSink* w) {
    if (w->ok && w->b->fill && !stream_write_formed(w->dump, w->b->bytes, w->b->fill)) w->ok = false;
    w->b->fill = 0;
    return w->ok;
}

// The end of a line gathered up to p, and the flush once the buffer holds
// a chunk.
void end_line(BufferSink* w, char* p) {
    DumpBuffer* b = w->b;
    std::memcpy(p, w->line_end, 2);
    p += w->line_end_size;
    b->fill = static_cast<size_t>(p - b->bytes);
    if (b->fill >= DUMP_CHUNK) flush(w);
}

// Gathers the line and its end as the dump's file holds them, so that the
// bytes go out as gathered. A prefix is one of the program's own, without
// a "\n". The buffer is flushed at DUMP_CHUNK, so the room behind it always
// holds one more line (twice its 127 characters at most, each "\n" made CR
// LF, the header lines' fields far fewer).
void to_buffer(void* context, std::string_view prefix, std::string_view text) {
    BufferSink* w = static_cast<BufferSink*>(context);
    DumpBuffer* b = w->b;
    char* p = b->bytes + b->fill;
    std::memcpy(p, prefix.data(), prefix.size());
    end_line(w, stream_text_form(w->dump, p + prefix.size(), text.data(), text.size()));
}

// Where the sink gathers the lines in a dump buffer: its writer, which
// takes the lines the reader makes in the buffer's room in place; null
// for any other sink.
BufferSink* gatherer(const DumpContext* d) {
    return d->sink == to_buffer ? static_cast<BufferSink*>(d->context) : nullptr;
}

// The room behind a dump buffer's bytes (flushed at DUMP_CHUNK) holds a
// line made there, and its end.
static_assert(sizeof(DumpBuffer::bytes) - DUMP_CHUNK >= DECODE_ROOM + 2);
char* room_of(const BufferSink* w) { return w->b->bytes + w->b->fill; }

// Hands each line on as it is read, before the next record replaces it. A
// line the reader made in the buffer's room is already in its file's form
// (it holds no "\n"): only its end is added. On the path of every line:
// made one with the reader's loop.
inline __attribute__((always_inline)) void text_line(DumpContext* d, BufferSink* w, LineKind kind, const char* text, size_t length) {
    const std::string_view prefix = prefix_of(kind);
    // The sum only reads the line, and neither way of handing it on writes
    // where it lies.
    if (d->whole) add_whole(d->whole, prefix, {text, length});
    char* const room = w ? room_of(w) : nullptr;
    if (text == room)
        end_line(w, room + length);
    else if (kind == LINE_BODY || !d->no_control)
        d->sink(d->context, prefix, {text, length});
}

// The text's lines as the reader hands them on, each straight into
// text_line, and the room where it makes them while a buffer gathers them.
struct DumpLines {
    DumpContext* d;
    BufferSink* w;  // gatherer(d)
    void line(LineKind kind, const char* text, size_t length) { text_line(d, w, kind, text, length); }
    char* room() const { return w ? room_of(w) : nullptr; }
};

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

// The header lines of a dump, and the empty line after them.
template <class Put>
void header_lines(const MessageHeader& record, Put put) {
    put("From: ", record.from());
    put("To:   ", record.to());
    put("Subj: ", record.subj());
    char date[32];
    put("Date: ", std::string_view(date, format_dump_date(record.date_time(), date)));
    put("", "");
}

void render(const MessageHeader& record, Stream* txt, const RunOptions& options, LineBuffer* line, DumpContext* d,
            bool* cut = nullptr) {
    header_lines(record, [&](std::string_view prefix, std::string_view text) {
        put_line(d, !options.no_header, prefix, text);
    });
    DumpLines lines{d, gatherer(d)};
    read_message_lines(txt, record, options.new_style != 0, line, lines, cut);
}

void no_sink(void*, std::string_view, std::string_view) {}

}  // namespace

void dump_lines(const MessageHeader& record, Stream* txt, const RunOptions& options, LineBuffer* line,
                DumpLineSink sink, void* context, bool* cut) {
    DumpContext d{sink, context, options.no_control != 0, nullptr};
    render(record, txt, options, line, &d, cut);
}

uint64_t identity_of_head(const MessageHeader& record) {
    // Each field is a piece of its own, so that no two cuts of the same
    // bytes into names read alike; the date word first.
    uint64_t sum = checksum_fold(0x9E3779B97F4A7C15u, record.date_time());
    for (std::string_view field : {record.from(), record.to(), record.subj()})
        sum = checksum_fold(sum, checksum_of(field.data(), field.size()));
    return sum;
}

MessageIdentity identity_of_message(const MessageHeader& record, Stream* txt, bool new_style, LineBuffer* line) {
    RunOptions whole;
    whole.new_style = new_style;
    Checksum sum;
    DumpContext d{no_sink, nullptr, true, &sum};
    render(record, txt, whole, line, &d);
    return {identity_of_head(record), sum.value()};
}

void IdentitySum::begin(const MessageHeader& record) {
    whole = Checksum{};
    head = identity_of_head(record);
    header_lines(record, [&](std::string_view prefix, std::string_view text) { add_whole(&whole, prefix, text); });
}

void IdentitySum::line(LineKind kind, std::string_view text) { add_whole(&whole, prefix_of(kind), text); }

bool write_dump(Stream* dump, const MessageHeader& record, Stream* txt, const RunOptions& options,
                LineBuffer* line, DumpBuffer* buffer, DumpSums* sums) {
    BufferSink w{dump, buffer, true, {}, 0};
    w.line_end_size = static_cast<size_t>(stream_text_form(dump, w.line_end, "\n", 1) - w.line_end);
    buffer->fill = 0;
    // The stream sums the bytes as they reach the file. Where they are the
    // whole dump, that sum is the message's identity too.
    Checksum bytes, whole;
    const bool all = !options.no_header && !options.no_control;
    stream_checksum(dump, &bytes);
    DumpContext d{to_buffer, &w, options.no_control != 0, all ? nullptr : &whole};
    render(record, txt, options, line, &d);
    bool ok = flush(&w);
    stream_checksum(dump, nullptr);
    sums->size = bytes.length;
    sums->bytes = bytes.value();
    sums->text = all ? sums->bytes : whole.value();
    return ok;
}

}  // namespace dorvex
