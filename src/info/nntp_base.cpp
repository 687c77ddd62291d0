#include "info/nntp_base.h"

#include <algorithm>
#include <cstring>

#include "areas/conference.h"
#include "info/forms.h"
#include "info/message.h"
#include "info/news_state.h"
#include "info/text_forms.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"
#include "platform/bytes.h"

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
        // Two-byte forms of U+00C0 to U+00FF: C3 80 to C3 BF.
        if (b == 0xC3 && i + 1 < utf8_name.size()) {
            const unsigned char t = static_cast<unsigned char>(utf8_name[i + 1]);
            if (t >= 0x80 && t <= 0xBF && *LATIN1_PLAIN[t - 0x80]) {
                keep(LATIN1_PLAIN[t - 0x80]);
                i += 2;
                continue;
            }
        }
        // Any other character, all of its bytes.
        gap = true;
        ++i;
        while (i < utf8_name.size() && (static_cast<unsigned char>(utf8_name[i]) & 0xC0) == 0x80) ++i;
    }
    if (name.empty()) name = "area" + std::to_string(area);
    return std::string(prefix) + name;
}

int areas_with_headers(std::vector<AreaFiles>* areas) {
    AreaConfigReader r;
    const AreaConfigStatus st = open_area_config(&r);
    if (st != AreaConfigStatus::OPENED) {
        complain(st == AreaConfigStatus::CANT_OPEN ? "cannot open %s" : "cannot read %s: it is empty", AREA_CONFIG_NAME);
        return TROUBLE;
    }
    AreaEntry e;
    while (next_named_entry(&r, &e)) {
        AreaFiles a = area_files(static_cast<int32_t>(e.number));
        if (!base_file_exists(a.hdr_name)) continue;
        bool seen = false;  // an area listed twice is served once, by its first name
        for (const AreaFiles& b : *areas) seen |= b.number == a.number;
        if (seen) continue;
        a.name.assign(e.name(), e.name_len);
        areas->push_back(a);
    }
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

// What every reading of a message needs, kept from message to message.
struct Former {
    explicit Former(const ServeRules& r) : rules(r), out(r.text) {}
    const ServeRules& rules;
    Output out;
    Collected c;
    LineBuffer line{};
    std::string message_id;
};

// The Date a message without a real date gets: a news article must have
// one, and this one says "unknown" to anyone who reads it.
constexpr const char NO_DATE[] = "Thu, 01 Jan 1970 00:00:00 -0000";
constexpr const char PATH_HOST[] = "dorvex.invalid";
// A body line of more than this many octets is split, at a character's start.
constexpr size_t LONGEST_LINE = 998;

void append_body_line(std::string_view line, ArticleText* t) {
    do {
        size_t n = line.size();
        if (n > LONGEST_LINE) {
            n = LONGEST_LINE;
            while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
            if (n == 0) n = LONGEST_LINE;
        }
        t->body.append(line.substr(0, n));
        t->body.append("\r\n");
        ++t->body_lines;
        line.remove_prefix(n);
    } while (!line.empty());
}

// The article of the record the streams stand at: the message as the
// mail export forms it, with the headers news needs around it.
void form_article(Former* f, const NewsGroup& g, uint64_t number, const AreaStreams& s, uint64_t index,
                  const MessageHeader& record, ArticleText* t) {
    Collected& c = f->c;
    seek_message_text(s.txt, record);
    c.begin(record);
    read_message_text(s.txt, record, true, &f->line, collect_line, &c);
    const MessageIdentity identity = c.identity.value();
    f->out.use_charset(f->rules.charset_auto && c.has_chrs ? c.chrs : f->rules.text.charset);
    // Each article claims its MSGID on its own: the area-wide claims, which
    // give a second message of other text under one MSGID an id of its own,
    // are not built into the server yet.
    MsgIdClaims claims;
    const MailIds ids = mail_ids(c, identity, ContentSum{identity.head, c.content_body.value()}, index, &claims);
    f->message_id = ids.message_id;
    f->out.buf.clear();
    put_mail_message(&f->out, record, c, ids, MailForm::MAILDIR);
    const std::string_view mail = f->out.buf;
    size_t split = mail.find("\n\n");
    if (split == std::string_view::npos) split = mail.size();
    // The mail headers, each with its continuation lines, in their order.
    std::vector<std::string_view> headers;
    for (size_t at = 0; at < split;) {
        size_t end = mail.find('\n', at);
        if (end == std::string_view::npos || end > split) end = split;
        const std::string_view line = mail.substr(at, end - at);
        if (!headers.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            headers.back() = mail.substr(headers.back().data() - mail.data(), end - (headers.back().data() - mail.data()));
        else
            headers.push_back(line);
        at = end + 1;
    }
    auto named = [](std::string_view h, std::string_view name) {
        return h.size() > name.size() && h.compare(0, name.size(), name) == 0 && h[name.size()] == ':';
    };
    auto put = [&](std::string_view h) {
        // A folded header's inner line ends become CR LF too.
        for (size_t at = 0;;) {
            const size_t e = h.find('\n', at);
            t->head.append(h.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
            t->head.append("\r\n");
            if (e == std::string_view::npos) break;
            at = e + 1;
        }
    };
    t->head.clear();
    t->body.clear();
    t->body_lines = 0;
    if (split < mail.size()) {
        std::string_view body = mail.substr(split + 2);
        while (!body.empty()) {
            size_t e = body.find('\n');
            if (e == std::string_view::npos) e = body.size();
            append_body_line(body.substr(0, e), t);
            body.remove_prefix(e < body.size() ? e + 1 : e);
        }
    }
    t->head.append("Path: ").append(PATH_HOST).append("!not-for-mail\r\n");
    bool dated = false;
    for (std::string_view h : headers) {
        if (named(h, "Date")) dated = true;
    }
    for (std::string_view h : headers) {
        put(h);
        if (named(h, "From")) t->head.append("Newsgroups: ").append(g.name).append("\r\n");
        if (named(h, "Subject") && !dated) t->head.append("Date: ").append(NO_DATE).append("\r\n");
    }
    t->head.append("Lines: ").append(std::to_string(t->body_lines)).append("\r\n");
    t->head.append("Xref: ").append(PATH_HOST).append(" ").append(g.name).append(":").append(std::to_string(number));
    t->head.append("\r\n");
    t->head.append("X-Dorvex-Area: ").append(std::to_string(g.files.number)).append("\r\n");
    t->head.append("X-Dorvex-Index: ").append(std::to_string(index)).append("\r\n");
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

std::string overview_of(std::string heads, uint64_t bytes, uint64_t lines) {
    heads.append(std::to_string(bytes)).push_back('\t');
    heads.append(std::to_string(lines));
    return heads;
}

// The signature of the area's files, read without a lock; an empty one
// where a file is not there.
AreaSignature signature_of(const AreaFiles& a) {
    AreaSignature sig;
    FileIdentity id;
    if (Stream* hdr = open_base_file(a.hdr_name, OpenMode::READ)) {
        if (stream_identity(hdr, &id)) sig.hdr_size = id.size;
        MessageHeader first;
        if (read_next_header(hdr, &first) == HEADER_SIZE) std::memcpy(sig.first, &first, HEADER_SIZE);
        stream_close(hdr);
    }
    if (Stream* txt = open_base_file(a.txt_name, OpenMode::READ)) {
        if (stream_identity(txt, &id)) sig.txt_size = id.size;
        stream_close(txt);
    }
    return sig;
}

// Reads the group's area; where that fails, the group stays as it was,
// and its files count as not read yet.
int load_group(Former* f, NewsState* state, NewsGroup* g) {
    const AreaSignature signature = signature_of(g->files);
    g->checked_ms = monotonic_ms();
    g->checked = true;
    // An area named but not yet written to is an empty group.
    if (!base_file_exists(g->files.hdr_name)) {
        g->signature = signature;
        return DONE;
    }
    AreaStreams s;
    if (int st = open_area(g->files, &s)) return st;
    // Every record's message gets its number, those not served too, so
    // that one served later (--deleted show) has its own.
    struct Met {
        NewsArticle a;
        uint64_t bytes = 0, lines = 0;
        bool served = false;
    };
    std::vector<Met> met;
    std::vector<IdKey> ids;
    RecordWalk walk;
    ArticleText t;
    uint64_t index = 0;
    for (const MessageHeader* record; (record = walk.next(s.hdr, g->files.hdr_name)); ++index) {
        Met m;
        m.a.index = index;
        m.served = record_served(record->flags(), f->rules.deleted);
        seek_text(s, g->files, index, *record);
        form_article(f, *g, 0, s, index, *record, &t);
        ids.push_back(id_key(f->message_id));
        if (m.served) {
            const MessageDate d = message_date(record->date_time());
            m.a.date_seconds = d.known ? seconds_of(d) : 0;
            m.a.overview = overview_heads(t);
            m.bytes = t.head.size() + 2 + t.body.size() - 1;  // less the Xref's 0
            m.lines = t.body_lines;
        }
        met.push_back(std::move(m));
    }
    std::vector<uint64_t> numbers;
    uint64_t high = 0;
    if (int st = give_numbers(state, g->files.number, ids, &numbers, &high)) return st;
    g->articles.clear();
    for (size_t i = 0; i < met.size(); ++i) {
        if (!met[i].served) continue;
        NewsArticle& a = met[i].a;
        a.number = numbers[i];
        a.overview = overview_of(std::move(a.overview), met[i].bytes + std::to_string(a.number).size(), met[i].lines);
        g->articles.push_back(std::move(a));
    }
    // By number; a message met twice (an echomail dupe) is its first record.
    std::stable_sort(g->articles.begin(), g->articles.end(),
                     [](const NewsArticle& x, const NewsArticle& y) { return x.number < y.number; });
    g->articles.erase(std::unique(g->articles.begin(), g->articles.end(),
                                  [](const NewsArticle& x, const NewsArticle& y) { return x.number == y.number; }),
                      g->articles.end());
    if (high > g->high_water) g->high_water = high;
    g->signature = signature;
    return DONE;
}

}  // namespace

namespace {

// Every served article by its message-id: the first group's where two
// groups hold one.
void index_ids(NewsBase* base) {
    base->by_id.clear();
    for (size_t gi = 0; gi < base->groups.size(); ++gi) {
        const NewsGroup& g = base->groups[gi];
        for (size_t ai = 0; ai < g.articles.size(); ++ai)
            base->by_id.emplace(std::string(overview_field(g.articles[ai].overview, 3)), std::make_pair(gi, ai));
    }
}

}  // namespace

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
    for (size_t i = 0; i < names.size(); ++i) {
        base->groups[i].name = names[i].second;
        if (int st = load_group(&f, base->state, &base->groups[i])) return st;
    }
    index_ids(base);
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
    // Where no number can be given, the group stays as it was served.
    if (load_group(&f, base->state, &g) == DONE) index_ids(base);
}

bool read_article(const NewsBase& base, const NewsGroup& g, const NewsArticle& a, ArticleText* text) {
    AreaStreams s;
    s.hdr = open_base_file(g.files.hdr_name, OpenMode::READ);
    s.txt = s.hdr ? open_base_file(g.files.txt_name, OpenMode::READ) : nullptr;
    if (!s.txt || a.index > static_cast<uint64_t>(INT64_MAX) / HEADER_SIZE) return false;
    MessageHeader record;
    if (!stream_seek(s.hdr, static_cast<int64_t>(a.index * HEADER_SIZE)) || read_next_header(s.hdr, &record) != HEADER_SIZE)
        return false;
    Former f(base.rules);
    form_article(&f, g, a.number, s, a.index, record, text);
    // A record that now holds another message is not this article.
    return f.message_id == overview_field(a.overview, 3);
}

}  // namespace dorvex::info
