#include "info/forms.h"

#include "info/text_forms.h"

namespace dorvex::info {

void put_columns(const InfoOptions& o, Output* out, const char* names) {
    if (o.json) return;
    out->put(names);
    out->end_line();
}

void put_json_fields(Output* out, const MessageHeader& record) {
    out->put(",\"from\":");
    out->put_json_text(record.from());
    out->put(",\"to\":");
    out->put_json_text(record.to());
    out->put(",\"subject\":");
    out->put_json_text(record.subj());
}

const char* flag_letters(uint16_t f, char (&out)[4]) {
    out[0] = f & HDR_DELETED ? 'D' : '-';
    out[1] = f & HDR_EXPORTED ? 'E' : '-';
    out[2] = f & HDR_HAS_CONTROL ? 'C' : '-';
    out[3] = 0;
    return out;
}

void collect_line(void* context, LineKind kind, const char* text, size_t length) {
    Collected* c = static_cast<Collected*>(context);
    std::string_view t(text, length);
    if (kind == LINE_BODY) {
        Collected::add(c->body, c->n_body, t);
    } else if (!c->no_control) {
        // A control block line may carry its own 0x01; the text is after it.
        if (kind == LINE_CONTROL_BLOCK && !t.empty() && t[0] == 0x01) t.remove_prefix(1);
        Collected::add(c->control, c->n_control, t);
    }
}

// A header's name, then its value from the base's bytes, in UTF-8 and in the
// header's own form.
namespace {

void put_mbox_header(Output* out, const char* name, std::string_view base_bytes,
                     void (*form)(std::string*, std::string_view)) {
    std::string& u = out->scratch;
    u.clear();
    out->text.append(base_bytes, &u);
    out->put(name);
    form(&out->buf, u);
}

}  // namespace

void put_mbox_message(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record,
                      const Collected& c) {
    DosDateTime t = unpack_dos_date_time(record.date_time());
    out->put("From dorvex@dorvex.invalid ");
    out->put(t.valid() ? separator_date(t) : "Thu Jan  1 00:00:00 1970");
    out->end_line();
    const struct {
        const char* name;
        std::string_view value;
    } people[] = {{"From: ", record.from()}, {"To: ", record.to()}};
    for (const auto& p : people) {
        put_mbox_header(out, p.name, p.value, append_display_name);
        out->put(" <unknown@dorvex.invalid>");
        out->end_line();
    }
    put_mbox_header(out, "Subject: ", record.subj(), append_header_text);
    out->end_line();
    if (t.valid()) {
        out->put("Date: ", rfc5322_date(t));
        out->end_line();
    }
    out->put("Message-ID: <", std::string_view(a.hdr_name, 8), ".", std::to_string(index), "@dorvex.invalid>");
    out->end_line();
    out->put("MIME-Version: 1.0");
    out->end_line();
    out->put("Content-Type: text/plain; charset=utf-8");
    out->end_line();
    out->put("Content-Transfer-Encoding: 8bit");
    out->end_line();
    for (size_t i = 0; i < c.n_control; ++i) {
        put_mbox_header(out, "X-Control: ", c.control[i], append_header_text);
        out->end_line();
    }
    out->end_line();
    for (size_t i = 0; i < c.n_body; ++i) {
        // mboxrd: a line of ">"s and then "From " gets one more ">".
        std::string_view line = c.body[i];
        size_t k = line.find_first_not_of('>');
        if (k != std::string_view::npos && line.substr(k, 5) == "From ") out->put(">");
        out->put_text(line);
        out->end_line();
    }
    out->end_line();
}

void put_json_message(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record,
                      const Collected& c) {
    uint16_t f = record.flags();
    DosDateTime t = unpack_dos_date_time(record.date_time());
    auto truth = [](bool b) { return b ? "true" : "false"; };
    out->put("{\"area\":", std::to_string(a.number), ",\"index\":", std::to_string(index));
    out->put(",\"flags\":{\"deleted\":", truth(f & HDR_DELETED), ",\"exported\":", truth(f & HDR_EXPORTED),
             ",\"control\":", truth(f & HDR_HAS_CONTROL), "}");
    out->put(",\"date\":");
    if (t.valid()) {
        out->put("\"");
        append_iso_date(&out->buf, t);
        out->put("T");
        append_iso_time(&out->buf, t);
        out->put("\"");
    } else {
        out->put("null");
    }
    put_json_fields(out, record);
    const struct {
        const char* key;
        const std::vector<std::string>& lines;
        size_t n;
    } arrays[] = {{",\"control\":[", c.control, c.n_control}, {",\"body\":[", c.body, c.n_body}};
    for (const auto& arr : arrays) {
        out->put(arr.key);
        for (size_t i = 0; i < arr.n; ++i) {
            if (i) out->put(",");
            out->put_json_text(arr.lines[i]);
        }
        out->put("]");
    }
    out->put("}");
    out->end_line();
}

}  // namespace dorvex::info
