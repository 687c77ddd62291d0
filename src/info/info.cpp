#include "info/info.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "areas/conference.h"
#include "export/dump.h"
#include "info/charset.h"
#include "info/text_forms.h"
#include "msgbase/header.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"

#ifndef DORVEX_VERSION
#define DORVEX_VERSION "unknown"
#endif

namespace dorvex {

namespace {

constexpr int DONE = 0, NOTHING_FOUND = 1, TROUBLE = 2;

const char USAGE[] =
    "usage: dorvex-info [-C DIR] [--charset CS] COMMAND ...\n"
    "\n"
    "Looks into a message base without writing into it.\n"
    "\n"
    "commands:\n"
    "  areas [--json]                 the areas of confcfg4.dat, with their counts\n"
    "  list AREA [--due] [--json]     the messages of an area\n"
    "  show AREA INDEX [-h] [-k] [-old]\n"
    "                                 one message as its dump holds it, in UTF-8\n"
    "  export AREA --format mbox|jsonl [-o FILE] [--due | -i | --all] [-k] [-old]\n"
    "                                 the area's messages as mboxrd or JSON Lines\n"
    "\n"
    "AREA is an area number or a conference name, as the exporters take it.\n"
    "  -C DIR          the message base's directory (default: the current one)\n"
    "  --charset CS    the base's code page: cp437 (default), cp850, cp866, iso-8859-1\n"
    "  --due           only what a default export run would take now (the default of export)\n"
    "  -i              also the messages marked exported, as the exporters' -i\n"
    "  --all           every message, the deleted ones too\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done, 1 nothing found, 2 usage error or unreadable input\n";

void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line = "dorvex-info: ";
    line.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    line.push_back('\n');
    write_standard_error(line.data(), line.size());
}

int usage_error(const char* what) {
    complain("%s", what);
    write_standard_error("try 'dorvex-info --help'\n", 25);
    return TROUBLE;
}

enum class Selection { DUE, WITH_EXPORTED, ALL };

struct InfoOptions {
    const char* dir = nullptr;
    Charset charset = Charset::CP437;
    bool json = false;
    Selection selection = Selection::DUE;
    bool due_only = false;  // list --due
    RunOptions dump;        // -h, -k, -old
    const char* format = nullptr;
    const char* output = nullptr;
    std::vector<const char*> operands;  // the command, then its operands
};

bool selected(uint16_t flags, Selection s) {
    return s == Selection::ALL || is_due(flags, s == Selection::WITH_EXPORTED);
}

// Buffered output with the charset's converter; writes out in large pieces.
struct Output {
    Stream* stream = nullptr;
    Utf8Converter text;
    std::string buf;
    bool ok = true;
    explicit Output(Charset cs) : text(cs) {}
    // Appends the pieces in turn (no temporary strings).
    template <class... Pieces>
    void put(const Pieces&... pieces) {
        (buf.append(std::string_view(pieces)), ...);
    }
    void put_text(std::string_view base_bytes) { text.append(base_bytes, &buf); }
    void put_json_text(std::string_view base_bytes) {
        scratch.clear();
        text.append(base_bytes, &scratch);
        append_json_string(&buf, scratch);
    }
    void end_line() {
        buf.push_back('\n');
        if (buf.size() >= 1 << 16) flush();
    }
    void flush() {
        if (!buf.empty() && !stream_write(stream, buf.data(), buf.size())) ok = false;
        buf.clear();
    }
    std::string scratch;
};

// Where the area's files are, and the area's number.
struct AreaFiles {
    int32_t number = 0;
    char hdr_name[16];
    char txt_name[16];
};

AreaFiles area_files(int32_t number) {
    AreaFiles a;
    a.number = number;
    area_file_name(number, "hdr", a.hdr_name);
    area_file_name(number, "txt", a.txt_name);
    return a;
}

// An area argument: a number as the exporters read it, or a conference name
// looked up in confcfg4.dat.
int resolve_area(const char* arg, AreaFiles* a) {
    int32_t number = 0;
    if (arg[0] >= '0' && arg[0] <= '9') {
        if (!parse_area_number(arg, &number)) return usage_error("area number out of range");
    } else {
        // The exporters' own lookup, in this program's words.
        const Lookup l = look_up_conference(arg, false);
        switch (l.status) {
            case LookupStatus::FOUND: break;
            case LookupStatus::CANT_OPEN: complain("cannot open %s", AREA_CONFIG_NAME); return TROUBLE;
            case LookupStatus::CANT_READ_HEAD: complain("cannot read %s: it is empty", AREA_CONFIG_NAME); return TROUBLE;
            case LookupStatus::NO_REC1:
                complain("%s ends after %llu entries, before '%s' was found", AREA_CONFIG_NAME,
                         static_cast<unsigned long long>(l.read), arg);
                return TROUBLE;
            case LookupStatus::NO_REC2:
                complain("%s ends inside entry %llu, before '%s' was found", AREA_CONFIG_NAME,
                         static_cast<unsigned long long>(l.read - 1), arg);
                return TROUBLE;
            case LookupStatus::NOT_FOUND:
                complain("no conference named '%s' in %s", arg, AREA_CONFIG_NAME);
                return TROUBLE;
        }
        number = static_cast<int32_t>(l.area);
    }
    *a = area_files(number);
    return DONE;
}

struct Counts {
    uint64_t records = 0, deleted = 0, exported = 0, due = 0, due_with_i = 0;
};

// The next whole record of a header file; false at its end. A trailing
// piece shorter than a record is told and ends the walk, as in the exporter.
bool next_record(Stream* hdr, const char* name, MessageHeader* record) {
    size_t got = read_next_header(hdr, record);
    if (got == HEADER_SIZE) return true;
    if (got > 0) complain("ignoring %u bytes at the end of %s: no whole record", static_cast<unsigned>(got), name);
    return false;
}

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

void put_number(Output* out, uint64_t n) { append_decimal(&out->buf, n); }

// The header line of a table, tab-separated; JSON rows have none.
void put_columns(const InfoOptions& o, Output* out, const char* names) {
    if (o.json) return;
    out->put(names);
    out->end_line();
}

// A record's three text fields as JSON members.
void put_json_fields(Output* out, const MessageHeader& record) {
    out->put(",\"from\":");
    out->put_json_text(record.from());
    out->put(",\"to\":");
    out->put_json_text(record.to());
    out->put(",\"subject\":");
    out->put_json_text(record.subj());
}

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

const char* flag_letters(uint16_t f, char (&out)[4]) {
    out[0] = f & HDR_DELETED ? 'D' : '-';
    out[1] = f & HDR_EXPORTED ? 'E' : '-';
    out[2] = f & HDR_HAS_CONTROL ? 'C' : '-';
    out[3] = 0;
    return out;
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

struct AreaStreams {
    Stream* hdr = nullptr;
    Stream* txt = nullptr;
    uint64_t txt_size = 0;
    ~AreaStreams() {
        if (hdr) stream_close(hdr);
        if (txt) stream_close(txt);
    }
};

int open_area(const AreaFiles& a, AreaStreams* s) {
    s->hdr = open_base_file(a.hdr_name, OpenMode::READ);
    s->txt = s->hdr ? open_base_file(a.txt_name, OpenMode::READ) : nullptr;
    if (!s->txt) {
        complain("cannot open %s", s->hdr ? a.txt_name : a.hdr_name);
        return TROUBLE;
    }
    FileIdentity id;
    if (stream_identity(s->txt, &id)) s->txt_size = id.size;
    return DONE;
}

// Positions the text file at the message's text; a text said to start past
// the end of the file is told, and read as the exporter reads it.
void seek_text(const AreaStreams& s, const AreaFiles& a, uint64_t index, const MessageHeader& record) {
    if (record.text_offset() >= s.txt_size && (record.line_count() || (record.flags() & HDR_HAS_CONTROL)))
        complain("message %llu of area %ld: its text starts past the end of %s", static_cast<unsigned long long>(index),
                 static_cast<long>(a.number), a.txt_name);
    seek_message_text(s.txt, record);
}

void show_line(void* context, std::string_view prefix, std::string_view text) {
    Output* out = static_cast<Output*>(context);
    out->put(prefix);
    out->put_text(text);
    out->end_line();
}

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

// One message's text as read, for the stream formats.
struct Collected {
    std::vector<std::string> control, body;
    size_t n_control = 0, n_body = 0;
    bool no_control = false;
    static void add(std::vector<std::string>& v, size_t& n, std::string_view text) {
        if (n == v.size()) v.emplace_back();
        v[n++].assign(text);
    }
};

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
void put_mbox_header(Output* out, const char* name, std::string_view base_bytes,
                     void (*form)(std::string*, std::string_view)) {
    std::string& u = out->scratch;
    u.clear();
    out->text.append(base_bytes, &u);
    out->put(name);
    form(&out->buf, u);
}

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

bool is_file(const Stream* s, const FileIdentity& id) {
    FileIdentity other;
    return s && stream_identity(s, &other) && same_file(other, id);
}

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

enum class Early { NONE, HELP, VERSION };

// Parses the arguments; a status other than DONE ends the program, and so
// does --help or --version, told by *early.
int parse(int argc, char** argv, InfoOptions* o, Early* early) {
    *early = Early::NONE;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An option with a value, as "-o FILE" or "-o=FILE": 1 when arg is
        // that option, 0 when it is not, -1 when its value is missing.
        auto value = [&](std::string_view name, const char** out) -> int {
            if (arg == name) {
                if (i + 1 >= argc) return -1;
                *out = argv[++i];
                return 1;
            }
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
                *out = argv[i] + name.size() + 1;
                return 1;
            }
            return 0;
        };
        const char* charset = nullptr;
        int got = 0;
        for (auto [name, out] : {std::pair{"-C", &o->dir}, {"--charset", &charset}, {"--format", &o->format},
                                 {"-o", &o->output}})
            if (got == 0) got = value(name, out);
        if (got < 0) return usage_error("an option needs its value");
        if (charset && !charset_by_name(charset, &o->charset))
            return usage_error("--charset takes cp437, cp850, cp866 or iso-8859-1");
        if (got > 0) continue;
        if (arg == "--help" || arg == "--version") {
            *early = arg == "--help" ? Early::HELP : Early::VERSION;
            return DONE;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--due") {
            o->due_only = true;
            o->selection = Selection::DUE;
        } else if (arg == "-i") {
            o->selection = Selection::WITH_EXPORTED;
        } else if (arg == "--all") {
            o->selection = Selection::ALL;
        } else if (arg == "-h") {
            o->dump.no_header = 1;
        } else if (arg == "-k") {
            o->dump.no_control = 1;
        } else if (arg == "-old") {
            o->dump.new_style = 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(std::string("unknown option ").append(arg).c_str());
        } else {
            o->operands.push_back(argv[i]);
        }
    }
    return DONE;
}

}  // namespace

int run_info(int argc, char** argv) {
    // Before any file is opened, so that none takes a standard stream's place.
    const unsigned closed = keep_standard_streams_open();
    InfoOptions o;
    Early early;
    int st = parse(argc, argv, &o, &early);
    // Standard output is what it makes: without it, and without -o, there is
    // nothing to do.
    if (st == DONE && (closed & 2) && (early != Early::NONE || !o.output)) {
        complain("standard output is closed; name a file with -o");
        return TROUBLE;
    }
    Output out(o.charset);
    if (early != Early::NONE) {
        out.stream = standard_output_stream();
        out.put(early == Early::HELP ? USAGE : "dorvex-info " DORVEX_VERSION "\n");
        out.flush();
        stream_close(out.stream);
        return DONE;
    }
    if (st != DONE) return st;
    if (o.operands.empty()) return usage_error("no command given");
    if (o.dir && !change_directory(o.dir)) {
        complain("cannot change to %s", o.dir);
        return TROUBLE;
    }
    std::string_view command = o.operands[0];
    const size_t want = command == "areas" ? 1 : command == "show" ? 3 : command == "list" || command == "export" ? 2 : 0;
    if (want == 0) return usage_error("unknown command");
    if (o.operands.size() != want) return usage_error("wrong number of operands for this command");
    if ((o.json && command != "areas" && command != "list") || (o.format && command != "export") ||
        (o.output && command != "export"))
        return usage_error("option not taken by this command");
    AreaFiles area;
    if (want > 1)
        if (int r = resolve_area(o.operands[1], &area)) return r;
    out.stream = o.output ? open_output_file(o.output) : standard_output_stream();
    if (!out.stream) {
        complain("cannot write %s", o.output);
        return TROUBLE;
    }
    if (command == "areas")
        st = command_areas(o, &out);
    else if (command == "list")
        st = command_list(o, area, &out);
    else if (command == "show")
        st = command_show(o, area, o.operands[2], &out);
    else
        st = command_export(o, area, &out);
    out.flush();
    if (!stream_close(out.stream)) out.ok = false;
    if (!out.ok && st != TROUBLE) {
        complain("cannot write %s", o.output ? o.output : "standard output");
        st = TROUBLE;
    }
    if (out.text.unmapped)
        complain("%llu byte%s had no mapping in %s and became U+FFFD",
                 static_cast<unsigned long long>(out.text.unmapped), out.text.unmapped == 1 ? "" : "s",
                 charset_name(o.charset));
    return st;
}

}  // namespace dorvex
