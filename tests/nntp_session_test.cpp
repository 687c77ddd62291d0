// The news server's session core on its own: how command lines are
// framed and refused, the group name rule, wildmats.
#include <gtest/gtest.h>

#include "info/nntp_session.h"

namespace dorvex::info {
namespace {

// A session over a base of no groups: what a line sent as given gets back.
std::string answer(const std::string& sent, size_t limit = 1 << 20) {
    NewsBase base;
    Session s;
    s.base = &base;
    s.in = sent;
    session_run(&s, limit);
    return s.out;
}

TEST(NntpSession, CommandLinesAreFramedAndRefusedAsTheRfcSays) {
    const std::string long_line(600, 'A');
    const struct {
        const char* name;
        std::string sent, replies;
    } cases[] = {
        {"case-blind", "mode reader\r\nMoDe ReAdEr\r\n",
         "201 Reader mode, posting prohibited\r\n201 Reader mode, posting prohibited\r\n"},
        {"unknown and unbuilt", "FROB\r\nIHAVE <a@b>\r\nAUTHINFO USER x\r\nSTARTTLS\r\n",
         "500 Unknown command\r\n500 Unknown command\r\n500 Unknown command\r\n500 Unknown command\r\n"},
        {"posting", "POST\r\n", "440 Posting not permitted\r\n"},
        {"600 octets, then a command", long_line + "\r\nDATEX\r\n",
         "501 Syntax error: command line too long\r\n500 Unknown command\r\n"},
        {"510 octets are a line", "MODE" + std::string(505, ' ') + "X\r\n", "501 Syntax error\r\n"},
        {"511 octets are too many", "MODE" + std::string(506, ' ') + "X\r\n",
         "501 Syntax error: command line too long\r\n"},
        {"NUL", std::string("MODE\0READER\r\n", 13), "501 Syntax error: control character in command\r\n"},
        {"bare LF inside", "MODE\nREADER\r\n", "501 Syntax error: control character in command\r\n"},
        {"bare CR inside", "MODE\rREADER\r\n", "501 Syntax error: control character in command\r\n"},
        {"DEL", "MODE READER\x7F\r\n", "501 Syntax error: control character in command\r\n"},
        {"TAB separates", "MODE\tREADER\r\n", "201 Reader mode, posting prohibited\r\n"},
        {"runs of blanks before, between and after", " \t MODE \t\t READER \t\r\n",
         "201 Reader mode, posting prohibited\r\n"},
        {"a third word", "MODE READER X\r\nMODE  READER\tX \r\n", "501 Syntax error\r\n501 Syntax error\r\n"},
        {"blanks only", " \t \r\n", "501 Syntax error: empty command\r\n"},
        {"empty line", "\r\n", "501 Syntax error: empty command\r\n"},
        {"no group yet", "ARTICLE 1\r\nNEXT\r\nXOVER 1-2\r\nLISTGROUP\r\nHDR Subject 1-\r\n",
         "412 No newsgroup selected\r\n412 No newsgroup selected\r\n412 No newsgroup selected\r\n"
         "412 No newsgroup selected\r\n412 No newsgroup selected\r\n"},
        {"no such group", "GROUP dorvex.none\r\nLISTGROUP dorvex.none\r\n",
         "411 No such newsgroup\r\n411 No such newsgroup\r\n"},
        {"id forms", "ARTICLE <a@b>\r\nARTICLE <a@b\r\nARTICLE a@b>\r\nARTICLE <>\r\nSTAT 1x\r\nSTAT -1\r\n",
         "430 No article with that message-id\r\n501 Syntax error: not a message-id\r\n501 Syntax error\r\n"
         "501 Syntax error: not a message-id\r\n501 Syntax error\r\n501 Syntax error\r\n"},
        {"syntax", "GROUP\r\nMODE\r\nMODE WRITER\r\nDATE 1\r\nLIST FROB\r\nNEWGROUPS 1996\r\nNEWGROUPS 961332 000000\r\n",
         "501 Syntax error\r\n501 Syntax error\r\n501 Syntax error\r\n501 Syntax error\r\n"
         "501 Syntax error: no such list\r\n501 Syntax error\r\n501 Syntax error\r\n"},
        {"QUIT ends it", "QUIT\r\nDATE\r\n", "205 Connection closing\r\n"},
        {"no CR LF yet", "MODE READER", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.sent), c.replies) << c.name;
}

TEST(NntpSession, ALongLineIsDiscardedToItsEndAcrossReads) {
    NewsBase base;
    Session s;
    s.base = &base;
    // In pieces, as a socket gives them: the line is never cut and run.
    for (int i = 0; i < 10; ++i) {
        s.in += std::string(100, 'X');
        session_run(&s, 1 << 20);
        EXPECT_LE(s.in.size(), MAX_COMMAND_LINE + 1);
    }
    s.in += "\r";
    session_run(&s, 1 << 20);
    s.in += "\nMODE READER\r\n";
    session_run(&s, 1 << 20);
    EXPECT_EQ(s.out, "501 Syntax error: command line too long\r\n201 Reader mode, posting prohibited\r\n");
}

TEST(NntpSession, PipelinedCommandsWaitWhileRepliesDo) {
    std::string sent;
    for (int i = 0; i < 10000; ++i) sent += "MODE READER\r\n";
    NewsBase base;
    Session s;
    s.base = &base;
    s.in = sent;
    session_run(&s, 1000);
    // Stopped at the limit, the rest kept for later.
    const std::string one = "201 Reader mode, posting prohibited\r\n";
    EXPECT_LT(s.out.size(), 1000 + one.size());
    EXPECT_GE(s.out.size(), 1000u);
    size_t answered = s.out.size() / one.size();
    while (!s.in.empty()) {
        s.out.clear();
        session_run(&s, 1000);
        answered += s.out.size() / one.size();
    }
    EXPECT_EQ(answered, 10000u);
}

// OVER of a whole group is formed as its replies go out, never more than
// the limit and a line ahead of them, and goes on at the right article
// when the group is read again under it (its articles move up); the next
// command waits for its end.
TEST(NntpSession, AnOverOfAWholeGroupIsFormedAsItGoesOut) {
    NewsBase base;
    NewsGroup g;
    g.name = "dorvex.big";
    std::vector<std::string> overviews(1);  // by number
    for (uint64_t n = 1; n <= 3000; ++n) {
        NewsArticle a;
        a.number = a.index = static_cast<uint32_t>(n);
        std::string o = "Subject ";
        o += std::to_string(n) + "\tA <a@b>\tThu, 01 Jan 1970 00:00:00 -0000\t<" + std::to_string(n) + "@x>\t\t100\t1";
        ASSERT_TRUE(add_article(&g, a, o));
        overviews.push_back(o);
    }
    g.high_water = 3000;
    base.groups.push_back(g);
    auto line = [&](uint64_t n) {
        return std::to_string(n) + "\t" + overviews[n] + "\tXref: dorvex.invalid dorvex.big:" +
               std::to_string(n) + "\r\n";
    };
    std::string whole = "224 Overview information follows\r\n";
    for (uint64_t n = 5; n <= 2999; ++n) whole += line(n);
    whole += ".\r\n201 Reader mode, posting prohibited\r\n";
    Session s;
    s.base = &base;
    s.group = 0;
    s.in = "OVER 5-2999\r\nMODE READER\r\n";
    const size_t limit = 4096, longest = line(3000).size();
    std::string sent;
    int rounds = 0;
    do {
        session_run(&s, limit);
        EXPECT_LE(s.out.size(), limit + longest);
        sent += s.out;
        s.out.clear();
        // Read again after the first round: the first ten articles gone.
        if (++rounds == 1) base.groups[0].articles.erase(base.groups[0].articles.begin(), base.groups[0].articles.begin() + 10);
    } while (session_has_work(s) && rounds < 100000);
    EXPECT_GT(rounds, 50);
    EXPECT_EQ(sent, whole);
    // Called on its own, a command gives its whole reply at once.
    Session one;
    one.base = &base;
    one.group = 0;
    session_command(&one, "OVER 2999-");
    EXPECT_EQ(one.out, "224 Overview information follows\r\n" + line(2999) + line(3000) + ".\r\n");
}

// STARTTLS as RFC 4642 and RFC 8143 have it: offered only on a plain
// connection of a server with TLS set up, and nothing sent behind it run.
TEST(NntpSession, StartTlsDropsWhatFollowsItAndIsOfferedOnlyWherePlain) {
    const std::string caps = "101 Capability list:\r\nVERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
                             "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS ACTIVE.TIMES\r\nNEWNEWS\r\n";
    const std::string tail = "IMPLEMENTATION dorvex-info 1.0\r\n.\r\n";
    const struct {
        const char* name;
        bool offered, active;
        std::string sent, replies;
        bool due;
    } cases[] = {
        {"no TLS set up", false, false, "CAPABILITIES\r\nSTARTTLS\r\n", caps + tail + "500 Unknown command\r\n", false},
        {"plain, TLS set up", true, false, "CAPABILITIES\r\nstarttls\r\n",
         caps + "STARTTLS\r\n" + tail + "382 Continue with TLS negotiation\r\n", true},
        {"pipelined behind it", true, false, "STARTTLS\r\nDATE\r\nQUIT\r\nGROUP x",
         "382 Continue with TLS negotiation\r\n", true},
        {"with an argument", true, false, "STARTTLS NOW\r\n", "501 Syntax error\r\n", false},
        {"TLS active", true, true, "CAPABILITIES\r\nSTARTTLS\r\n", caps + tail + "502 TLS is already active\r\n", false},
        {"TLS listener", false, true, "CAPABILITIES\r\nSTARTTLS\r\n", caps + tail + "502 TLS is already active\r\n", false},
    };
    for (const auto& c : cases) {
        NewsBase base;
        Session s;
        s.base = &base;
        s.version = "1.0";
        s.tls_offered = c.offered;
        s.tls_active = c.active;
        s.in = c.sent;
        session_run(&s, 1 << 20);
        EXPECT_EQ(s.out, c.replies) << c.name;
        EXPECT_EQ(s.tls_due, c.due) << c.name;
        // Nothing is taken while the handshake is due, and nothing kept.
        EXPECT_EQ(s.in, "") << c.name;
    }
}

TEST(NntpSession, AfterTheHandshakeTheSessionStartsAfresh) {
    NewsBase base;
    Session s;
    s.base = &base;
    s.tls_offered = true;
    s.group = 0;  // as if a group had been selected, with an article
    s.current = 3;
    s.in = "STARTTLS\r\n";
    session_run(&s, 1 << 20);
    s.out.clear();
    session_tls_started(&s);
    EXPECT_FALSE(s.tls_due);
    s.in = "NEXT\r\nSTARTTLS\r\n";
    session_run(&s, 1 << 20);
    EXPECT_EQ(s.out, "412 No newsgroup selected\r\n502 TLS is already active\r\n");

    Session f;
    f.base = &base;
    f.tls_offered = true;
    f.in = "STARTTLS\r\n";
    session_run(&f, 1 << 20);
    f.out.clear();
    session_tls_failed(&f);
    f.in = "DATE\r\n";
    session_run(&f, 1 << 20);
    EXPECT_EQ(f.out, "580 Can not initiate TLS negotiation\r\n");
    EXPECT_TRUE(f.ended);
}

TEST(NntpSession, GroupNamesByTheOneRule) {
    const struct {
        const char* conference;
        const char* group;
    } cases[] = {
        {"General", "dorvex.general"},
        {"Net Talk", "dorvex.net.talk"},
        {"  C++ / Pascal -- Talk!  ", "dorvex.c++.pascal.--.talk"},
        {"under_score", "dorvex.under_score"},
        {"...dots...", "dorvex.dots"},
        {"Caf\xC3\xA9 Stra\xC3\x9F" "e \xC3\x86sir", "dorvex.cafe.strasse.aesir"},
        {"\xD0\x9E\xD0\xB1\xD1\x89\xD0\xB8\xD0\xB9", "dorvex.area7"},
        {"", "dorvex.area7"},
        {"x\xC3\x97y", "dorvex.x.y"},
        // Bytes that are no character of UTF-8 are no letter either.
        {"x\xC1\xA1y", "dorvex.x.y"},      // an over-long "a"
        {"x\xC3", "dorvex.x"},              // a sequence cut at the end
        {"x\xC3\xC3\xA9", "dorvex.x.e"},  // a lead byte, then a whole one
    };
    for (const auto& c : cases) EXPECT_EQ(group_name("dorvex.", c.conference, 7), c.group) << c.conference;
    EXPECT_EQ(group_name("", "General", 1), "general");
}

TEST(NntpSession, Wildmats) {
    const struct {
        const char* wildmat;
        const char* text;
        bool matches;
    } cases[] = {
        {"*", "dorvex.general", true},
        {"dorvex.*", "dorvex.general", true},
        {"dorvex.*", "other.general", false},
        {"*.gen?ral", "dorvex.general", true},
        {"d?", "d\xC3\xA9", true},  // ? is one character, not one octet
        {"d?", "d\xC2\x85", true},  // a C1 control is a character too
        // Each byte of what is no UTF-8 character is one of its own.
        {"d?", "d\xC0\xAF", false},  // an over-long form
        {"d??", "d\xC0\xAF", true},
        {"d?", "d\xED\xA0\x80", false},  // a surrogate
        {"d???", "d\xED\xA0\x80", true},
        {"d??", "d\xC3\xA9\x80", true},  // a stray continuation byte after a whole one
        {"dorvex.*,!dorvex.sysop", "dorvex.sysop", false},
        {"dorvex.*,!dorvex.sysop", "dorvex.general", true},
        {"!dorvex.sysop,dorvex.*", "dorvex.sysop", true},  // the last match decides
        {"!*", "dorvex.general", false},
        {"general", "dorvex.general", false},
        {"*general*", "dorvex.general.talk", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wildmat_matches(c.wildmat, c.text), c.matches) << c.wildmat << " " << c.text;
}

}  // namespace
}  // namespace dorvex::info
