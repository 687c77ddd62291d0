#include "info/nntp_base.h"

#include <algorithm>
#include <cstring>

#include "areas/conference.h"
#include "info/charset.h"
#include "info/forms.h"
#include "info/message.h"
#include "info/news_state.h"
#include "info/text_forms.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"
#include "platform/bytes.h"
#include "platform/checksum.h"

namespace dorvex::info {

bool record_served(uint16_t flags, DeletedRule rule) {
    if (!(flags & HDR_DELETED) || rule == DeletedRule::SHOW) return true;
    return rule == DeletedRule::DEFAULT && (flags & HDR_EXPORTED);
}

namespace {

// The plain letters of the Latin-1 letters with marks (U+00C0 to U+00FF),
// "" for the two signs among them.
const char* const LATIN1_PLAIN[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "y",
};

}  // namespace

std::string group_name(std::string_view prefix, std::string_view utf8_name, int32_t area) {
    std::string name;
    bool gap = false;  // a run of other characters waits to become one "."
    auto keep = [&](std::string_view plain) {
        if (gap && !name.empty()) name.push_back('.');
        gap = false;
        name.append(plain);
    };
    for (size_t i = 0; i < utf8_name.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8_name[i]);
        if (b < 0x80) {
            const char c = static_cast<char>(fold_ascii_case(b));
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_')
                keep(std::string_view(&c, 1));
            else
                gap = true;
            ++i;
            continue;
        }
        // U+00C0 to U+00FF are C3 80 to C3 BF.
        const size_t n = utf8_char_length(utf8_name, i);
        const char* plain = n == 2 && b == 0xC3 ? LATIN1_PLAIN[static_cast<unsigned char>(utf8_name[i + 1]) - 0x80] : "";
        if (*plain)
            keep(plain);
        else
            gap = true;  // any other character, all of its bytes
        i += n;
    }
    if (name.empty()) name = "area" + std::to_string(area);
    return std::string(prefix) + name;
}

int areas_with_headers(std::vector<AreaFiles>* areas, std::vector<int32_t>* configured, bool* whole) {
    AreaConfigReader r;
    const AreaConfigStatus st = open_area_config(&r);
    if (st != AreaConfigStatus::OPENED) {
        complain(st == AreaConfigStatus::CANT_OPEN ? "cannot open %s" : "cannot read %s: it is empty", AREA_CONFIG_NAME);
        return TROUBLE;
    }
    AreaEntry e;
    while (next_named_entry(&r, &e)) {
        if (configured) configured->push_back(static_cast<int32_t>(e.number));
        AreaFiles a = area_files(static_cast<int32_t>(e.number));
        if (!base_file_exists(a.hdr_name)) continue;
        bool seen = false;  // an area listed twice is served once, by its first name
        for (const AreaFiles& b : *areas) seen |= b.number == a.number;
        if (seen) continue;
        a.name.assign(e.name(), e.name_len);
        areas->push_back(a);
    }
    if (whole) *whole = read_whole(r);
    close_area_config(&r);
    return DONE;
}

bool header_value(std::string_view head, std::string_view name, std::string* value) {
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = fold_ascii_case(static_cast<unsigned char>(line[i])) ==
                   fold_ascii_case(static_cast<unsigned char>(name[i]));
        if (!same) continue;
        std::string v(line.substr(name.size() + 1));
        // Its continuation lines, unfolded: the line break goes.
        while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) {
            size_t e = head.find("\r\n", at);
            if (e == std::string_view::npos) e = head.size();
            v.append(head.substr(at, e - at));
            at = e + 2;
        }
        for (char& c : v)
            if (c == '\t') c = ' ';
        const size_t first = v.find_first_not_of(' ');
        value->assign(first == std::string::npos ? std::string() : v.substr(first));
        return true;
    }
    return false;
}

namespace {

// Seconds since 1970 of a known date (days from the civil calendar).
uint32_t seconds_of(const MessageDate& t) {
    const int y = static_cast<int>(t.year) - (t.month <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
    const int64_t s = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return s < 0 ? 0 : s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

}  // namespace

// Where an article is sent from: its Newsgroups and its Xref values; for
// a shared article, own is how long the two would be with its own group
// alone.
struct Placing {
    std::string newsgroups, xref;
    size_t own = 0;
};

// What every reading of a message needs, kept from message to message;
// while an area is loaded, its ids: the MSGIDs of all its records claimed
// in index order, and the links that the References are made of, as the
// Maildir export has them; for a run of article reads, the article last
// formed.
struct Former {
    explicit Former(const ServeRules& r) : rules(r), out(r.text) {}
    const ServeRules& rules;
    Output out;
    Collected c;
    LineBuffer line{};
    MsgIdClaims claims;
    ReplyLinks links;
    ThreadRoots roots;
    MailIds ids;
    Placing placed;                         // where the article last formed is sent from
    FtnId msgid;                            // its MSGID, as read again
    std::string msgid_form;                 // and as a msg-id
    // The body of the article formed, and its lines, in room grown as it
    // is needed and never given back, so that none of it is filled before
    // a line is written there.
    std::string body_room;
    size_t body_at = 0;
    uint64_t body_lines = 0;
    bool body_dotted = false;  // a line of the body starts with a dot
    ArticleText text;
};

namespace {

// The Date a message without a real date gets: a news article must have
// one, and this one says "unknown" to anyone who reads it.
constexpr const char NO_DATE[] = "Thu, 01 Jan 1970 00:00:00 -0000";
constexpr const char PATH_HOST[] = "dorvex.invalid";
// A body line of more than this many octets is split, at a character's start.
constexpr size_t LONGEST_LINE = 998;

constexpr std::string_view CRLF = "\r\n";

// Room for n more bytes of the article's body, where it ends.
char* body_room(Former* f, size_t n) {
    std::string& r = f->body_room;
    if (r.size() - f->body_at < n) r.resize(std::max(f->body_at + n, 2 * r.size()));
    return r.data() + f->body_at;
}

// A body line of n octets written at the body's end, at q: ended by its
// CR LF, counted, and noted where it starts with a dot.
void end_body_line(Former* f, char* q, size_t n) {
    std::memcpy(q + n, CRLF.data(), 2);
    f->body_at += n + 2;
    ++f->body_lines;
    f->body_dotted |= n > 0 && q[0] == '.';
}

// A body line of the message, converted straight into the article's body
// (put_field writes in place what put_text appends) in room of 3 bytes a
// byte and the CR LF. A converted line holds no line end; one too long is
// split.
void put_body_line(Former* f, std::string_view line) {
    char* const p = body_room(f, 3 * line.size() + 2);
    char* const e = f->out.put_field(line, p);
    const size_t n = static_cast<size_t>(e - p);
    if (n <= LONGEST_LINE) return end_body_line(f, p, n);
    std::string& whole = f->out.scratch;
    whole.assign(p, n);
    for (std::string_view rest = whole; !rest.empty();) {
        size_t k = rest.size();
        if (k > LONGEST_LINE) {
            k = 0;
            for (size_t m; k + (m = utf8_char_length(rest, k)) <= LONGEST_LINE;) k += m;
        }
        char* const q = body_room(f, k + 2);
        std::memcpy(q, rest.data(), k);
        end_body_line(f, q, k);
        rest.remove_prefix(k);
    }
}

void take_body_line(void* context, std::string_view line) { put_body_line(static_cast<Former*>(context), line); }

// The ids of the message at index as the area's load gives them.
void load_ids(Former* f, uint64_t index) {
    const Collected& c = f->c;
    const MessageIdentity identity = c.identity.value();
    f->ids = mail_ids(c, identity, ContentSum{identity.head, c.content_body.value()}, index, &f->claims);
    if (!f->ids.in_reply_to.empty()) f->ids.references = reference_chain(f->ids.in_reply_to, f->links, &f->roots);
}

// The ids of a served article, read again: those its overview holds (id
// is its Message-ID field), where the record still holds that message (its
// MSGID's id or its content id is the one served); false where it holds
// another.
bool served_ids(Former* f, std::string_view overview, std::string_view id) {
    const Collected& c = f->c;
    MailIds& ids = f->ids;
    // Cleared in place: the room of its strings is used again.
    ids.message_id.assign(id);
    ids.in_reply_to.clear();
    ids.references.clear();
    ids.msgid_form = ids.clashed = false;
    ids.clash_with = UNKNOWN_INDEX;
    bool by_msgid = c.has_msgid && parse_ftn_id(c.msgid, &f->msgid);
    if (by_msgid) {
        f->msgid_form.clear();
        append_ftn_msg_id(&f->msgid_form, f->msgid);
        by_msgid = f->msgid_form == ids.message_id;
    }
    if (!by_msgid && (c.sums == Collected::Sums::NONE || content_msg_id(c.identity.value()) != ids.message_id))
        return false;
    // The References field follows the Message-ID.
    const size_t after = static_cast<size_t>(id.data() - overview.data()) + id.size() + 1;
    for (std::string_view refs = overview_field(overview.substr(std::min(after, overview.size())), 0); !refs.empty();) {
        const size_t e = refs.find(' ');
        if (e != 0) ids.references.emplace_back(refs.substr(0, e));
        refs.remove_prefix(e == std::string_view::npos ? refs.size() : e + 1);
    }
    if (!ids.references.empty()) ids.in_reply_to = ids.references.back();
    return true;
}

// Reads the text of the record the streams stand at into f->c, with the
// sums asked for; with body, its body lines go into the article's body
// as they are read.
void collect_text(Former* f, const AreaStreams& s, const MessageHeader& record, Collected::Sums sums,
                  bool body = false) {
    f->c.sums = sums;
    f->c.take_body = body ? take_body_line : nullptr;
    f->c.take_body_context = f;
    seek_message_text(s.txt, record);
    f->c.begin(record);
    read_message_text(s.txt, record, true, &f->line, collect_line, &f->c);
}

// The article of the record the streams stand at: the message as the
// mail export forms it, with the headers news needs around it. Its ids are
// those of the area's load, or, with served, those it was served with
// (false where the record holds another message now).
bool form_article(Former* f, const Placing& placed, const NewsGroup& g, const AreaStreams& s, uint64_t index,
                  const MessageHeader& record, const std::string_view* served, ArticleText* t) {
    const Collected& c = f->c;
    // The body is formed as the text is read, but where the message's own
    // CHRS line, which may follow its body lines, chooses the code page.
    const bool charset_auto = f->rules.charset_auto;
    if (!charset_auto) f->out.use_charset(f->rules.text.charset);
    f->body_at = 0;
    f->body_lines = 0;
    f->body_dotted = false;
    // The message's sums make its ids at the load; an article served is
    // known again by its MSGID, or by its content id, which its identity
    // alone makes.
    const std::string_view served_id = served ? overview_field(*served, 3) : std::string_view();
    collect_text(f, s, record,
                 !served                       ? Collected::Sums::ALL
                 : is_content_msg_id(served_id) ? Collected::Sums::IDENTITY
                                                : Collected::Sums::NONE,
                 !charset_auto);
    if (charset_auto) {
        f->out.use_charset(c.has_chrs ? c.chrs : f->rules.text.charset);
        for (size_t i = 0; i < c.n_body; ++i) put_body_line(f, c.body[i]);
    }
    if (!served)
        load_ids(f, index);
    else if (!served_ids(f, *served, served_id))
        return false;
    const MailIds& ids = f->ids;
    f->out.buf.clear();
    put_mail_head(&f->out, record, c, ids, MailForm::MAILDIR);
    t->head.clear();
    t->head_dotted = false;
    t->body = std::string_view(f->body_room.data(), f->body_at);
    t->body_lines = f->body_lines;
    t->body_dotted = f->body_dotted;
    t->message_id = ids.message_id;
    append_all(&t->head, "Path: ", PATH_HOST, "!not-for-mail\r\n");
    // The mail headers up to the empty line, in their order, each line of
    // them (a folded one's too) ended by CR LF; Newsgroups after From, and
    // for a message without a Date, one after Subject.
    auto named = [](std::string_view h, std::string_view name) {
        return h.size() > name.size() && h.compare(0, name.size(), name) == 0 && h[name.size()] == ':';
    };
    bool from = false, subject = false, dated = false;  // of the header at hand
    size_t undated_at = std::string::npos;               // where a Date would go
    auto header_ends = [&] {
        if (from) append_all(&t->head, "Newsgroups: ", placed.newsgroups, CRLF);
        if (subject) undated_at = t->head.size();
    };
    const std::string_view mail = f->out.buf;
    for (size_t at = 0; at < mail.size();) {
        size_t end = mail.find('\n', at);
        if (end == std::string_view::npos) end = mail.size();
        const std::string_view line = mail.substr(at, end - at);
        if (line.empty()) break;
        at = end + 1;
        t->head_dotted |= line[0] == '.';
        // A line that starts with a blank goes on the header before it.
        if (line[0] != ' ' && line[0] != '\t') {
            header_ends();
            from = named(line, "From");
            subject = named(line, "Subject");
            dated |= named(line, "Date");
        }
        append_all(&t->head, line, CRLF);
    }
    header_ends();
    if (!dated && undated_at != std::string::npos) {
        std::string date = "Date: ";
        date += NO_DATE;
        date += CRLF;
        t->head.insert(undated_at, date);
    }
    t->head.append("Lines: ");
    append_decimal(&t->head, t->body_lines);
    append_all(&t->head, CRLF, "Xref: ", placed.xref, CRLF, "X-Dorvex-Area: ");
    // The area's number is signed, as the base's are.
    const int64_t area = g.files.number;
    if (area < 0) t->head.push_back('-');
    append_decimal(&t->head, static_cast<uint64_t>(area < 0 ? -area : area));
    append_all(&t->head, CRLF, "X-Dorvex-Index: ");
    append_decimal(&t->head, index);
    t->head.append(CRLF);
    return true;
}

// The overview fields of an article as formed, without its Xref: its
// header fields, then :bytes and :lines. An article formed before its
// number was given names 0 in its Xref, where the number's digits stand.
std::string overview_heads(const ArticleText& t) {
    std::string o, v;
    for (const char* name : {"Subject", "From", "Date", "Message-ID", "References"}) {
        v.clear();
        header_value(t.head, name, &v);
        o.append(v).push_back('\t');
    }
    return o;
}


// The signature of the area's files, read without a lock; an empty one
// where a file is not there. The files' identities go to *files where
// given (header file, text file; all 0 for one not there).
AreaSignature signature_of(const AreaFiles& a, FileIdentity (*files)[2] = nullptr) {
    AreaSignature sig;
    FileIdentity id[2];
    if (Stream* hdr = open_base_file(a.hdr_name, OpenMode::READ)) {
        if (stream_identity(hdr, &id[0])) sig.hdr_size = id[0].size;
        MessageHeader first;
        if (read_next_header(hdr, &first) == HEADER_SIZE) std::memcpy(sig.first, &first, HEADER_SIZE);
        stream_close(hdr);
    }
    if (Stream* txt = open_base_file(a.txt_name, OpenMode::READ)) {
        if (stream_identity(txt, &id[1])) sig.txt_size = id[1].size;
        stream_close(txt);
    }
    if (files) std::copy(id, id + 2, *files);
    return sig;
}

// The form of what a load makes of the texts: raised whenever the forming
// of an article or of its overview changes, so that a load kept by an
// earlier build of the same version is never taken for one of this.
constexpr uint32_t ARTICLE_FORM = 1;

// What a kept load must have been made under to stand for a load now: the
// area's files as they are (volume, file, size, last write, and the
// header file's first record), and every rule that changes what the load
// makes. Empty where the files were written so lately that a write after
// this look could leave all of that as it is: such a load is never kept.
std::string load_key(const NewsBase& base, const NewsGroup& g, const FileIdentity (&files)[2], const AreaSignature& sig) {
    // A file's last write is told in steps of the file system's clock,
    // often coarser than its nanoseconds: one before the second ahead of
    // now is surely older than any write still to come.
    const int64_t settled = (static_cast<int64_t>(calendar_seconds()) - 1) * 1000000000;
    for (const FileIdentity& f : files)
        if (f.modified_ns >= settled) return {};
    const ServeRules& r = base.rules;
    std::string key = base.version;
    key.append("\n").append(charset_name(r.text.charset));
    for (uint64_t v : {uint64_t{ARTICLE_FORM}, static_cast<uint64_t>(static_cast<uint32_t>(g.files.number)),
                       static_cast<uint64_t>(r.deleted), uint64_t{r.text.ansi_kept}, static_cast<uint64_t>(r.text.text.controls),
                       uint64_t{r.text.text.esc_kept}, uint64_t{r.text.text.table_escapes}, uint64_t{r.charset_auto}}) {
        key.push_back('\n');
        append_decimal(&key, v);
    }
    key.append("\n").append(r.prefix).append("\n").append(g.name).push_back('\n');
    for (const FileIdentity& f : files)
        for (uint64_t v : {f.volume, f.file, f.size, static_cast<uint64_t>(f.modified_ns)}) {
            append_decimal(&key, v);
            key.push_back(' ');
        }
    key.append(reinterpret_cast<const char*>(sig.first), HEADER_SIZE);
    return key;
}

// One group's entry in an Xref: " group:number".
void append_xref_entry(const NewsGroup& g, uint64_t number, std::string* xref) {
    xref->append(" ").append(g.name).push_back(':');
    append_decimal(xref, number);
}

// The placing of an article of one group alone.
Placing own_placing(const NewsGroup& g, uint64_t number) {
    Placing p{g.name, PATH_HOST};
    append_xref_entry(g, number, &p.xref);
    return p;
}

// Tells that the group's area passes what 32 bits place; TROUBLE.
int too_large(const NewsGroup& g) {
    complain("area %ld is too large to serve", static_cast<long>(g.files.number));
    return TROUBLE;
}

// The group's articles and overview read from the area's texts, with the
// numbers the state gives them; the state's high-water mark after, and
// the proof of the numbers files as the numbers left them.
int read_group(Former* f, NewsState* state, const NewsGroup& g, uint64_t records, NewsGroup* fresh, uint64_t* high,
               NumbersProof* proof) {
    AreaStreams s;
    if (int st = open_area(g.files, &s)) return st;
    f->claims = MsgIdClaims{};
    f->claims.reserve(records);
    f->links.clear();
    f->roots.clear();
    if (!read_area_ids(s.hdr, g.files.hdr_name, s.txt, g.files.txt_name, &f->claims, &f->links)) return TROUBLE;
    // Every record's message gets its number, those not served too, so
    // that one served later (--deleted show) has its own; only a served
    // one's article is formed. The overview heads of those served wait
    // end to end in heads.
    struct Met {
        NewsArticle a;
        size_t heads_at = 0, heads_size = 0;
        uint64_t bytes = 0, lines = 0;
        bool served = false;
    };
    std::vector<Met> met;
    std::string heads;
    std::vector<IdKey> ids;
    RecordWalk walk;
    ArticleText t;
    uint64_t index = 0;
    // Formed before its number is given: its own Xref names 0, where the
    // number's digits stand.
    const Placing unnumbered = own_placing(g, 0);
    for (const MessageHeader* record; (record = walk.next(s.hdr, g.files.hdr_name)); ++index) {
        if (index > UINT32_MAX) return too_large(g);
        Met m;
        m.a.index = static_cast<uint32_t>(index);
        m.served = record_served(record->flags(), f->rules.deleted);
        seek_text(s, g.files, index, *record);
        if (m.served) {
            form_article(f, unnumbered, g, s, index, *record, nullptr, &t);
            const MessageDate d = message_date(record->date_time());
            m.a.date_seconds = d.known ? seconds_of(d) : 0;
            m.heads_at = heads.size();
            heads.append(overview_heads(t));
            m.heads_size = heads.size() - m.heads_at;
            m.bytes = t.head.size() + 2 + t.body.size() - 1;
            m.lines = t.body_lines;
        } else {
            collect_text(f, s, *record, Collected::Sums::ALL);
            load_ids(f, index);
        }
        ids.push_back(id_key(f->ids.message_id));
        met.push_back(m);
    }
    std::vector<uint64_t> numbers;
    if (int st = give_numbers(state, g.files.number, ids, &numbers, high, proof)) return st;
    // By number; a message met twice (an echomail dupe: its MSGID and its
    // text again) has one number, and is its first record.
    std::vector<size_t> order;
    for (size_t i = 0; i < met.size(); ++i)
        if (met[i].served) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return numbers[x] < numbers[y]; });
    order.erase(std::unique(order.begin(), order.end(), [&](size_t x, size_t y) { return numbers[x] == numbers[y]; }),
                order.end());
    fresh->articles.reserve(order.size());
    fresh->overview.reserve(heads.size() + order.size() * 16);
    std::string o;
    for (size_t i : order) {
        NewsArticle a = met[i].a;
        a.number = numbers[i];
        // The heads, then :bytes (the 0 in its Xref given its digits) and :lines.
        o.assign(heads, met[i].heads_at, met[i].heads_size);
        append_decimal(&o, met[i].bytes + std::to_string(a.number).size());
        o.push_back('\t');
        append_decimal(&o, met[i].lines);
        if (!add_article(fresh, a, o)) return too_large(g);
    }
    // Kept at its size: a string grown by appending holds more.
    fresh->overview.shrink_to_fit();
    return DONE;
}

// Reads the group's area; where that fails, the group stays as it was,
// and its files count as not read yet. others is how many articles the
// other groups hold: all of them are placed in 32 bits. What a load made
// is kept in the state, and taken from there without a look at the
// texts while the area's files, the rules and the numbers stay as they
// were.
int load_group(Former* f, const NewsBase& base, uint64_t others, NewsGroup* g) {
    ++g->reads;
    FileIdentity files[2];
    const AreaSignature signature = signature_of(g->files, &files);
    g->checked_ms = monotonic_ms();
    g->checked = true;
    // An area named but not yet written to is an empty group.
    if (!base_file_exists(g->files.hdr_name)) {
        g->signature = signature;
        return DONE;
    }
    const uint64_t records = signature.hdr_size / HEADER_SIZE;
    if (records > UINT32_MAX) return too_large(*g);
    const std::string key = load_key(base, *g, files, signature);
    NewsGroup fresh;
    uint64_t high = 0;
    if (key.empty() || !kept_area_load(base.state, g->files.number, key, records, &fresh, &high)) {
        NumbersProof proof;
        if (int st = read_group(f, base.state, *g, records, &fresh, &high, &proof)) return st;
        if (!key.empty()) keep_area_load(base.state, g->files.number, key, fresh, high, proof);
    }
    if (others + fresh.articles.size() > UINT32_MAX) return too_large(*g);
    g->articles = std::move(fresh.articles);
    g->overview = std::move(fresh.overview);
    if (high > g->high_water) g->high_water = high;
    g->signature = signature;
    return DONE;
}

uint32_t id_sum(std::string_view id) {
    const uint32_t k = static_cast<uint32_t>(checksum_of(id.data(), id.size(), 6));
    return k ? k : 1;
}

size_t home_of_sum(uint32_t sum, size_t n) { return home_slot(static_cast<uint64_t>(sum) << 32, n); }

// The group and place of the article at this place among all groups'.
ArticlePlace place_of(const NewsBase& base, uint32_t article) {
    const auto after = std::upper_bound(base.groups.begin(), base.groups.end(), article,
                                        [](uint32_t v, const NewsGroup& g) { return v < g.first_article; });
    const size_t group = static_cast<size_t>(after - base.groups.begin()) - 1;
    return {group, article - base.groups[group].first_article};
}

// Every served article by its message-id, and which of them another group
// shares.
void index_ids(NewsBase* base) {
    size_t n = 0;
    for (NewsGroup& g : base->groups) {
        g.first_article = static_cast<uint32_t>(n);
        n += g.articles.size();
        for (NewsArticle& a : g.articles) a.shared = false;
    }
    std::vector<IdSlot> slots(n + n / 4 + 1);
    for (size_t gi = 0; gi < base->groups.size(); ++gi) {
        NewsGroup& g = base->groups[gi];
        for (size_t ai = 0; ai < g.articles.size(); ++ai) {
            const std::string_view id = message_id_of(g, g.articles[ai]);
            const IdSlot fresh{id_sum(id), static_cast<uint32_t>(g.first_article + ai)};
            size_t i = home_of_sum(fresh.sum, slots.size());
            for (; slots[i].sum; i = i + 1 == slots.size() ? 0 : i + 1) {
                if (slots[i].sum != fresh.sum) continue;
                const ArticlePlace other = place_of(*base, slots[i].article);
                const NewsGroup& og = base->groups[other.group];
                if (message_id_of(og, og.articles[other.place]) != id) continue;
                g.articles[ai].shared = true;
                base->groups[other.group].articles[other.place].shared = true;
            }
            slots[i] = fresh;
        }
    }
    base->ids = std::move(slots);
}

}  // namespace

std::string_view overview_text(const NewsGroup& g, const NewsArticle& a) {
    return std::string_view(g.overview).substr(a.at, a.size);
}

std::string_view message_id_of(const NewsGroup& g, const NewsArticle& a) { return overview_field(overview_text(g, a), 3); }

bool add_article(NewsGroup* g, NewsArticle a, std::string_view overview) {
    if (overview.size() >= (1u << 31) || overview.size() > UINT32_MAX - g->overview.size()) return false;
    a.at = static_cast<uint32_t>(g->overview.size());
    a.size = static_cast<uint32_t>(overview.size()) & 0x7FFFFFFFu;
    g->overview.append(overview);
    g->articles.push_back(a);
    return true;
}

std::vector<ArticlePlace> holders_of(const NewsBase& base, std::string_view message_id) {
    std::vector<ArticlePlace> found;
    const std::vector<IdSlot>& slots = base.ids;
    if (slots.empty()) return found;
    const uint32_t sum = id_sum(message_id);
    for (size_t i = home_of_sum(sum, slots.size()); slots[i].sum; i = i + 1 == slots.size() ? 0 : i + 1) {
        if (slots[i].sum != sum) continue;
        const ArticlePlace at = place_of(base, slots[i].article);
        const NewsGroup& g = base.groups[at.group];
        if (message_id_of(g, g.articles[at.place]) == message_id) found.push_back(at);
    }
    // Slots are taken in group order, but a probe may wrap round.
    std::sort(found.begin(), found.end(), [](const ArticlePlace& x, const ArticlePlace& y) { return x.group < y.group; });
    return found;
}

uint64_t group_number(const NewsGroup& g, size_t place) { return g.articles[place].number; }

namespace {

// The placing of the article at place, into *p, whose room is used
// again: every group that holds its message, in group order.
void place_article(const NewsBase& base, const NewsGroup& g, size_t place, Placing* p) {
    const NewsArticle& a = g.articles[place];
    p->newsgroups.clear();
    p->xref.assign(PATH_HOST);
    if (!a.shared) {
        p->newsgroups.assign(g.name);
        return append_xref_entry(g, group_number(g, place), &p->xref);
    }
    for (const ArticlePlace& h : holders_of(base, message_id_of(g, a))) {
        const NewsGroup& other = base.groups[h.group];
        if (!p->newsgroups.empty()) p->newsgroups.push_back(',');
        p->newsgroups.append(other.name);
        const size_t entry_at = p->xref.size();
        append_xref_entry(other, group_number(other, h.place), &p->xref);
        // Its own group's entry, as its own placing would hold it.
        if (&other == &g && h.place == place)
            p->own = other.name.size() + (sizeof PATH_HOST - 1) + p->xref.size() - entry_at;
    }
}

Placing placing(const NewsBase& base, const NewsGroup& g, size_t place) {
    Placing p;
    place_article(base, g, place, &p);
    return p;
}

}  // namespace

namespace {

// The article's Xref value, appended to out.
void append_xref(const NewsBase& base, const NewsGroup& g, size_t place, std::string* out) {
    if (g.articles[place].shared) {
        out->append(placing(base, g, place).xref);
        return;
    }
    out->append(PATH_HOST);
    append_xref_entry(g, group_number(g, place), out);
}

// A shared article's overview fields, with :bytes (the sixth) counting the
// Newsgroups and the Xref of the placing it is sent with, appended to out.
void append_placed_overview(const NewsGroup& g, size_t place, const Placing& all, std::string* out) {
    const std::string_view o = overview_text(g, g.articles[place]);
    const std::string_view bytes = overview_field(o, 5);
    const size_t at = static_cast<size_t>(bytes.data() - o.data());
    uint64_t n = 0;
    for (char c : bytes) n = n * 10 + static_cast<uint64_t>(c - '0');
    n += all.newsgroups.size() + all.xref.size() - all.own;
    out->append(o.substr(0, at));
    append_decimal(out, n);
    out->append(o.substr(at + bytes.size()));
}

}  // namespace

std::string article_xref(const NewsBase& base, const NewsGroup& g, size_t place) {
    std::string x;
    append_xref(base, g, place, &x);
    return x;
}

std::string_view served_overview(const NewsBase& base, const NewsGroup& g, size_t place, std::string* room) {
    if (!g.articles[place].shared) return overview_text(g, g.articles[place]);
    room->clear();
    append_placed_overview(g, place, placing(base, g, place), room);
    return *room;
}

void append_over_fields(const NewsBase& base, const NewsGroup& g, size_t place, std::string* out) {
    if (!g.articles[place].shared) {
        out->append(overview_text(g, g.articles[place])).append("\tXref: ");
        return append_xref(base, g, place, out);
    }
    // Its placing is found once, for its :bytes and its Xref.
    const Placing all = placing(base, g, place);
    append_placed_overview(g, place, all, out);
    out->append("\tXref: ").append(all.xref);
}

std::string_view overview_field(std::string_view overview, size_t k) {
    for (size_t i = 0; i < k; ++i) overview.remove_prefix(overview.find('\t') + 1);
    return overview.substr(0, overview.find('\t'));
}

int load_news_base(const std::vector<AreaFiles>& areas, NewsBase* base) {
    build_decode_tree();
    Former f(base->rules);
    std::vector<std::pair<int32_t, std::string>> names;
    for (const AreaFiles& a : areas) {
        NewsGroup g;
        g.files = a;
        f.out.convert(a.name, &g.description);
        names.emplace_back(a.number, group_name(base->rules.prefix, g.description, a.number));
        if (g.description.empty()) g.description.append("area ").append(std::to_string(a.number));
        base->groups.push_back(std::move(g));
    }
    // A name once served stays the group's; a clash takes the area's number.
    if (int st = fix_group_names(base->state, base->rules.prefix, &names)) return st;
    uint64_t loaded = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        base->groups[i].name = names[i].second;
        if (int st = load_group(&f, *base, loaded, &base->groups[i])) return st;
        loaded += base->groups[i].articles.size();
    }
    index_ids(base);
    // What the load read and formed is given back: the server keeps only
    // the overview.
    give_back_free_memory();
    return DONE;
}

void refresh_group(NewsBase* base, size_t group) {
    NewsGroup& g = base->groups[group];
    const uint64_t now = monotonic_ms();
    if (g.checked && now - g.checked_ms < 1000) return;
    g.checked_ms = now;
    g.checked = true;
    if (signature_of(g.files) == g.signature) return;
    Former f(base->rules);
    uint64_t others = 0;
    for (const NewsGroup& h : base->groups)
        if (&h != &g) others += h.articles.size();
    // Where no number can be given, the group stays as it was served.
    if (load_group(&f, *base, others, &g) == DONE) index_ids(base);
    give_back_free_memory();
}

ArticleFiles::ArticleFiles() = default;
ArticleFiles::~ArticleFiles() = default;

void close_article_files(ArticleFiles* files) {
    files->s.close();
    files->group = SIZE_MAX;
    files->former.reset();
}

const ArticleText* read_article(const NewsBase& base, const NewsGroup& g, const NewsArticle& a, ArticleFiles* files) {
    const size_t group = static_cast<size_t>(&g - base.groups.data());
    if (files->group != group || files->reads != g.reads) {
        close_article_files(files);
        AreaStreams& s = files->s;
        s.hdr = open_base_file(g.files.hdr_name, OpenMode::READ);
        s.txt = s.hdr ? open_base_file(g.files.txt_name, OpenMode::READ) : nullptr;
        if (!s.txt) {
            close_article_files(files);
            return nullptr;
        }
        files->group = group;
        files->reads = g.reads;
    }
    const AreaStreams& s = files->s;
    MessageHeader record;
    // A 32-bit index times the record's size lies well inside a file offset.
    if (!stream_seek(s.hdr, static_cast<int64_t>(a.index) * static_cast<int64_t>(HEADER_SIZE)) ||
        read_next_header(s.hdr, &record) != HEADER_SIZE)
        return nullptr;
    if (!files->former) files->former = std::make_unique<Former>(base.rules);
    Former* f = files->former.get();
    // A record that now holds another message is not this article.
    const size_t place = static_cast<size_t>(&a - g.articles.data());
    const std::string_view served = overview_text(g, a);
    place_article(base, g, place, &f->placed);
    if (!form_article(f, f->placed, g, s, a.index, record, &served, &f->text)) return nullptr;
    return &f->text;
}

}  // namespace dorvex::info
