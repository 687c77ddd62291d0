#include "info/commands.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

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

// Counts the records of a header file; false where it cannot be opened.
// One that is there and cannot be opened is told, and sets *trouble.
bool count_area(const char* hdr_name, Counts* c, bool* trouble) {
    Stream* hdr = open_base_file(hdr_name, OpenMode::READ);
    if (!hdr) {
        const std::string why = failure_reason();
        if (base_file_exists(hdr_name)) {
            complain("cannot open %s: %s", hdr_name, why.c_str());
            *trouble = true;
        }
        return false;
    }
    RecordWalk walk;
    while (const MessageHeader* record = walk.next(hdr, hdr_name)) {
        uint16_t f = record->flags();
        ++c->records;
        c->deleted += (f & HDR_DELETED) != 0;
        c->exported += (f & HDR_EXPORTED) != 0;
        c->due += selected(f, Selection::DUE);
        c->due_with_i += selected(f, Selection::WITH_EXPORTED) && !selected(f, Selection::DUE);
    }
    if (walk.failed()) *trouble = true;
    stream_close(hdr);
    return true;
}

}  // namespace

int command_areas(const InfoOptions& o, Output* out) {
    AreaConfigReader r;
    AreaConfigStatus st = open_area_config(&r);
    if (st != AreaConfigStatus::OPENED) {
        if (st == AreaConfigStatus::CANT_OPEN)
            complain("cannot open %s: %s", AREA_CONFIG_NAME, failure_reason().c_str());
        else
            complain("cannot read %s: it is empty", AREA_CONFIG_NAME);
        return TROUBLE;
    }
    if (!o.json) {
        out->put("AREA\tSTEM\tHDR\tTXT\tRECORDS\tDELETED\tEXPORTED\tDUE\tDUE_WITH_I\tNAME");
        out->end_line();
    }
    uint64_t rows = 0;
    bool trouble = false;
    AreaEntry e;
    hold_base_listing();
    while (next_named_entry(&r, &e)) {
        const AreaFiles a = area_files(static_cast<int32_t>(e.number));
        Counts c;
        bool has_hdr = count_area(a.hdr_name, &c, &trouble), has_txt = base_file_exists(a.txt_name);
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
    if (!read_whole(r))
        complain("%s ends after %llu of the %llu entries it counts", AREA_CONFIG_NAME,
                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(r.area_count) + 1);
    close_area_config(&r);
    return trouble ? TROUBLE : rows ? DONE : NOTHING_FOUND;
}

namespace {

// The message's code page: its own with --charset auto, where it names one;
// *unknown is the value of a CHRS line that names none known here.
Charset charset_for(const InfoOptions& o, const AreaStreams& s, const MessageHeader& record, LineBuffer* line,
                    std::string* unknown) {
    if (!o.charset_auto) return o.charset;
    unknown->clear();
    if (!(record.flags() & HDR_HAS_CONTROL)) return o.charset;
    seek_message_text(s.txt, record);
    return charset_of_message(s.txt, record, line, o.charset, unknown);
}

// A CHRS identifier that names no code page known here, told at the first
// message that carries it, once a run.
struct UnknownChrs {
    std::unordered_set<std::string> told;
    void tell(uint64_t index, const std::string& value, Charset read_as) {
        if (value.empty()) return;
        if (!told.insert(value.substr(0, value.find(' '))).second) return;
        complain("message %llu: CHRS %s unknown, read as %s", static_cast<unsigned long long>(index), value.c_str(),
                 charset_name(read_as));
    }
};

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
    std::string unknown;
    UnknownChrs unknowns;
    for (uint64_t index = first_index(o, s); !sel.past(index); ++index) {
        const MessageHeader* at = walk.next(s.hdr, a.hdr_name);
        if (!at) break;
        const MessageHeader& record = *at;
        if (!sel.takes(index, record)) continue;
        const Charset cs = charset_for(o, s, record, &line, &unknown);
        if (o.charset_auto && read_trouble(s.txt, a.txt_name)) return TROUBLE;
        if (sel.by_text() && !sel.text_matches(record, cs)) continue;
        if (!unknown.empty()) unknowns.tell(index, unknown, cs);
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
    if (walk.failed()) return TROUBLE;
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
        if (read_trouble(s.hdr, a.hdr_name)) return TROUBLE;
        complain("area %ld has no message %llu", static_cast<long>(a.number), static_cast<unsigned long long>(index));
        return NOTHING_FOUND;
    }
    build_decode_tree();
    LineBuffer line{};
    std::string unknown;
    const Charset cs = charset_for(o, s, record, &line, &unknown);
    if (read_trouble(s.txt, a.txt_name)) return TROUBLE;
    UnknownChrs().tell(index, unknown, cs);
    out->use_charset(cs);
    // A text that starts past the end is told once, not as cut too.
    const bool there = seek_text(s, a, index, record);
    bool cut = false;
    // Gathered whole: a text that cannot be read shows nothing of it.
    Stream* const to = out->stream;
    out->stream = nullptr;
    dump_lines(record, s.txt, o.dump, &line, show_line, out, &cut);
    out->stream = to;
    if (read_trouble(s.txt, a.txt_name)) {
        out->buf.clear();
        return TROUBLE;
    }
    if (cut && there) tell_cut(a, index);
    return DONE;
}

namespace {

// The messages done of those due, on one line of a terminal.
struct Progress {
    bool shown = false;
    uint64_t due = 0, last_ms = 0;
    size_t width = 0;

    // Due: counted by their flags, index and date, as the area's ids are
    // read (the text filters cannot be told without the texts).
    void start(uint64_t counted) {
        due = counted;
        shown = true;
        // Every line told from here on takes the progress away first.
        before_complaints([](void* p) { static_cast<Progress*>(p)->clear(); }, this);
    }
    ~Progress() {
        if (shown) before_complaints(nullptr, nullptr);
    }
    // The first at once, then twice a second at most.
    void tick(uint64_t done) {
        if (!shown) return;
        const uint64_t now = monotonic_ms();
        if (done && now - last_ms < 500) return;
        last_ms = now;
        char line[64];
        const int n = std::snprintf(line, sizeof line, "\r%llu of %llu", static_cast<unsigned long long>(done),
                                    static_cast<unsigned long long>(due));
        write_standard_error(line, static_cast<size_t>(n));
        width = static_cast<size_t>(n) - 1;
    }
    // Takes the line away, for a line told (by complain) or the end.
    void clear() {
        if (!width) return;
        std::string blank(width + 2, ' ');
        blank.front() = blank.back() = '\r';
        write_standard_error(blank.data(), blank.size());
        width = 0;
    }
};

void tell_clash(uint64_t index, const MailIds& ids) {
    if (ids.clash_with == UNKNOWN_INDEX)
        complain("message %llu and a message delivered before have one MSGID but not one text: message %llu is %s",
                 static_cast<unsigned long long>(index), static_cast<unsigned long long>(index), ids.message_id.c_str());
    else
        complain("message %llu and message %llu have one MSGID but not one text: message %llu is %s",
                 static_cast<unsigned long long>(ids.clash_with), static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(index), ids.message_id.c_str());
}

}  // namespace

int command_export(const InfoOptions& o, const AreaFiles& a, Output* out, Maildir* maildir, MsgIdClaims* claims,
                   ExportTally* tally) {
    AreaStreams s;
    if (int st = open_area(a, &s)) return st;
    build_decode_tree();
    Selector sel(o);
    LineBuffer line{};
    Collected c;
    c.keep_control = o.dump.no_control == 0;
    // Made once, where no Maildir made it, for as many messages as the area has.
    if (!maildir) claims->reserve(area_records(a));
    // The MSGIDs of the whole area claimed before any message is taken,
    // and the links that the References are made of.
    ReplyLinks links;
    ThreadRoots roots;
    struct DueCount {
        const Selector& sel;
        uint64_t n = 0;
    } due{sel};
    const RecordSeen count_due = [](void* context, uint64_t index, const MessageHeader& record) {
        DueCount* d = static_cast<DueCount*>(context);
        d->n += !d->sel.past(index) && d->sel.takes(index, record);
    };
    const bool progress_shown = maildir && !o.quiet && standard_error_is_terminal();
    if (!read_area_ids(s.hdr, a.hdr_name, s.txt, a.txt_name, claims, o.format == Format::JSONL ? nullptr : &links,
                       progress_shown ? count_due : nullptr, &due))
        return TROUBLE;
    Progress progress;
    if (progress_shown) progress.start(due.n);
    RecordWalk walk;
    uint64_t taken = 0, done = 0;
    UnknownChrs unknowns;
    for (uint64_t index = first_index(o, s); !sel.past(index); ++index) {
        // Held since the Maildir's lock was taken: the export stops here,
        // and what it has written is delivered.
        if (interrupt_pending()) break;
        const MessageHeader* at = walk.next(s.hdr, a.hdr_name);
        if (!at) break;
        const MessageHeader& record = *at;
        if (!sel.takes(index, record)) continue;
        progress.tick(done++);
        const bool there = seek_text(s, a, index, record);
        c.begin(record);
        bool cut = false;
        read_message_text(s.txt, record, o.dump.new_style != 0, &line, collect_line, &c, &cut);
        if (read_trouble(s.txt, a.txt_name)) return TROUBLE;
        if (cut && there) tell_cut(a, index);
        // The identity and the content are of the text as a default run
        // reads it, whatever this one reads.
        MessageIdentity identity = c.identity.value();
        ContentSum content{identity.head, c.content_body.value()};
        if (!o.dump.new_style) {
            seek_message_text(s.txt, record);
            identity_and_content(s.txt, record, &line, &identity, &content);
            if (read_trouble(s.txt, a.txt_name)) return TROUBLE;
        }
        const Charset cs = o.charset_auto && c.has_chrs ? c.chrs : o.charset;
        if (sel.by_text() && !sel.text_matches(record, cs)) continue;
        if (o.charset_auto && !c.has_chrs) unknowns.tell(index, c.unknown_chrs, cs);
        MailIds ids = mail_ids(c, identity, content, index, claims);
        if (maildir) {
            if (maildir_has(maildir, ids.message_id)) {
                ++tally->already;
                continue;
            }
            // Delivered by 1.0a under the id that summed the area's name:
            // listed by the id it has now too.
            if (!ids.msgid_form && maildir_has(maildir, legacy_content_msg_id(a.name, identity))) {
                maildir_list_also(maildir, ids.message_id);
                ++tally->already;
                continue;
            }
        }
        // Told for a message written, not for one a Maildir has already.
        if (ids.clashed) {
            ++tally->clashes;
            tell_clash(index, ids);
        }
        if (!ids.in_reply_to.empty() && o.format != Format::JSONL) ids.references = reference_chain(ids.in_reply_to, links, &roots);
        out->use_charset(cs);
        if (maildir) {
            out->buf.clear();
            put_mail_message(out, record, c, ids, MailForm::MAILDIR);
            const MessageDate t = message_date(record.date_time());
            const int st = maildir_add(maildir, ids, content, t.known ? unix_seconds(t) : -1, out->buf);
            out->buf.clear();
            if (st != DONE) return st;
        } else if (o.format == Format::MBOX) {
            put_mail_message(out, record, c, ids, MailForm::MBOXRD);
        } else {
            put_json_message(out, a, index, record, c, ids);
        }
        ++taken;
    }
    progress.clear();
    if (walk.failed()) return TROUBLE;
    return taken ? DONE : NOTHING_FOUND;
}

uint64_t area_records(const AreaFiles& a) {
    Stream* hdr = open_base_file(a.hdr_name, OpenMode::READ);
    FileIdentity id;
    const uint64_t n = hdr && stream_identity(hdr, &id) ? id.size / HEADER_SIZE : 0;
    if (hdr) stream_close(hdr);
    return n;
}

void tell_tally(const ExportTally& t) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%llu delivered, %llu already there, %llu clash%s\n",
                                static_cast<unsigned long long>(t.delivered), static_cast<unsigned long long>(t.already),
                                static_cast<unsigned long long>(t.clashes), t.clashes == 1 ? "" : "es");
    write_standard_error(line, static_cast<size_t>(n));
}

}  // namespace dorvex::info
