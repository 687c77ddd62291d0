#include "info/forms.h"

#include <cstring>

#include "info/text_forms.h"

namespace dorvex::info {

namespace {

// D, E and C for the deleted, exported and control flags, "-" where clear.
char* put_flag_letters(char* p, uint16_t f) {
    *p++ = f & HDR_DELETED ? 'D' : '-';
    *p++ = f & HDR_EXPORTED ? 'E' : '-';
    *p++ = f & HDR_HAS_CONTROL ? 'C' : '-';
    return p;
}

}  // namespace

void put_list_row(Output* out, uint64_t index, const MessageHeader& record) {
    // The row is formed in one piece: index, flags, date, time, lines, then
    // the three fields at up to 3 bytes each in UTF-8.
    char row[20 + 4 + 11 + 9 + 11 + 3 * (1 + FROM_SIZE + TO_SIZE + SUBJ_SIZE)];
    char* p = put_decimal(row, index);
    *p++ = '\t';
    p = put_flag_letters(p, record.flags());
    *p++ = '\t';
    // Records in a row often share their date: its two fields are formed
    // once for each date word.
    if (record.date_time() != out->row_date_word || !out->row_date_len) {
        const MessageDate t = message_date(record.date_time());
        char* d = out->row_date;
        if (t.known) d = put_iso_date(d, t);
        *d++ = '\t';
        if (t.known) d = put_iso_time(d, t);
        *d++ = '\t';
        out->row_date_word = record.date_time();
        out->row_date_len = static_cast<size_t>(d - out->row_date);
    }
    // A copy of a fixed size, of all the room: no call for a few bytes.
    std::memcpy(p, out->row_date, sizeof out->row_date);
    p += out->row_date_len;
    p = put_decimal(p, record.line_count());
    for (std::string_view field : {record.from(), record.to(), record.subj()}) {
        *p++ = '\t';
        p = out->put_field(field, p);
    }
    out->put(std::string_view(row, static_cast<size_t>(p - row)));
    out->end_line();
}

void put_record_json(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record) {
    const uint16_t f = record.flags();
    auto truth = [](bool b) { return b ? "true" : "false"; };
    out->put("{\"area\":");
    put_number(out, static_cast<uint64_t>(static_cast<uint32_t>(a.number)));
    out->put(",\"index\":");
    put_number(out, index);
    out->put(",\"flags\":{\"deleted\":", truth(f & HDR_DELETED), ",\"exported\":", truth(f & HDR_EXPORTED),
             ",\"control\":", truth(f & HDR_HAS_CONTROL), "},\"date\":");
    const MessageDate t = message_date(record.date_time());
    if (t.known) {
        out->put("\"");
        append_iso_date_time(&out->buf, t);
        out->put("\"");
    } else {
        out->put("null");
    }
    out->put(",\"lines\":");
    put_number(out, record.line_count());
    out->put(",\"from\":");
    out->put_json_text(record.from());
    out->put(",\"to\":");
    out->put_json_text(record.to());
    out->put(",\"subject\":");
    out->put_json_text(record.subj());
}

void put_json_message(Output* out, const AreaFiles& a, uint64_t index, const MessageHeader& record,
                      const Collected& c, const MailIds& ids) {
    put_record_json(out, a, index, record);
    // The ids are ASCII already.
    out->put(",\"message_id\":");
    append_json_string(&out->buf, ids.message_id);
    out->put(",\"in_reply_to\":");
    if (ids.in_reply_to.empty())
        out->put("null");
    else
        append_json_string(&out->buf, ids.in_reply_to);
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

namespace {

// The base's bytes in UTF-8, in the output's scratch, which keeps its
// room from field to field: none of it is filled before it is written.
std::string_view utf8_of(Output* out, std::string_view base_bytes) {
    std::string& room = out->scratch;
    if (room.size() < 3 * base_bytes.size()) room.resize(3 * base_bytes.size());
    return {room.data(), static_cast<size_t>(out->put_field(base_bytes, room.data()) - room.data())};
}

}  // namespace

void put_mail_head(Output* out, const MessageHeader& record, const Collected& c, const MailIds& ids, MailForm form) {
    const MessageDate t = message_date(record.date_time());
    if (form == MailForm::MBOXRD) {
        out->put("From dorvex@dorvex.invalid ", t.known ? separator_date(t) : "Thu Jan  1 00:00:00 1970");
        out->end_line();
    }
    const struct {
        const char* name;
        std::string_view value;
    } people[] = {{"From", record.from()}, {"To", record.to()}};
    for (const auto& p : people) {
        append_address_field(&out->buf, p.name, utf8_of(out, p.value), "<unknown@dorvex.invalid>");
        out->end_line();
    }
    append_text_field(&out->buf, "Subject", utf8_of(out, record.subj()));
    out->end_line();
    if (t.known) {
        char date[RFC5322_DATE_MAX];
        out->put("Date: ", std::string_view(date, static_cast<size_t>(put_rfc5322_date(date, t) - date)));
        out->end_line();
    }
    out->put("Message-ID: ", ids.message_id);
    out->end_line();
    if (!ids.in_reply_to.empty()) {
        out->put("In-Reply-To: ", ids.in_reply_to);
        out->end_line();
        // The parent alone where no chain was read.
        append_id_list_field(&out->buf, "References",
                             ids.references.empty() ? std::vector<std::string>{ids.in_reply_to} : ids.references);
        out->end_line();
    }
    out->put("MIME-Version: 1.0");
    out->end_line();
    out->put("Content-Type: text/plain; charset=utf-8");
    out->end_line();
    out->put("Content-Transfer-Encoding: 8bit");
    out->end_line();
    for (size_t i = 0; i < c.n_control; ++i) {
        append_text_field(&out->buf, "X-Control", utf8_of(out, c.control[i]));
        out->end_line();
    }
    out->end_line();
}

void put_mail_message(Output* out, const MessageHeader& record, const Collected& c, const MailIds& ids, MailForm form) {
    put_mail_head(out, record, c, ids, form);
    for (size_t i = 0; i < c.n_body; ++i) {
        std::string_view line = c.body[i];
        if (form == MailForm::MBOXRD) {
            size_t k = line.find_first_not_of('>');
            if (k != std::string_view::npos && line.substr(k, 5) == "From ") out->put(">");
        }
        out->put_text(line);
        out->end_line();
    }
    if (form == MailForm::MBOXRD) out->end_line();
}

}  // namespace dorvex::info
