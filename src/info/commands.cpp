#include "info/commands.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "areas/conference.h"
#include "export/dump.h"
#include "info/forms.h"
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
    MessageHeader record;
    while (next_record(hdr, hdr_name, &record)) {
        uint16_t f = record.flags();
        ++c->records;
        c->deleted += (f & HDR_DELETED) != 0;
        c->exported += (f & HDR_EXPORTED) != 0;
        c->due += selected(f, Selection::DUE);
        c->due_with_i += selected(f, Selection::WITH_EXPORTED) && !selected(f, Selection::DUE);
    }
    stream_close(hdr);
    return true;
}

bool exists(const char* name) {
    Stream* s = open_base_file(name, OpenMode::READ);
    if (s) stream_close(s);
    return s != nullptr;
}

}  // namespace

int command_areas(const InfoOptions& o, Output* out) {
    AreaConfigReader r;
    AreaConfigStatus st = open_area_config(&r);
    if (st != AreaConfigStatus::OPENED) {
        complain(st == AreaConfigStatus::CANT_OPEN ? "cannot open %s" : "cannot read %s: it is empty", AREA_CONFIG_NAME);
        return TROUBLE;
    }
    put_columns(o, out, "AREA\tSTEM\tHDR\tTXT\tRECORDS\tDELETED\tEXPORTED\tDUE\tDUE_WITH_I\tNAME");
    uint64_t rows = 0;
    AreaEntry e;
    EntryStatus es;
    while ((es = read_area_entry(&r, &e)) == EntryStatus::ENTRY || es == EntryStatus::NO_REC2) {
        const AreaFiles a = area_files(static_cast<int32_t>(e.number));
        Counts c;
        bool has_hdr = count_area(a.hdr_name, &c), has_txt = exists(a.txt_name);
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
        if (es == EntryStatus::NO_REC2) break;
    }
    if (es != EntryStatus::PAST_COUNT)
        complain("%s ends after %llu of the %llu entries it counts", AREA_CONFIG_NAME,
                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(r.area_count) + 1);
    close_area_config(&r);
    return rows ? DONE : NOTHING_FOUND;
}

int command_list(const InfoOptions& o, const AreaFiles& a, Output* out) {
    Stream* hdr = open_base_file(a.hdr_name, OpenMode::READ);
    if (!hdr) {
        complain("cannot open %s", a.hdr_name);
        return TROUBLE;
    }
    put_columns(o, out, "INDEX\tFLAGS\tDATE\tTIME\tLINES\tFROM\tTO\tSUBJECT");
    uint64_t rows = 0;
    MessageHeader record;
    for (uint64_t index = 0; next_record(hdr, a.hdr_name, &record); ++index) {
        uint16_t f = record.flags();
        if (o.due_only && !selected(f, Selection::DUE)) continue;
        DosDateTime t = unpack_dos_date_time(record.date_time());
        char letters[4];
        if (o.json) {
            out->put("{\"index\":");
            put_number(out, index);
            out->put(",\"flags\":\"");
            out->put(flag_letters(f, letters));
            out->put("\",\"date\":\"");
            append_iso_date(&out->buf, t);
            out->put("\",\"time\":\"");
            append_iso_time(&out->buf, t);
            out->put("\",\"lines\":");
            put_number(out, record.line_count());
            put_json_fields(out, record);
            out->put("}");
        } else {
            // The row is formed in one piece: index, flags, date, time,
            // lines, then the three fields at up to 3 bytes each in UTF-8.
            char row[24 + 4 + 10 + 10 + 8 + 6 + 3 * (1 + 3 * (FROM_SIZE + TO_SIZE + SUBJ_SIZE))];
            char* p = put_decimal(row, index);
            *p++ = '\t';
            flag_letters(f, letters);
            p = static_cast<char*>(std::memcpy(p, letters, 3)) + 3;
            *p++ = '\t';
            p = put_iso_date(p, t);
            *p++ = '\t';
            p = put_iso_time(p, t);
            *p++ = '\t';
            p = put_decimal(p, record.line_count());
            for (std::string_view field : {record.from(), record.to(), record.subj()}) {
                *p++ = '\t';
                p = out->text.put(field, p);
            }
            out->put(std::string_view(row, static_cast<size_t>(p - row)));
        }
        out->end_line();
        ++rows;
    }
    stream_close(hdr);
    return rows ? DONE : NOTHING_FOUND;
}

namespace {

void show_line(void* context, std::string_view prefix, std::string_view text) {
    Output* out = static_cast<Output*>(context);
    out->put(prefix);
    out->put_text(text);
    out->end_line();
}

}  // namespace

int command_show(const InfoOptions& o, const AreaFiles& a, const char* index_arg, Output* out) {
    char* end = nullptr;
    unsigned long long index = std::strtoull(index_arg, &end, 10);
    if (!*index_arg || *end || index_arg[0] == '-') return usage_error("INDEX must be a record number");
    AreaStreams s;
    if (int st = open_area(a, &s)) return st;
    MessageHeader record;
    if (index > UINT32_MAX / HEADER_SIZE || !stream_seek(s.hdr, static_cast<int64_t>(index * HEADER_SIZE)) ||
        read_next_header(s.hdr, &record) != HEADER_SIZE) {
        complain("area %ld has no message %llu", static_cast<long>(a.number), index);
        return NOTHING_FOUND;
    }
    build_decode_tree();
    LineBuffer line{};
    seek_text(s, a, index, record);
    dump_lines(record, s.txt, o.dump, &line, show_line, out);
    return DONE;
}


namespace {

bool is_file(const Stream* s, const FileIdentity& id) {
    FileIdentity other;
    return s && stream_identity(s, &other) && same_file(other, id);
}

}  // namespace

int command_export(const InfoOptions& o, const AreaFiles& a, Output* out) {
    bool mbox = o.format && std::strcmp(o.format, "mbox") == 0;
    if (!o.format || (!mbox && std::strcmp(o.format, "jsonl") != 0))
        return usage_error("export needs --format mbox or --format jsonl");
    AreaStreams s;
    if (int st = open_area(a, &s)) return st;
    if (o.output) {
        // The output never goes into a file of the base, whatever its name.
        FileIdentity id;
        Stream* cfg = open_base_file(AREA_CONFIG_NAME, OpenMode::READ);
        bool ours = out->stream && stream_identity(out->stream, &id) &&
                    (is_file(s.hdr, id) || is_file(s.txt, id) || is_file(cfg, id));
        if (cfg) stream_close(cfg);
        if (ours) {
            complain("%s is a file of the message base: not written", o.output);
            return TROUBLE;
        }
        if (!empty_output_file(out->stream)) {
            complain("cannot write %s", o.output);
            return TROUBLE;
        }
    }
    build_decode_tree();
    LineBuffer line{};
    Collected c;
    c.no_control = o.dump.no_control != 0;
    MessageHeader record;
    uint64_t taken = 0;
    for (uint64_t index = 0; next_record(s.hdr, a.hdr_name, &record); ++index) {
        if (!selected(record.flags(), o.selection)) continue;
        c.n_control = c.n_body = 0;
        seek_text(s, a, index, record);
        read_message_text(s.txt, record, o.dump.new_style != 0, &line, collect_line, &c);
        if (mbox)
            put_mbox_message(out, a, index, record, c);
        else
            put_json_message(out, a, index, record, c);
        ++taken;
    }
    return taken ? DONE : NOTHING_FOUND;
}

}  // namespace dorvex::info
