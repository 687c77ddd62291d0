// The mail forms a message takes in every export and in the news server:
// header fields folded and encoded, and the References chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "info/keys.h"
#include "info/message.h"
#include "info/text_forms.h"

namespace dorvex {
namespace {

std::vector<std::string> lines(const std::string& field) {
    std::vector<std::string> r;
    size_t at = 0;
    for (size_t nl; (nl = field.find('\n', at)) != std::string::npos; at = nl + 1) r.push_back(field.substr(at, nl - at));
    r.push_back(field.substr(at));
    return r;
}

// Unfolding (taking the line ends out) gives the field back; every line
// fits where the words let it.
TEST(MailForms, FoldsAtTheLastBlankThatFits) {
    const std::string words60 = "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff";
    const struct {
        const char* name;
        std::string field, folded;
        bool fits;
    } cases[] = {
        {"short", "Subject: short", "Subject: short", true},
        {"exactly 78", "Subject: " + std::string(69, 'x'), "Subject: " + std::string(69, 'x'), true},
        {"words past 78", "Subject: " + words60 + " " + words60,
         "Subject: " + words60 + " aaaaaaaaa\n" + words60.substr(9), true},
        {"a run of blanks breaks before its last", "Subject: " + std::string(66, 'x') + "   yyyy " + std::string(10, 'z'),
         "Subject: " + std::string(66, 'x') + "  \n yyyy " + std::string(10, 'z'), true},
        {"blanks at the end are no break", "Subject: " + std::string(69, 'x') + "     ",
         "Subject: " + std::string(69, 'x') + "     ", false},
        {"not after the colon", "Subject: " + std::string(75, 'x'), "Subject: " + std::string(75, 'x'), false},
        {"a long word stands alone", "References: <a> " + std::string(80, 'i') + " <b>",
         "References: <a>\n " + std::string(80, 'i') + "\n <b>", false},
    };
    for (const auto& c : cases) {
        std::string out = "X: before\n";
        const size_t at = out.size();
        out += c.field;
        EXPECT_EQ(fold_header_field(&out, at), c.fits) << c.name;
        EXPECT_EQ(out.substr(at), c.folded) << c.name;
        std::string unfolded = out.substr(at);
        for (size_t nl; (nl = unfolded.find('\n')) != std::string::npos;) unfolded.erase(nl, 1);
        EXPECT_EQ(unfolded, c.field) << c.name;
        if (c.fits) {
            for (const std::string& l : lines(out.substr(at))) EXPECT_LE(l.size(), HEADER_LINE_MAX) << c.name;
        }
    }
}

// Plain where it can be; encoded words where the text is not printable
// ASCII, looks like an encoded word, or has a word too long for a line.
TEST(MailForms, TextFieldsPlainOrEncoded) {
    const struct {
        const char* name;
        std::string text, field;
    } cases[] = {
        {"plain", "Hello there", "Subject: Hello there"},
        {"empty", "", "Subject: "},
        {"not ASCII", "Grüße", "Subject: =?utf-8?B?R3LDvMOfZQ==?="},
        {"looks encoded", "=?utf-8?B?SGFja2Vk?=", "Subject: =?utf-8?B?PT91dGYtOD9CP1NHRmphMlZrPz0=?="},
        {"looks encoded inside a word", "x=?a?q?b?=y", "Subject: =?utf-8?B?eD0/YT9xP2I/PXk=?="},
        {"=? alone is plain", "2 =? 3", "Subject: 2 =? 3"},
        {"a word too long", std::string(70, 'w'),
         "Subject: =?utf-8?B?d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3?=\n"
         " =?utf-8?B?d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3dw==?="},
    };
    for (const auto& c : cases) {
        std::string out;
        append_text_field(&out, "Subject", c.text);
        EXPECT_EQ(out, c.field) << c.name;
        for (const std::string& l : lines(out)) EXPECT_LE(l.size(), HEADER_LINE_MAX) << c.name;
    }
    std::string from;
    append_address_field(&from, "From", "John \"Q\" Doe", "<unknown@dorvex.invalid>");
    EXPECT_EQ(from, "From: \"John \\\"Q\\\" Doe\" <unknown@dorvex.invalid>");
    from.clear();
    append_address_field(&from, "From", "=?utf-8?Q?Mallory?=", "<unknown@dorvex.invalid>");
    EXPECT_EQ(from, "From: =?utf-8?B?PT91dGYtOD9RP01hbGxvcnk/PQ==?= <unknown@dorvex.invalid>");
}

// The RFC 5322 date of a DOS packed date and time: the day without a
// leading zero, the weekday of the calendar, every year the 7 bits hold.
TEST(MailForms, Rfc5322Dates) {
    auto packed = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
        return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
    };
    const struct {
        uint32_t packed;
        std::string date;
    } cases[] = {
        {packed(1980, 1, 1, 0, 0, 0), "Tue, 1 Jan 1980 00:00:00 -0000"},
        {packed(1996, 3, 15, 14, 30, 2), "Fri, 15 Mar 1996 14:30:02 -0000"},
        {packed(2000, 2, 29, 23, 59, 58), "Tue, 29 Feb 2000 23:59:58 -0000"},
        {packed(2107, 12, 31, 9, 5, 0), "Sat, 31 Dec 2107 09:05:00 -0000"},
        // A time of day that is none: midnight.
        {packed(1999, 7, 4, 25, 0, 0), "Sun, 4 Jul 1999 00:00:00 -0000"},
    };
    for (const auto& c : cases) {
        const MessageDate t = message_date(c.packed);
        ASSERT_TRUE(t.known) << c.date;
        EXPECT_EQ(rfc5322_date(t), c.date);
        char b[RFC5322_DATE_MAX];
        EXPECT_EQ(std::string(b, put_rfc5322_date(b, t)), c.date);
    }
}

// The parent's chain, then the parent; a loop ends it; a long one keeps
// its root and the last ones, however deep the thread, and none where it
// runs into a loop. Asked in turn with one memo of roots, as an export does.
TEST(MailForms, ReferenceChains) {
    auto id = [](int i) {
        std::string s = "<";
        s.append(std::to_string(i)).append("@x>");
        return s;
    };
    info::ReplyLinks links;
    for (int i = 1; i < 15; ++i) links[id(i)] = id(i - 1);  // 14 replies to 13 ... 1 to 0
    links[id(20)] = id(21);
    links[id(21)] = id(20);  // a loop
    for (int i = 30; i < 45; ++i) links[id(i)] = id(i + 1);  // 30 replies to 31 ... 44 to 45
    links[id(45)] = id(40);                                   // and 45 to 40: a loop
    constexpr int DEEP = 200000;  // 1000000 + DEEP replies to 1000000 + DEEP - 1 ... to 1000000
    for (int i = 1; i <= DEEP; ++i) links[id(1000000 + i)] = id(1000000 + i - 1);
    auto last_nine = [&](int from, int step) {
        std::vector<std::string> v;
        for (int i = 8; i >= 0; --i) v.push_back(id(from + i * step));
        return v;
    };
    std::vector<std::string> deep = {id(1000000)}, into_loop = last_nine(30, 1);
    for (const std::string& s : last_nine(1000000 + DEEP, -1)) deep.push_back(s);
    const struct {
        const char* name;
        std::string parent;
        std::vector<std::string> chain;
    } cases[] = {
        {"a parent with no parent", id(0), {id(0)}},
        {"a parent unknown to the area", "<9@y>", {"<9@y>"}},
        {"three", id(2), {id(0), id(1), id(2)}},
        {"ten, all kept", id(9), {id(0), id(1), id(2), id(3), id(4), id(5), id(6), id(7), id(8), id(9)}},
        {"fifteen: the root and the last nine", id(14), {id(0), id(6), id(7), id(8), id(9), id(10), id(11), id(12), id(13), id(14)}},
        {"a loop", id(20), {id(21), id(20)}},
        {"into a loop past ten: the last nine", id(30), into_loop},
        {"deeper than any walk: the root and the last nine", id(1000000 + DEEP), deep},
    };
    info::ThreadRoots roots;
    for (const auto& c : cases) EXPECT_EQ(info::reference_chain(c.parent, links, &roots), c.chain) << c.name;
    // Every reply of the deep thread, nearest the root first and then
    // from the far end: each keeps the thread's one root.
    for (const bool from_root : {true, false}) {
        info::ThreadRoots fresh;
        for (int n = 0; n < DEEP; ++n) {
            const int i = from_root ? 1000000 + n : 1000000 + DEEP - n;
            const std::vector<std::string> chain = info::reference_chain(id(i), links, &fresh);
            ASSERT_EQ(chain.front(), id(1000000)) << i;
            ASSERT_EQ(chain.back(), id(i)) << i;
        }
    }
}

// The flat tables of ids: every key taken is found again, through
// collisions, wrap-around at the end and growth past what was reserved;
// a key never taken is not found.
TEST(MailForms, IdKeyTablesFindWhatTheyTook) {
    const struct {
        const char* name;
        size_t reserved;
        bool same_home;  // every key starts its search at one slot
    } cases[] = {{"reserved", 5000, false}, {"grown from nothing", 0, false}, {"all in one home", 0, true}};
    for (const auto& c : cases) {
        info::IdKeySet set;
        set.reserve(c.reserved);
        // The last home slot, so that the searches wrap round to the start.
        auto key = [&](uint64_t i) { return info::IdKey{c.same_home ? ~uint64_t{0} : i * 0x9E3779B97F4A7C15u, i + 1}; };
        bool made = false;
        for (uint64_t i = 0; i < 5000; ++i) {
            set.take({key(i)}, &made);
            EXPECT_TRUE(made) << c.name << " " << i;
        }
        set.take({key(17)}, &made);
        EXPECT_FALSE(made) << c.name;
        EXPECT_EQ(set.size(), 5000u) << c.name;
        for (uint64_t i = 0; i < 5000; ++i) EXPECT_NE(set.find(key(i)), nullptr) << c.name << " " << i;
        EXPECT_EQ(set.find(key(5000)), nullptr) << c.name;
        // The zero key is that of a free slot, never one taken.
        EXPECT_EQ(set.find(info::IdKey{}), nullptr) << c.name;
    }
    // The zero key marks a free slot: no id is kept as it.
    EXPECT_NE(info::id_key(""), info::IdKey{});
    info::MsgIdClaims claims;
    bool made = false;
    info::MsgIdClaim* first = claims.take({info::claim_key("<a@b>"), 7, 3}, &made);
    EXPECT_TRUE(made);
    EXPECT_EQ(claims.take({info::claim_key("<a@b>"), 8, 9}, &made), first);
    EXPECT_FALSE(made);
    EXPECT_EQ(first->content, 7u);
    EXPECT_EQ(first->index, 3u);
}

}  // namespace
}  // namespace dorvex
