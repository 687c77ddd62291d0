#include "info/commands.h"

#include <string>

#include "areas/conference.h"
#include "export/dump.h"
#include "info/forms.h"
#include "info/message.h"
#include "info/select.h"
#include "info/text_forms.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

namespace dorvex::info {

namespace {

struct Counts {
    uint64_t records = 0, deleted = 0, exported = 0, due = 0, due_with_i = 0;
};

bool count_area(const char* hdr_name, Counts* c) {
    Stream* hdr = open_base_file(hdr_name, OpenMode::READ);
    if (!hdr) return false;
    RecordWalk walk;
    while (const MessageHeader* record = walk.next(hdr, hdr_name)) {
        uint16_t f = record->flags();
        ++c->records;
        c->deleted += (f & HDR_DELETED) != 0;
        c->exported += (f & HDR_EXPORTED) != 0;
        c->due += selected(f, Selection::DUE);
        c->due_with_i += selected(f, Selection::WITH_EXPORTED) && !selected(f, Selection::DUE);
    }
    stream_close(hdr);
    return true;
}

}  // namespace

int command_areas(const InfoOptions& o, Output* out) {
    AreaConfigReader r;
    AreaConfigStatus st = open_area_config(&r);
    if (st != AreaConfigStatus::OPENED) {
        complain(st == AreaConfigStatus::CANT_OPEN ? "cannot open %s" : "cannot read %s: it is empty", AREA_CONFIG_NAME);
        return TROUBLE;
    }
    if (!o.json) {
        out->put("AREA\tSTEM\tHDR\tTXT\tRECORDS\tDELETED\tEXPORTED\tDUE\tDUE_WITH_I\tNAME");
        out->end_line();
    }
    uint64_t rows = 0;
    AreaEntry e;
    hold_base_listing();
    while (next_named_entry(&r, &e)) {
        const AreaFiles a = area_files(static_cast<int32_t>(e.number));
        Counts c;
        bool has_hdr = count_area(a.hdr_name, &c), has_txt = base_file_exists(a.txt_name);
        std::string_view name(e.name(), e.name_len);
        const uint64_t n[] = {c.records, c.deleted, c.exported, c.due, c.due_with_i};
        if (o.json) {
            static const char* const keys[] = {",\"records\":", ",\"deleted\":", ",\"exported\":", ",\"due\":",
                                               ",\"due_with_i\":"};
            out->put("{\"area\":");
            out->put(std::to_string(a.number));
            out->put(",\"stem\":\"");
            out->put(std::string_view(a.hdr_name, 8));
            out->put("\",\"name\":");
            out->put_json_text(name);
            out->put(has_hdr ? ",\"hdr\":true" : ",\"hdr\":false");
            out->put(has_txt ? ",\"txt\":true" : ",\"txt\":false");
            for (int i = 0; i < 5; ++i) {
                out->put(keys[i]);
                put_number(out, n[i]);
            }
            out->put("}");
        } else {
            out->put(std::to_string(a.number));
            out->put("\t");
            out->put(std::string_view(a.hdr_name, 8));
            out->put(has_hdr ? "\tyes" : "\tno");
            out->put(has_txt ? "\tyes" : "\tno");
            for (uint64_t v : n) {
                out->put("\t");
                put_number(out, v);
            }
            out->put("\t");
            out->put_text(name);
        }
        out->end_line();
        ++rows;
    }
    release_base_listing();
    // Every entry it counts was read whole only where none was cut and
    // there were as many as it says.
    if (r.cut || rows != uint64_t{r.area_count} + 1)
        complain("%s ends after %llu of the %llu entries it counts", AREA_CONFIG_NAME,
                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(r.area_count) + 1);
    close_area_config(&r);
    return rows ? DONE : NOTHING_FOUND;
}

namespace {

// The message's code page: its own with --charset auto, where it names one.
Charset charset_for(const InfoOptions& o, const AreaStreams& s, const MessageHeader& record, LineBuffer* line) {
    if (!o.charset_auto || !(record.flags() & HDR_HAS_CONTROL)) return o.charset;
    seek_message_text(s.txt, record);
    return charset_of_message(s.txt, record, line, o.charset);
}

// The index the walk starts at: the first one asked for, with the header
// file positioned there; 0 where it cannot be.
uint64_t first_index(const InfoOptions& o, const AreaStreams& s) {
    const uint64_t first = o.filters.first;
    if (first == 0 || first > static_cast<uint64_t>(INT64_MAX) / HEADER_SIZE) return 0;
    return stream_seek(s.hdr, static_cast<int64_t>(first * HEADER_SIZE)) ? first : 0;
}

void tell_cut(const AreaFiles& a, uint64_t index) {
    complain("message %llu of area %ld: %s ends inside its text", static_cast<unsigned long long>(index),
             static_cast<long>(a.number), a.txt_name);
}

}  // namespace

int command_list(const InfoOptions& o, const AreaFiles& a, Output* out) {
    AreaStreams s;
    if (int st = open_area(a, &s, o.charset_auto)) return st;
    if (!o.json) {
        out->put(LIST_COLUMNS);
        out->end_line();
    }
    if (o.charset_auto) build_decode_tree();
    Selector sel(o);
    LineBuffer line{};
    uint64_t rows = 0;
    RecordWalk walk;
    for (uint64_t index = first_index(o, s); !sel.past(index); ++index) {
        const MessageHeader* at = walk.next(s.hdr, a.hdr_name);
        if (!at) break;
        const MessageHeader& record = *at;
        if (!sel.takes(index, record)) continue;
        const Charset cs = charset_for(o, s, record, &line);
        if (sel.by_text() && !sel.text_matches(record, cs)) continue;
        out->use_charset(cs);
        if (o.json) {
            put_record_json(out, a, index, record);
            out->put("}");
            out->end_line();
        } else {
            put_list_row(out, index, record);
        }
        ++rows;
    }
    return rows ? DONE : NOTHING_FOUND;
}

namespace {

// A dump's line in UTF-8. A control block line that keeps its own 0x01
// after the "^A" standing for it is written without it.
void show_line(void* context, std::string_view prefix, std::string_view text) {
    Output* out = static_cast<Output*>(context);
    if (!prefix.empty() && !text.empty() && text[0] == 0x01) text.remove_prefix(1);
    out->put(prefix);
    out->put_text(text);
    out->end_line();
}

}  // namespace

int command_show(const InfoOptions& o, const AreaFiles& a, Output* out) {
    AreaStreams s;
    if (int st = open_area(a, &s)) return st;
    const uint64_t index = o.index;
    MessageHeader record;
    if (index > static_cast<uint64_t>(INT64_MAX) / HEADER_SIZE ||
        !stream_seek(s.hdr, static_cast<int64_t>(index * HEADER_SIZE)) || read_next_header(s.hdr, &record) != HEADER_SIZE) {
        complain("area %ld has no message %llu", static_cast<long>(a.number), static_cast<unsigned long long>(index));
        return NOTHING_FOUND;
    }
    build_decode_tree();
    LineBuffer line{};
    out->use_charset(charset_for(o, s, record, &line));
    // A text that starts past the end is told once, not as cut too.
    const bool there = seek_text(s, a, index, record);
    bool cut = false;
    dump_lines(record, s.txt, o.dump, &line, show_line, out, &cut);
    if (cut && there) tell_cut(a, index);
    return DONE;
}

int command_export(const InfoOptions& o, const AreaFiles& a, Output* out, Maildir* maildir) {
    AreaStreams s;
    if (int st = open_area(a, &s)) return st;
    build_decode_tree();
    Selector sel(o);
    LineBuffer line{};
    Collected c;
    c.keep_control = o.dump.no_control == 0;
    RecordWalk walk;
    uint64_t taken = 0;
    for (uint64_t index = first_index(o, s); !sel.past(index); ++index) {
        const MessageHeader* at = walk.next(s.hdr, a.hdr_name);
        if (!at) break;
        const MessageHeader& record = *at;
        if (!sel.takes(index, record)) continue;
        const bool there = seek_text(s, a, index, record);
        c.begin(record);
        bool cut = false;
        read_message_text(s.txt, record, o.dump.new_style != 0, &line, collect_line, &c, &cut);
        if (cut && there) tell_cut(a, index);
        // The identity is of the text as a default run reads it, whatever
        // this one reads.
        MessageIdentity identity = c.identity.value();
        if (!o.dump.new_style) {
            seek_message_text(s.txt, record);
            identity = identity_of_message(record, s.txt, true, &line);
        }
        const Charset cs = o.charset_auto && c.has_chrs ? c.chrs : o.charset;
        if (sel.by_text() && !sel.text_matches(record, cs)) continue;
        const MailIds ids = mail_ids(a.name, c, identity);
        out->use_charset(cs);
        if (maildir) {
            if (maildir_has(maildir, ids.message_id)) continue;
            out->buf.clear();
            put_mail_message(out, record, c, ids, MailForm::MAILDIR);
            const int st = maildir_add(maildir, ids.message_id, out->buf);
            out->buf.clear();
            if (st != DONE) return st;
        } else if (o.format == Format::MBOX) {
            put_mail_message(out, record, c, ids, MailForm::MBOXRD);
        } else {
            put_json_message(out, a, index, record, c, ids);
        }
        ++taken;
    }
    return taken ? DONE : NOTHING_FOUND;
}

}  // namespace dorvex::info
