#include "info/nntp_session.h"

#include <algorithm>
#include <vector>

#include "info/charset.h"
#include "info/text_forms.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace dorvex::info {

namespace {

void reply(Session* s, std::string_view line) { s->out.append(line).append("\r\n"); }

// A line of a multi-line reply: one that starts with "." gets another.
void data_line(Session* s, std::string_view line) {
    if (!line.empty() && line[0] == '.') s->out.push_back('.');
    s->out.append(line).append("\r\n");
}
void end_data(Session* s) { s->out.append(".\r\n"); }

// Lines ended by CR LF, each as a data line: the text as it is, with a
// "." before each line that starts with one (each LF in an article's text
// ends a line). A text has fewer dots than line ends: the dots are
// looked for, and each stretch between those that start a line is copied
// whole.
void data_lines(Session* s, std::string_view text) {
    if (text.empty()) return;
    size_t at = 0;
    for (size_t dot = 0; (dot = text.find('.', dot)) != std::string_view::npos; ++dot) {
        if (dot != 0 && text[dot - 1] != '\n') continue;
        s->out.append(text.substr(at, dot - at)).push_back('.');
        at = dot;
    }
    s->out.append(text.substr(at));
    if (text.back() != '\n') s->out.append("\r\n");
}

// An article's head or body as data lines: stuffed where a line of it
// starts with a dot (dotted), else whole (its lines already end in CR LF).
void text_data(Session* s, std::string_view text, bool dotted) {
    if (dotted)
        data_lines(s, text);
    else
        s->out.append(text);
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold_ascii_case(static_cast<unsigned char>(a[i])) != fold_ascii_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An article number or a range's end: digits, with a "-" before them for
// a start below 1 (read as 0).
bool parse_number(std::string_view t, int64_t* v) {
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    if (t.empty() || t.size() > 18) return false;
    int64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *v = negative ? -n : n;
    return true;
}

// "n", "n-" or "n-m"; a start of 0 or below means from the first article.
bool parse_range(std::string_view t, int64_t* lo, int64_t* hi) {
    const size_t dash = t.find('-', t.empty() || t[0] != '-' ? 0 : 1);
    if (dash == std::string_view::npos) {
        if (!parse_number(t, lo) || *lo < 0) return false;
        *hi = *lo;
        return true;
    }
    if (!parse_number(t.substr(0, dash), lo)) return false;
    const std::string_view end = t.substr(dash + 1);
    if (end.empty()) {
        *hi = INT64_MAX;
        return true;
    }
    return parse_number(end, hi) && *hi >= 0;
}

bool is_message_id(std::string_view t) {
    if (t.size() < 3 || t.size() > 250 || t.front() != '<' || t.back() != '>') return false;
    for (size_t i = 1; i + 1 < t.size(); ++i)
        if (t[i] == '>' || static_cast<unsigned char>(t[i]) > 0x7E) return false;
    return true;
}

bool is_number(std::string_view t) {
    int64_t v;
    return !t.empty() && t[0] != '-' && parse_number(t, &v);
}

// The group read again where its area changed: the files this session
// reads articles from are closed first.
void refresh(Session* s, size_t group) {
    close_article_files(&s->files);
    refresh_group(s->base, group);
}

// The group of that name, read again where its area changed.
const NewsGroup* group_named(Session* s, std::string_view name, size_t* at) {
    for (size_t i = 0; i < s->base->groups.size(); ++i)
        if (s->base->groups[i].name == name) {
            refresh(s, i);
            *at = i;
            return &s->base->groups[i];
        }
    return nullptr;
}

// The first article at or after number n, as a place in the group.
size_t lower_place(const NewsGroup& g, int64_t n) {
    const uint64_t want = n < 0 ? 0 : static_cast<uint64_t>(n);
    return static_cast<size_t>(std::lower_bound(g.articles.begin(), g.articles.end(), want,
                                                [](const NewsArticle& a, uint64_t v) { return a.number < v; }) -
                               g.articles.begin());
}

// Whether the article at place, as lower_place finds it, is number n: the
// numbers rise along the articles, so one number needs no second search.
bool holds_number(const NewsGroup& g, size_t place, uint64_t n) {
    return place < g.articles.size() && g.articles[place].number == n;
}

std::string group_line(const NewsGroup& g) {
    // An empty group reports a high water mark one below its low one.
    const uint64_t low = g.articles.empty() ? g.high_water + 1 : g.articles.front().number;
    return std::to_string(g.articles.size()) + " " + std::to_string(low) + " " + std::to_string(g.high_water) + " " +
           g.name;
}

std::string active_line(const NewsGroup& g) {
    const uint64_t low = g.articles.empty() ? g.high_water + 1 : g.articles.front().number;
    return g.name + " " + std::to_string(g.high_water) + " " + std::to_string(low) + " n";
}

// Which articles a command means: those of a range of the selected group,
// the current one, or the one of a message-id (shown as number 0).
struct Target {
    const NewsGroup* group = nullptr;
    size_t first = 0, last = 0;  // places, last one past
    bool by_id = false;
};

// The target of an argument (none: the current article); false when a
// reply was given instead. The range form is taken only where ranges is.
bool find_target(Session* s, const std::string* arg, bool ranges, Target* t) {
    const NewsBase& b = *s->base;
    if (arg && arg->front() == '<') {
        if (!is_message_id(*arg)) {
            reply(s, "501 Syntax error: not a message-id");
            return false;
        }
        const std::vector<ArticlePlace> found = holders_of(b, *arg);
        if (found.empty()) {
            reply(s, "430 No article with that message-id");
            return false;
        }
        t->group = &b.groups[found.front().group];
        t->first = found.front().place;
        t->last = t->first + 1;
        t->by_id = true;
        return true;
    }
    int64_t lo = 0, hi = 0;
    if (arg && !(ranges ? parse_range(*arg, &lo, &hi) : is_number(*arg) && parse_range(*arg, &lo, &hi))) {
        reply(s, "501 Syntax error");
        return false;
    }
    if (s->group == SIZE_MAX) {
        reply(s, "412 No newsgroup selected");
        return false;
    }
    const NewsGroup& g = b.groups[s->group];
    t->group = &g;
    if (!arg) {
        t->first = lower_place(g, static_cast<int64_t>(s->current));
        if (s->current == 0 || !holds_number(g, t->first, s->current)) {
            reply(s, "420 Current article number is invalid");
            return false;
        }
        t->last = t->first + 1;
        return true;
    }
    t->first = lower_place(g, lo);
    if (hi < lo)
        t->last = t->first;
    else if (hi == lo)
        t->last = t->first + holds_number(g, t->first, static_cast<uint64_t>(lo));
    else
        t->last = lower_place(g, hi == INT64_MAX ? hi : hi + 1);
    if (!ranges && t->first == t->last) {
        reply(s, "423 No article with that number");
        return false;
    }
    return true;
}

uint64_t shown_number(const Target& t, size_t place) { return t.by_id ? 0 : t.group->articles[place].number; }

// ARTICLE, HEAD, BODY and STAT.
void retrieve(Session* s, const std::vector<std::string>& args, int code) {
    if (args.size() > 2) return reply(s, "501 Syntax error");
    Target t;
    if (!find_target(s, args.size() == 2 ? &args[1] : nullptr, false, &t)) return;
    const NewsArticle& a = t.group->articles[t.first];
    const ArticleText* text = nullptr;
    if (code != 223 && !(text = read_article(*s->base, *t.group, a, &s->files)))
        return reply(s, t.by_id ? "430 No article with that message-id" : "423 No article with that number");
    // A number given selects its article; a message-id changes nothing.
    if (!t.by_id) s->current = a.number;
    // "CODE NUMBER MESSAGE-ID WORDS", formed in the replies themselves.
    append_decimal(&s->out, static_cast<uint64_t>(code));
    s->out.push_back(' ');
    append_decimal(&s->out, shown_number(t, t.first));
    s->out.append(" ").append(text ? text->message_id : message_id_of(*t.group, a));
    switch (code) {
        case 220:
            reply(s, " Article follows");
            text_data(s, text->head, text->head_dotted);
            data_line(s, "");
            text_data(s, text->body, text->body_dotted);
            end_data(s);
            break;
        case 221:
            reply(s, " Headers follow");
            text_data(s, text->head, text->head_dotted);
            end_data(s);
            break;
        case 222:
            reply(s, " Body follows");
            text_data(s, text->body, text->body_dotted);
            end_data(s);
            break;
        default: reply(s, " Article exists"); break;
    }
}

void next_or_last(Session* s, const std::vector<std::string>& args, bool next) {
    if (args.size() != 1) return reply(s, "501 Syntax error");
    if (s->group == SIZE_MAX) return reply(s, "412 No newsgroup selected");
    if (s->current == 0) return reply(s, "420 Current article number is invalid");
    const NewsGroup& g = s->base->groups[s->group];
    const int64_t current = static_cast<int64_t>(s->current);
    size_t place = lower_place(g, next ? current + 1 : current);
    // Past the end, the area may have grown since it was read.
    if (next && place == g.articles.size()) {
        refresh(s, s->group);
        place = lower_place(g, current + 1);
    }
    if (next ? place == g.articles.size() : place == 0)
        return reply(s, next ? "421 No next article in this group" : "422 No previous article in this group");
    const NewsArticle& a = g.articles[next ? place : place - 1];
    s->current = a.number;
    reply(s, "223 " + std::to_string(a.number) + " " + std::string(message_id_of(g, a)) + " Article found");
}

void select_group(Session* s, size_t at) {
    s->group = at;
    const NewsGroup& g = s->base->groups[at];
    s->current = g.articles.empty() ? 0 : g.articles.front().number;
}

void group(Session* s, const std::vector<std::string>& args) {
    if (args.size() != 2) return reply(s, "501 Syntax error");
    size_t at;
    const NewsGroup* g = group_named(s, args[1], &at);
    if (!g) return reply(s, "411 No such newsgroup");
    select_group(s, at);
    reply(s, "211 " + group_line(*g) + " Group selected");
}

void listgroup(Session* s, const std::vector<std::string>& args) {
    if (args.size() > 3) return reply(s, "501 Syntax error");
    int64_t lo = 0, hi = INT64_MAX;
    if (args.size() == 3 && !parse_range(args[2], &lo, &hi)) return reply(s, "501 Syntax error");
    if (args.size() >= 2) {
        size_t at;
        if (!group_named(s, args[1], &at)) return reply(s, "411 No such newsgroup");
        select_group(s, at);
    } else if (s->group == SIZE_MAX) {
        return reply(s, "412 No newsgroup selected");
    } else {
        refresh(s, s->group);
        select_group(s, s->group);
    }
    const NewsGroup& g = s->base->groups[s->group];
    reply(s, "211 " + group_line(g) + " Article numbers follow");
    const size_t first = lower_place(g, lo), last = hi < lo ? first : lower_place(g, hi == INT64_MAX ? hi : hi + 1);
    for (size_t i = first; i < last; ++i) data_line(s, std::to_string(g.articles[i].number));
    end_data(s);
}

// One line of an OVER reply.
void over_line(Session* s, const Target& t, size_t place) {
    append_decimal(&s->out, shown_number(t, place));
    s->out.push_back('\t');
    append_over_fields(*s->base, *t.group, place, &s->out);
    s->out.append("\r\n");
}

void over(Session* s, const std::vector<std::string>& args) {
    if (args.size() > 2) return reply(s, "501 Syntax error");
    Target t;
    if (!find_target(s, args.size() == 2 ? &args[1] : nullptr, true, &t)) return;
    reply(s, "224 Overview information follows");
    if (t.by_id || t.first == t.last) {
        for (size_t i = t.first; i < t.last; ++i) over_line(s, t, i);
        return end_data(s);
    }
    s->over_group = static_cast<size_t>(t.group - s->base->groups.data());
    s->over_next = t.group->articles[t.first].number;
    s->over_last = t.group->articles[t.last - 1].number;
}

// More of the OVER reply under way, while fewer than out_limit bytes of
// replies wait; its end once its last line is formed.
void continue_over(Session* s, size_t out_limit) {
    Target t;
    t.group = &s->base->groups[s->over_group];
    const std::vector<NewsArticle>& a = t.group->articles;
    // Room for what this step forms, taken once.
    if (out_limit != SIZE_MAX) s->out.reserve(out_limit + 1024);
    size_t i = lower_place(*t.group, static_cast<int64_t>(s->over_next));
    for (; i < a.size() && a[i].number <= s->over_last && s->out.size() < out_limit; ++i) over_line(s, t, i);
    if (i < a.size() && a[i].number <= s->over_last) {
        s->over_next = a[i].number;
        return;
    }
    s->over_group = SIZE_MAX;
    end_data(s);
}

// The headers and metadata items that HDR, XHDR and XPAT answer from the
// overview without reading the article.
int overview_item(std::string_view name) {
    static const char* const ITEMS[] = {"Subject", "From", "Date", "Message-ID", "References", ":bytes", ":lines"};
    for (int i = 0; i < 7; ++i)
        if (same_word(name, ITEMS[i])) return i;
    return -1;
}

bool item_value(Session* s, const Target& t, size_t place, std::string_view name, std::string* v) {
    const NewsArticle& a = t.group->articles[place];
    const int k = overview_item(name);
    if (k >= 0) {
        // Only :bytes (field 5) counts what a shared article is sent with.
        std::string room;
        const std::string_view o = k == 5 ? served_overview(*s->base, *t.group, place, &room) : overview_text(*t.group, a);
        v->assign(overview_field(o, static_cast<size_t>(k)));
        return true;
    }
    if (same_word(name, "Xref")) {
        v->assign(article_xref(*s->base, *t.group, place));
        return true;
    }
    v->clear();
    const ArticleText* text = read_article(*s->base, *t.group, a, &s->files);
    if (!text) return false;
    header_value(text->head, name, v);
    return true;
}

// HDR (225), XHDR (221) and XPAT (221, only the values that match).
void hdr(Session* s, const std::vector<std::string>& args, bool x, bool pat) {
    if (args.size() < 2 || (!pat && args.size() > 3) || (pat && args.size() < 4)) return reply(s, "501 Syntax error");
    if (args[1][0] == ':' && overview_item(args[1]) < 0) return reply(s, "501 Syntax error: no such metadata item");
    Target t;
    if (!find_target(s, args.size() >= 3 ? &args[2] : nullptr, true, &t)) return;
    reply(s, x ? "221 Header follows" : "225 Headers follow");
    std::string v;
    for (size_t i = t.first; i < t.last; ++i) {
        if (!item_value(s, t, i, args[1], &v)) continue;
        if (pat) {
            bool any = false;
            for (size_t p = 3; p < args.size() && !any; ++p) any = wildmat_matches(args[p], v);
            if (!any) continue;
        }
        data_line(s, std::to_string(shown_number(t, i)) + " " + v);
    }
    end_data(s);
}

void list(Session* s, const std::vector<std::string>& args) {
    const std::string keyword = args.size() >= 2 ? args[1] : "ACTIVE";
    if (args.size() > 3) return reply(s, "501 Syntax error");
    const std::string* wildmat = args.size() == 3 ? &args[2] : nullptr;
    const std::vector<NewsGroup>& groups = s->base->groups;
    for (size_t i = 0; i < groups.size(); ++i)
        if (!wildmat || wildmat_matches(*wildmat, groups[i].name)) refresh(s, i);
    auto each = [&](auto line) {
        reply(s, "215 Information follows");
        for (const NewsGroup& g : groups)
            if (!wildmat || wildmat_matches(*wildmat, g.name)) data_line(s, line(g));
        end_data(s);
    };
    if (same_word(keyword, "ACTIVE")) return each(active_line);
    if (same_word(keyword, "NEWSGROUPS"))
        return each([](const NewsGroup& g) { return g.name + "\t" + g.description; });
    if (same_word(keyword, "ACTIVE.TIMES"))
        return each([](const NewsGroup& g) { return g.name + " " + std::to_string(g.created) + " dorvex-info"; });
    if (same_word(keyword, "OVERVIEW.FMT") && !wildmat) {
        reply(s, "215 Order of fields in overview database");
        for (const char* f : {"Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes", ":lines", "Xref:full"})
            data_line(s, f);
        return end_data(s);
    }
    if (same_word(keyword, "HEADERS") && (!wildmat || same_word(*wildmat, "MSGID") || same_word(*wildmat, "RANGE"))) {
        reply(s, "215 Headers and metadata items supported");
        for (const char* f : {":", ":bytes", ":lines"}) data_line(s, f);
        return end_data(s);
    }
    reply(s, "501 Syntax error: no such list");
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

Civil civil_of_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

int64_t days_of_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// NEWGROUPS' and NEWNEWS' date and time: yymmdd or yyyymmdd, hhmmss, and
// "GMT" or nothing (the server keeps UTC either way).
bool parse_when(const std::vector<std::string>& args, size_t at, int64_t* seconds) {
    if (args.size() < at + 2 || args.size() > at + 3) return false;
    if (args.size() == at + 3 && !same_word(args[at + 2], "GMT")) return false;
    const std::string& d = args[at];
    const std::string& t = args[at + 1];
    if ((d.size() != 6 && d.size() != 8) || t.size() != 6) return false;
    for (char c : d + t)
        if (c < '0' || c > '9') return false;
    auto num = [](const std::string& x, size_t from, size_t n) { return std::stoll(x.substr(from, n)); };
    int64_t year = num(d, 0, d.size() - 4);
    if (d.size() == 6) {
        // Two digits: this century up to this year, else the last one.
        const int64_t now = civil_of_days(static_cast<int64_t>(calendar_seconds()) / 86400).year;
        year += now - now % 100;
        if (year > now) year -= 100;
    }
    const int64_t month = num(d, d.size() - 4, 2), day = num(d, d.size() - 2, 2);
    const int64_t h = num(t, 0, 2), m = num(t, 2, 2), sec = num(t, 4, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return false;
    *seconds = days_of_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + h * 3600 +
               m * 60 + sec;
    return true;
}

void newgroups(Session* s, const std::vector<std::string>& args) {
    int64_t since;
    if (!parse_when(args, 1, &since)) return reply(s, "501 Syntax error");
    reply(s, "231 List of new newsgroups follows");
    for (const NewsGroup& g : s->base->groups)
        if (g.created >= since) data_line(s, active_line(g));
    end_data(s);
}

void newnews(Session* s, const std::vector<std::string>& args) {
    int64_t since;
    if (args.size() < 2 || !parse_when(args, 2, &since)) return reply(s, "501 Syntax error");
    // The groups the wildmat takes, by their names, which a refresh keeps.
    std::vector<bool> taken(s->base->groups.size());
    for (size_t gi = 0; gi < taken.size(); ++gi)
        if ((taken[gi] = wildmat_matches(args[1], s->base->groups[gi].name))) refresh(s, gi);
    reply(s, "230 List of new articles follows");
    // An article in several groups is listed once: in the first of them
    // that the wildmat takes.
    for (size_t gi = 0; gi < taken.size(); ++gi) {
        const NewsGroup& g = s->base->groups[gi];
        if (!taken[gi]) continue;
        for (const NewsArticle& a : g.articles) {
            if (a.date_seconds < since) continue;
            bool first = true;
            if (a.shared)
                for (const ArticlePlace& h : holders_of(*s->base, message_id_of(g, a)))
                    if (h.group < gi && taken[h.group]) first = false;
            if (first) data_line(s, message_id_of(g, a));
        }
    }
    end_data(s);
}

void date(Session* s) {
    const int64_t now = calendar_seconds();
    const Civil c = civil_of_days(now / 86400);
    char text[32];
    std::snprintf(text, sizeof text, "111 %04lld%02u%02u%02lld%02lld%02lld", static_cast<long long>(c.year), c.month,
                  c.day, static_cast<long long>(now % 86400 / 3600), static_cast<long long>(now % 3600 / 60),
                  static_cast<long long>(now % 60));
    reply(s, text);
}

void capabilities(Session* s) {
    reply(s, "101 Capability list:");
    for (const char* c : {"VERSION 2", "READER", "HDR", "OVER MSGID",
                          "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS ACTIVE.TIMES", "NEWNEWS"})
        data_line(s, c);
    if (s->tls_offered && !s->tls_active) data_line(s, "STARTTLS");
    data_line(s, std::string("IMPLEMENTATION dorvex-info ") + s->version);
    end_data(s);
}

void help(Session* s) {
    reply(s, "100 Help text follows");
    for (const char* c :
         {"ARTICLE [message-id|number]", "BODY [message-id|number]", "CAPABILITIES", "DATE", "GROUP newsgroup",
          "HDR field [message-id|range]", "HEAD [message-id|number]", "HELP", "LAST", "LIST [keyword [wildmat]]",
          "LISTGROUP [newsgroup [range]]", "MODE READER", "NEWGROUPS date time [GMT]",
          "NEWNEWS wildmat date time [GMT]", "NEXT", "OVER [message-id|range]", "QUIT", "STAT [message-id|number]",
          "XHDR field [message-id|range]", "XOVER [range]", "XPAT field message-id|range pattern..."})
        data_line(s, std::string("  ") + c);
    end_data(s);
}

}  // namespace

bool wildmat_matches(std::string_view wildmat, std::string_view text) {
    // One pattern, "*" and "?" over whole UTF-8 characters.
    auto one = [](std::string_view p, std::string_view t) {
        size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
        while (ti < t.size()) {
            if (pi < p.size() && p[pi] == '*') {
                star = ++pi;
                mark = ti;
            } else if (pi < p.size() && p[pi] == '?') {
                ++pi;
                ti += utf8_char_length(t, ti);
            } else if (pi < p.size() && p[pi] == t[ti]) {
                ++pi;
                ++ti;
            } else if (star != std::string_view::npos) {
                pi = star;
                mark += utf8_char_length(t, mark);
                ti = mark;
            } else {
                return false;
            }
        }
        while (pi < p.size() && p[pi] == '*') ++pi;
        return pi == p.size();
    };
    bool matched = false;
    for (size_t at = 0; at <= wildmat.size();) {
        size_t comma = wildmat.find(',', at);
        if (comma == std::string_view::npos) comma = wildmat.size();
        std::string_view p = wildmat.substr(at, comma - at);
        const bool negated = !p.empty() && p[0] == '!';
        if (negated) p.remove_prefix(1);
        if (one(p, text)) matched = !negated;
        at = comma + 1;
    }
    return matched;
}

void session_begin(Session* s) { reply(s, "201 dorvex-info news server ready (no posting)"); }

void session_tls_started(Session* s) {
    s->tls_due = false;
    s->tls_active = true;
    s->discarding = false;
    s->group = SIZE_MAX;
    s->current = 0;
}

void session_tls_failed(Session* s) {
    s->tls_due = false;
    s->ended = true;
    reply(s, "580 Can not initiate TLS negotiation");
}

namespace {

void run_command(Session* s, std::string_view line) {
    for (char c : line) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return reply(s, "501 Syntax error: control character in command");
    }
    // The session's own list: its array is used again from one command to
    // the next (a word longer than a string holds in place still takes
    // room of its own).
    std::vector<std::string>& args = s->args;
    args.clear();
    // Words are split at runs of blanks, looked at byte by byte: a command
    // is short, and a search for either of two bytes costs more per byte.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size()) break;
        const size_t start = at;
        while (at < line.size() && !blank(line[at])) ++at;
        args.emplace_back(line.substr(start, at - start));
    }
    if (args.empty()) return reply(s, "501 Syntax error: empty command");
    const std::string& k = args[0];
    auto is = [&](const char* name) { return same_word(k, name); };
    auto only = [&](void (*fn)(Session*)) {
        if (args.size() != 1) return reply(s, "501 Syntax error");
        fn(s);
    };
    if (is("ARTICLE")) return retrieve(s, args, 220);
    if (is("HEAD")) return retrieve(s, args, 221);
    if (is("BODY")) return retrieve(s, args, 222);
    if (is("STAT")) return retrieve(s, args, 223);
    if (is("NEXT")) return next_or_last(s, args, true);
    if (is("LAST")) return next_or_last(s, args, false);
    if (is("GROUP")) return group(s, args);
    if (is("LISTGROUP")) return listgroup(s, args);
    if (is("OVER") || is("XOVER")) return over(s, args);
    if (is("HDR")) return hdr(s, args, false, false);
    if (is("XHDR")) return hdr(s, args, true, false);
    if (is("XPAT")) return hdr(s, args, true, true);
    if (is("LIST")) return list(s, args);
    if (is("NEWGROUPS")) return newgroups(s, args);
    if (is("NEWNEWS")) return newnews(s, args);
    if (is("DATE")) return only(date);
    if (is("CAPABILITIES")) return args.size() > 2 ? reply(s, "501 Syntax error") : capabilities(s);
    if (is("HELP")) return only(help);
    if (is("MODE")) {
        if (args.size() != 2 || !same_word(args[1], "READER")) return reply(s, "501 Syntax error");
        return reply(s, "201 Reader mode, posting prohibited");
    }
    if (is("POST")) return only([](Session* x) { reply(x, "440 Posting not permitted"); });
    if (is("STARTTLS") && (s->tls_offered || s->tls_active)) {
        if (args.size() != 1) return reply(s, "501 Syntax error");
        if (s->tls_active) return reply(s, "502 TLS is already active");
        s->tls_due = true;
        return reply(s, "382 Continue with TLS negotiation");
    }
    if (is("QUIT")) {
        if (args.size() != 1) return reply(s, "501 Syntax error");
        s->ended = true;
        return reply(s, "205 Connection closing");
    }
    reply(s, "500 Unknown command");
}

}  // namespace

void session_command(Session* s, std::string_view line) {
    run_command(s, line);
    if (s->over_group != SIZE_MAX) continue_over(s, SIZE_MAX);
}

void session_run(Session* s, size_t out_limit) {
    size_t at = 0;
    while (!s->ended && !s->tls_due && s->out.size() < out_limit) {
        if (s->over_group != SIZE_MAX) {
            continue_over(s, out_limit);
            continue;
        }
        const size_t end = s->in.find("\r\n", at);
        if (end == std::string::npos) break;
        const std::string_view line(s->in.data() + at, end - at);
        at = end + 2;
        // A line too long is answered once, at its CR LF, and not run.
        if (s->discarding || line.size() > MAX_COMMAND_LINE) {
            s->discarding = false;
            reply(s, "501 Syntax error: command line too long");
            continue;
        }
        run_command(s, line);
    }
    // After QUIT nothing more is read; after STARTTLS what the client sent
    // behind it was sent in plain text and is not taken (RFC 8143).
    s->in.erase(0, s->ended || s->tls_due ? s->in.size() : at);
    // What waits for its CR LF is kept up to the longest line; past that
    // it is dropped but for a CR that may start the line's end.
    if (s->in.size() > MAX_COMMAND_LINE + 1 && s->in.find("\r\n") == std::string::npos) {
        s->discarding = true;
        const bool cr = s->in.back() == '\r';
        s->in.assign(cr ? "\r" : "");
    }
    // The reader is waited for: no base file is held meanwhile.
    if (!session_has_work(*s)) close_article_files(&s->files);
}

bool session_has_work(const Session& s) {
    return !s.ended && (s.over_group != SIZE_MAX || s.in.find("\r\n") != std::string::npos);
}

}  // namespace dorvex::info
