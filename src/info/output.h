// dorvex-info's output: the exit statuses, its lines on standard error, and
// a buffered output with the code page's converters.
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
// What a line of standard error is written after first: a line of the
// terminal's that has to be taken away (clear(context)), or none (null).
void before_complaints(void (*clear)(void*), void* context);
// A usage error's line and the hint; yields TROUBLE.
int usage_error(const char* what);

// How the base's bytes become text: the code page; ANSI sequences taken
// out first unless kept; the form of plain text (a row, a dump line, a mail
// header or body) and of text in JSON strings, where controls are escaped.
struct TextRules {
    Charset charset = Charset::CP437;
    bool ansi_kept = false;
    TextForm text, json;
};

// Buffered output with the converters; writes out in large pieces.
struct Output {
    Stream* stream = nullptr;
    std::string buf;
    bool ok = true;
    std::string why;  // where !ok, the system's reason
    explicit Output(const TextRules& rules)
        : ansi_kept(rules.ansi_kept), text(rules.charset, rules.text), json(rules.charset, rules.json) {}
    // Appends the pieces in turn (no temporary strings).
    template <class... Pieces>
    void put(const Pieces&... pieces) {
        append_all(&buf, pieces...);
    }
    // The base's bytes as text, appended to out or to the output.
    void convert(std::string_view base_bytes, std::string* out) { convert_with(text, base_bytes, out); }
    void put_text(std::string_view base_bytes) { convert(base_bytes, &buf); }
    // The base's bytes as a JSON string, quotes included.
    void put_json_text(std::string_view base_bytes) {
        scratch.clear();
        convert_with(json, base_bytes, &scratch);
        append_json_string(&buf, scratch);
    }
    // The base's bytes as a field of a table's row, written at p, which has
    // room for 3 bytes per byte; yields the end.
    char* put_field(std::string_view base_bytes, char* p) {
        return without_ansi(text, base_bytes, [&](std::string_view b) { return text.put(b, p); });
    }
    // Another code page for what follows (a message's own, from its CHRS line).
    void use_charset(Charset cs) {
        if (cs == text.charset) return;
        text.use(cs);
        json.use(cs);
    }
    void end_line() {
        buf.push_back('\n');
        // Written out in large pieces; with no stream, gathered whole.
        if (stream && buf.size() >= 1 << 17) flush();
    }
    void flush() {
        if (!buf.empty() && !stream_write(stream, buf.data(), buf.size())) fail();
        buf.clear();
    }
    // A write, sync or close of the output failed: the first one's reason is kept.
    void fail() {
        if (ok) why = failure_reason();
        ok = false;
    }
    uint64_t unmapped() const { return text.unmapped + json.unmapped; }

    const bool ansi_kept;
    Utf8Converter text, json;
    std::string scratch, ansi_scratch;
    // The date and time fields of a table's row, as last formed.
    uint32_t row_date_word = 0;
    size_t row_date_len = 0;
    char row_date[24];

  private:
    // Most text holds no ESC: it is converted as it is, and only where the
    // converter met one is it converted again, from the same place, without
    // its ANSI sequences (unless they are kept).
    template <class Convert>
    auto without_ansi(Utf8Converter& c, std::string_view b, Convert convert) -> decltype(convert(b)) {
        const uint64_t before = c.unmapped;
        c.esc_seen = false;
        auto end = convert(b);
        if (!c.esc_seen || ansi_kept) return end;
        c.unmapped = before;
        ansi_scratch.clear();
        strip_ansi(b, &ansi_scratch);
        return convert(std::string_view(ansi_scratch));
    }
    void convert_with(Utf8Converter& c, std::string_view b, std::string* out) {
        const size_t at = out->size();
        without_ansi(c, b, [&](std::string_view x) {
            out->resize(at);
            c.append(x, out);
            return 0;
        });
    }
};

void put_number(Output* out, uint64_t n);

}  // namespace dorvex::info
