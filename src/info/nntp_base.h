// The base as a news server serves it: one group per area, its articles
// by number, each article formed from the mail form of its message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "info/base.h"
#include "info/output.h"

namespace dorvex::info {

// Which records with the deleted flag are served. A default export run
// marks what it exports deleted as well as exported, so by default a
// record deleted and exported is served until a pack takes it away, and
// one deleted without the exported flag is hidden.
enum class DeletedRule { DEFAULT, HIDE, SHOW };
bool record_served(uint16_t flags, DeletedRule rule);

// An article of a group: its number, the record it is formed from, and
// where its overview fields stand in the group's overview: Subject, From,
// Date, Message-ID, References, :bytes, :lines, each unfolded, TAB as
// space, joined by TAB, without its Xref. Its :bytes is that of the article
// with its own group alone in its Newsgroups and Xref; shared says that
// another group holds its message too.
// The record's index and the place of its overview are kept in 32 bits: a
// group whose records or overview bytes pass that is not loaded (told).
struct NewsArticle {
    uint64_t number = 0;
    uint32_t index = 0;
    uint32_t date_seconds = 0;  // the message's date, seconds since 1970 (0 without one)
    uint32_t at = 0;            // where its overview starts in the group's
    uint32_t size : 31 = 0;     // its overview's length
    uint32_t shared : 1 = 0;
};

// What tells that an area's files changed: their sizes and the header
// file's first record.
struct AreaSignature {
    uint64_t hdr_size = 0, txt_size = 0;
    uint8_t first[HEADER_SIZE] = {};
    bool operator==(const AreaSignature&) const = default;
};

struct NewsGroup {
    std::string name;
    std::string description;  // the conference name in UTF-8, never empty
    AreaFiles files;
    std::vector<NewsArticle> articles;  // by number, ascending
    std::string overview;               // every article's overview fields, end to end
    uint32_t first_article = 0;         // its first article's place among all groups' (the id index's)
    uint64_t high_water = 0;            // the highest number ever given
    uint32_t created = 0;               // seconds since 1970
    Charset charset = Charset::CP437;
    AreaSignature signature;  // of the files as last read
    uint64_t checked_ms = 0;  // when they were last looked at
    bool checked = false;
    uint64_t reads = 0;       // how often its area was read: files opened before are stale
};

struct ServeRules {
    std::string prefix = "dorvex.";
    DeletedRule deleted = DeletedRule::DEFAULT;
    TextRules text;
    bool charset_auto = false;
};

// Where an article stands: its group and its place among the group's
// articles.
struct ArticlePlace {
    size_t group = 0, place = 0;
};

// Every served article by a sum of its message-id, several to a sum where
// groups share a message (or two ids share a sum: each hit is checked
// against the article's own id). A slot whose sum is 0 is free. article is
// its place among all groups' articles, group by group, which the 32 bits
// hold since the load refuses more.
struct IdSlot {
    uint32_t sum = 0;
    uint32_t article = 0;
};

// The base as served. The listener's sessions share it and refresh_group
// changes it: they run on one thread, and no reference into a group's
// articles is kept past the step that took it (a reply formed in steps
// keeps numbers, found again at each step).
struct NewsState;

struct NewsBase {
    ServeRules rules;
    NewsState* state = nullptr;  // the numbers and names given (news_state.h)
    std::string base_dir;  // shown in the start line
    std::string version;   // the program's: a load kept by another is not taken
    std::vector<NewsGroup> groups;
    std::vector<IdSlot> ids;  // made again whenever a group's articles change
};

// The groups that hold the message with this id, in group order (the
// first is where a message-id lookup finds it); none where it is not
// served.
std::vector<ArticlePlace> holders_of(const NewsBase& base, std::string_view message_id);

// The number the group gives the article at place (its article's number).
uint64_t group_number(const NewsGroup& g, size_t place);

// The article's Xref value: the host, then group:number for every group
// that holds its message.
std::string article_xref(const NewsBase& base, const NewsGroup& g, size_t place);

// The article's overview fields as served: its own, with :bytes counting
// the Xref it is sent with (written into *room where that differs).
std::string_view served_overview(const NewsBase& base, const NewsGroup& g, size_t place, std::string* room);
// The same, then a TAB and "Xref: " with its Xref, appended to out: an
// OVER line but its number.
void append_over_fields(const NewsBase& base, const NewsGroup& g, size_t place, std::string* out);

// The group name of a conference name (in UTF-8): the prefix, then the
// name in lower case, ASCII letters, digits, "+", "-" and "_" kept, Latin
// letters with marks as their plain letters, every other run one "."; dots
// trimmed at both ends; area<N> where nothing is left.
std::string group_name(std::string_view prefix, std::string_view utf8_name, int32_t area);

// Reads the areas (all that have a header file, or those named) and their
// articles, with the names and numbers the state gives them; DONE, or
// TROUBLE, told.
int load_news_base(const std::vector<AreaFiles>& areas, NewsBase* base);

// Reads the group's area again where its files changed since they were
// last read, looked at no more than once a second. A message keeps its
// number; a new one gets the next the state gives.
void refresh_group(NewsBase* base, size_t group);

// The groups of every area of confcfg4.dat that has a header file; DONE or
// TROUBLE, told. With configured, every entry's number goes there too, and
// *whole says whether every entry the file counts was read whole.
int areas_with_headers(std::vector<AreaFiles>* areas, std::vector<int32_t>* configured = nullptr,
                       bool* whole = nullptr);

// An article as ARTICLE sends it before dot-stuffing: its header lines and
// its body lines, each ended by CR LF; false where its record is gone or
// cannot be read. Its body stands in the room of what formed it.
struct ArticleText {
    std::string head;
    bool head_dotted = false;  // a line of the head starts with a dot
    std::string_view body;  // its lines, each ended by CR LF and holding no LF
    uint64_t body_lines = 0;
    bool body_dotted = false;  // a line of the body starts with a dot
    std::string_view message_id;  // its Message-ID field's value
};

// What forming an article keeps from one to the next (nntp_base.cpp).
struct Former;

// A group's two base files as a run of article reads keeps them, with
// what forming an article keeps: opened at the first article that needs
// them, opened again once the group's area was read again (its articles
// may stand elsewhere now), and closed by whoever holds them before the
// reader is waited for and before the area is looked at again, so that a
// pack can replace them between scans. They are opened for reading only,
// and never locked.
struct ArticleFiles {
    size_t group = SIZE_MAX;
    uint64_t reads = 0;  // the group's reads when they were opened
    AreaStreams s;
    std::unique_ptr<Former> former;
    ArticleFiles();
    ~ArticleFiles();
    ArticleFiles(const ArticleFiles&) = delete;
    ArticleFiles& operator=(const ArticleFiles&) = delete;
};
void close_article_files(ArticleFiles* files);

// The article, formed from its record through the files; it stays till
// the next article read through them, or their close. None where its
// record is gone or cannot be read.
const ArticleText* read_article(const NewsBase& base, const NewsGroup& g, const NewsArticle& a, ArticleFiles* files);

// The article's overview fields, kept in its group's overview.
std::string_view overview_text(const NewsGroup& g, const NewsArticle& a);
// Its Message-ID, the fourth of them.
std::string_view message_id_of(const NewsGroup& g, const NewsArticle& a);

// Appends an article with these overview fields to the group: the one way
// its overview is kept; false where the group's overview would pass what
// 32 bits place.
bool add_article(NewsGroup* g, NewsArticle a, std::string_view overview);

// Field k (from 0) of an article's overview: 3 is its Message-ID.
std::string_view overview_field(std::string_view overview, size_t k);

// A header's value from an article's head, unfolded, TAB as space; false
// where it has none. The name is matched case-blind.
bool header_value(std::string_view head, std::string_view name, std::string* value);

}  // namespace dorvex::info
