// dorvex-info serve end to end: the real program on a test base, one
// session on standard input and output, exact replies; Python's nntplib
// as a reader uses it; the deleted rule across a default export run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

Message message(const std::string& subj, const std::vector<std::string>& control, const std::vector<std::string>& body) {
    Message m;
    m.subj = subj;
    for (const std::string& c : control) m.control.push_back(fixtures::plain("\x01" + c));
    for (const std::string& b : body) m.body.push_back(fixtures::plain(b));
    return m;
}

// Area 1: a reply chain of three, a body with leading dots, a record
// deleted without the exported flag (hidden) and one deleted and exported
// (served), CP437 text, a message of 1,000 lines and one without a date.
// Area 2 has a CP437 name; area 3 no files.
void write_base(const std::string& dir) {
    Area a;
    fixtures::add_message(a, message("Welcome", {"MSGID: 2:240/1100 3b1f2a01"}, {"Hello"}));
    fixtures::add_message(a, message("Re: Welcome", {"MSGID: 2:240/1207 3b20c4d2", "REPLY: 2:240/1100 3b1f2a01"},
                                     {".dot line", "..two", "."}));
    fixtures::add_message(a, message("Re: Re: Welcome", {"MSGID: 2:240/1 1", "REPLY: 2:240/1207 3b20c4d2"}, {"Third"}));
    Message hidden = message("Hidden", {}, {"gone"});
    hidden.flags = HDR_DELETED;
    fixtures::add_message(a, hidden);
    Message old = message("Exported", {}, {"kept"});
    old.flags = HDR_DELETED | HDR_EXPORTED;
    fixtures::add_message(a, old);
    Message cafe = message("Caf\x82", {}, {"Gr\x81\xE1" "e"});
    cafe.from = "Ren\x82";
    fixtures::add_message(a, cafe);
    std::vector<std::string> lines;
    for (int i = 1; i <= 1000; ++i) lines.push_back("line " + std::to_string(i));
    fixtures::add_message(a, message("Long", {}, lines));
    Message undated = message("Undated", {}, {"When?"});
    undated.date_time = 0;
    fixtures::add_message(a, undated);
    fixtures::write_area(dir, 1, a);
    Area b;
    fixtures::add_message(b, message("Rules", {}, {"Be nice"}));
    fixtures::write_area(dir, 2, b);
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(3, {"Netmail", "Net Talk", "Caf\x82 Sysop", "Empty"}));
}

// One session over standard input and output: the commands sent at once.
RunOutput serve_stdio(const std::string& dir, const std::string& commands, std::vector<std::string> args = {}) {
    ScratchDir input;
    fixtures::write_file(input / "in", fixtures::Bytes(commands.begin(), commands.end()));
    RunSetup setup;
    setup.prefix = {"sh", "-c", "exec \"$@\" < '" + input.path + "/in'", "sh"};
    args.insert(args.begin(), {"serve", "--stdio"});
    return run_build("dorvex-info", args, dir, setup);
}

TEST(Serve, ExactRepliesOverStdio) {
    ScratchDir dir;
    write_base(dir.path);
    const Tree before = snapshot(dir.path);
    const RunOutput run = serve_stdio(dir.path,
                                      "LIST\r\n"
                                      "list newsgroups dorvex.net*\r\n"
                                      "GROUP dorvex.net.talk\r\n"
                                      "XOVER -1-3\r\n"
                                      "ARTICLE 2\r\n"
                                      "STAT 4\r\n"
                                      "NEXT\r\n"
                                      "LAST\r\n"
                                      "LAST\r\n"
                                      "STAT <2=3A240/1207.3b20c4d2@msgid.invalid>\r\n"
                                      "HDR :lines 4-6\r\n"
                                      "XHDR X-None 1-2\r\n"
                                      "OVER <2=3A240/1.1@msgid.invalid>\r\n"
                                      "XPAT Subject 1-9 Re*\r\n"
                                      "LISTGROUP dorvex.cafe.sysop 0-\r\n"
                                      "POST\r\n"
                                      "QUIT\r\n");
    const std::string who = "Alice Example <unknown@dorvex.invalid>\tFri, 15 Mar 1996 00:00:00 -0000\t";
    const std::string id1 = "<2=3A240/1100.3b1f2a01@msgid.invalid>", id2 = "<2=3A240/1207.3b20c4d2@msgid.invalid>",
                      id3 = "<2=3A240/1.1@msgid.invalid>";
    const std::string over3 = "Re: Re: Welcome\t" + who + id3 + "\t" + id2 + "\t618\t1\tXref: dorvex.invalid dorvex.net.talk:3\r\n";
    EXPECT_EQ(run.out,
              "201 dorvex-info news server ready (no posting)\r\n"
              "215 Information follows\r\n"
              "dorvex.net.talk 8 1 n\r\n"
              "dorvex.cafe.sysop 1 1 n\r\n"
              ".\r\n"
              "215 Information follows\r\n"
              "dorvex.net.talk\tNet Talk\r\n"
              ".\r\n"
              "211 7 1 8 dorvex.net.talk Group selected\r\n"
              "224 Overview information follows\r\n"
              "1\tWelcome\t" + who + id1 + "\t\t488\t1\tXref: dorvex.invalid dorvex.net.talk:1\r\n"
              "2\tRe: Welcome\t" + who + id2 + "\t" + id1 + "\t648\t3\tXref: dorvex.invalid dorvex.net.talk:2\r\n"
              "3\t" + over3 +
              ".\r\n"
              "220 2 " + id2 + " Article follows\r\n"
              "Path: dorvex.invalid!not-for-mail\r\n"
              "From: Alice Example <unknown@dorvex.invalid>\r\n"
              "Newsgroups: dorvex.net.talk\r\n"
              "To: Bob Example <unknown@dorvex.invalid>\r\n"
              "Subject: Re: Welcome\r\n"
              "Date: Fri, 15 Mar 1996 00:00:00 -0000\r\n"
              "Message-ID: " + id2 + "\r\n"
              "In-Reply-To: " + id1 + "\r\n"
              "References: " + id1 + "\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "X-Control: MSGID: 2:240/1207 3b20c4d2\r\n"
              "X-Control: REPLY: 2:240/1100 3b1f2a01\r\n"
              "Lines: 3\r\n"
              "Xref: dorvex.invalid dorvex.net.talk:2\r\n"
              "X-Dorvex-Area: 1\r\n"
              "X-Dorvex-Index: 1\r\n"
              "\r\n"
              "..dot line\r\n"
              "...two\r\n"
              "..\r\n"
              ".\r\n"
              "423 No article with that number\r\n"
              "223 3 " + id3 + " Article found\r\n"
              "223 2 " + id2 + " Article found\r\n"
              "223 1 " + id1 + " Article found\r\n"
              "223 0 " + id2 + " Article exists\r\n"
              "225 Headers follow\r\n"
              "5 1\r\n"
              "6 1\r\n"
              ".\r\n"
              "221 Header follows\r\n"
              "1 \r\n"
              "2 \r\n"
              ".\r\n"
              "224 Overview information follows\r\n"
              "0\t" + over3 +
              ".\r\n"
              "221 Header follows\r\n"
              "2 Re: Welcome\r\n"
              "3 Re: Re: Welcome\r\n"
              ".\r\n"
              "211 1 1 1 dorvex.cafe.sysop Article numbers follow\r\n"
              "1\r\n"
              ".\r\n"
              "440 Posting not permitted\r\n"
              "205 Connection closing\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(snapshot(dir.path), before);
}

}  // namespace
}  // namespace dorvex::testing

namespace dorvex::testing {
namespace {

bool have_nntplib() { return std::system("python3 -W ignore -c 'import nntplib' 2>/dev/null") == 0; }

// A reader's session through Python's nntplib over one --stdio server:
// what it gets, one line per item, and for every article whether the
// overview's :bytes and :lines agree with the article as sent.
const char READER[] = R"PY(
import datetime, nntplib, socket, subprocess, sys
# The server's standard input and output are one end of a socket pair, as
# inetd gives them; the reader has the other end.
ours, theirs = socket.socketpair()
p = subprocess.Popen([sys.argv[1], 'serve', '--stdio'], stdin=theirs, stdout=theirs)
theirs.close()
class Stdio(nntplib.NNTP):
    def _create_socket(self, timeout): return ours
s = Stdio('stdio')
def say(*a): print(*a)
say('welcome', s.getwelcome())
say('caps', sorted(s.getcapabilities().items()))
say('list', [(g.group, g.last, g.first, g.flag) for g in s.list()[1]])
say('descriptions', sorted(s.descriptions('*')[1].items()))
resp, count, first, last, name = s.group('dorvex.net.talk')
say('group', resp, count, first, last, name)
resp, over = s.over((first, last))
for n, f in over:
    say('over', n, nntplib.decode_header(f['subject']), nntplib.decode_header(f['from']), f['date'], f['references'])
    resp, info = s.article(n)
    body = info.lines[info.lines.index(b'') + 1:]
    say('sizes', n, int(f[':bytes']) == sum(len(l) + 2 for l in info.lines), int(f[':lines']) == len(body))
say('xover', [n for n, f in s.xover(-1, 4)[1]])
say('xhdr', s.xhdr('subject', '1-3')[1])
say('dots', s.body(2)[1].lines)
resp, info = s.body(7)
say('long', len(info.lines), info.lines[0], info.lines[-1])
say('cafe', nntplib.decode_header(s.head(6)[1].lines[4].decode()), s.body(6)[1].lines[0].decode('utf-8'))
say('undated', [l for l in s.head(8)[1].lines if l.startswith(b'Date:')])
say('stat', s.stat(2), s.next(), s.last())
say('by id', s.stat('<2=3A240/1.1@msgid.invalid>'))
say('newnews', s.newnews('dorvex.net.*', datetime.datetime(1996, 3, 1))[1])
say('newgroups', s.newgroups(datetime.date(2000, 1, 1))[1])
d = s.date()[1]
say('date', abs(d - datetime.datetime.utcnow()) < datetime.timedelta(days=1))
say('help', s.help()[1][0])
for bad in (lambda: s.post(b'Subject: x\r\n\r\nx\r\n'), lambda: s.group('no.such'), lambda: s.article(4),
            lambda: s.article('<none@none>')):
    try:
        bad()
    except nntplib.NNTPError as e:
        say('refused', e)
say('quit', s.quit())
p.wait()
say('exit', p.returncode)
)PY";

// What the reader gets, item by item.
const char READ[] =
        "welcome 201 dorvex-info news server ready (no posting)\n"
        "caps [('HDR', []), ('IMPLEMENTATION', ['dorvex-info', '1.0a']), ('LIST', ['ACTIVE', 'NEWSGROUPS', 'OVERVIEW.FMT', 'HEADERS', 'ACTIVE.TIMES']), ('NEWNEWS', []), ('OVER', ['MSGID']), ('READER', []), ('VERSION', ['2'])]\n"
        "list [('dorvex.net.talk', '8', '1', 'n'), ('dorvex.cafe.sysop', '1', '1', 'n')]\n"
        "descriptions [('dorvex.cafe.sysop', 'Café Sysop'), ('dorvex.net.talk', 'Net Talk')]\n"
        "group 211 7 1 8 dorvex.net.talk Group selected 7 1 8 dorvex.net.talk\n"
        "over 1 Welcome Alice Example <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 \n"
        "sizes 1 True True\n"
        "over 2 Re: Welcome Alice Example <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 <2=3A240/1100.3b1f2a01@msgid.invalid>\n"
        "sizes 2 True True\n"
        "over 3 Re: Re: Welcome Alice Example <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 <2=3A240/1207.3b20c4d2@msgid.invalid>\n"
        "sizes 3 True True\n"
        "over 5 Exported Alice Example <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 \n"
        "sizes 5 True True\n"
        "over 6 Café René <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 \n"
        "sizes 6 True True\n"
        "over 7 Long Alice Example <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 \n"
        "sizes 7 True True\n"
        "over 8 Undated Alice Example <unknown@dorvex.invalid> Thu, 01 Jan 1970 00:00:00 -0000 \n"
        "sizes 8 True True\n"
        "xover [1, 2, 3]\n"
        "xhdr [('1', 'Welcome'), ('2', 'Re: Welcome'), ('3', 'Re: Re: Welcome')]\n"
        "dots [b'.dot line', b'..two', b'.']\n"
        "long 1000 b'line 1' b'line 1000'\n"
        "cafe Subject: Café Grüße\n"
        "undated [b'Date: Thu, 01 Jan 1970 00:00:00 -0000']\n"
        "stat ('223 2 <2=3A240/1207.3b20c4d2@msgid.invalid> Article exists', 2, '<2=3A240/1207.3b20c4d2@msgid.invalid>') ('223 3 <2=3A240/1.1@msgid.invalid> Article found', 3, '<2=3A240/1.1@msgid.invalid>') ('223 2 <2=3A240/1207.3b20c4d2@msgid.invalid> Article found', 2, '<2=3A240/1207.3b20c4d2@msgid.invalid>')\n"
        "by id ('223 0 <2=3A240/1.1@msgid.invalid> Article exists', 0, '<2=3A240/1.1@msgid.invalid>')\n"
        "newnews ['<2=3A240/1100.3b1f2a01@msgid.invalid>', '<2=3A240/1207.3b20c4d2@msgid.invalid>', '<2=3A240/1.1@msgid.invalid>', '<7e26380ffce1a62e181d2a61b4777224@dorvex.invalid>', '<e6edfee9b0fae6d63972db9b03a65c51@dorvex.invalid>', '<9bdee3e0aea635cbbc305b7b79cf18a0@dorvex.invalid>']\n"
        "newgroups []\n"
        "date True\n"
        "help   ARTICLE [message-id|number]\n"
        "refused 440 Posting not permitted\n"
        "refused 411 No such newsgroup\n"
        "refused 423 No article with that number\n"
        "refused 430 No article with that message-id\n"
        "quit 205 Connection closing\n"
        "exit 0\n";

TEST(Serve, PythonNntplibReadsTheBase) {
    if (!have_nntplib()) GTEST_SKIP() << "python3 with nntplib is not installed: no reader to run";
    ScratchDir dir, tools;
    write_base(dir.path);
    const Tree before = snapshot(dir.path);
    fixtures::write_file(tools / "reader.py", fixtures::Bytes(READER, READER + sizeof READER - 1));
    const std::string cmd = "cd '" + dir.path + "' && PYTHONIOENCODING=utf-8 python3 -W ignore '" + tools.path +
                            "/reader.py' '" + std::string(DORVEX_BIN_DIR) + "/dorvex-info' > '" + tools.path +
                            "/out' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << as_string(fixtures::read_file(tools / "out"));
    EXPECT_EQ(as_string(fixtures::read_file(tools / "out")), READ);
    EXPECT_EQ(snapshot(dir.path), before);
}

}  // namespace
}  // namespace dorvex::testing

namespace dorvex::testing {
namespace {

// The numbers LISTGROUP gives for area 1's group.
std::string numbers_served(const std::string& dir, std::vector<std::string> args = {}) {
    const RunOutput run = serve_stdio(dir, "LISTGROUP dorvex.net.talk\r\nQUIT\r\n", args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    std::string numbers;
    const size_t from = run.out.find("follow\r\n"), to = run.out.find(".\r\n205");
    if (from == std::string::npos || to == std::string::npos) return "no list: " + run.out;
    for (char c : run.out.substr(from + 8, to - from - 8))
        if (c != '\r') numbers.push_back(c == '\n' ? ' ' : c);
    return numbers;
}

TEST(Serve, WhatADefaultExportRunMarksIsStillServed) {
    ScratchDir dir, out;
    write_base(dir.path);
    EXPECT_EQ(numbers_served(dir.path), "1 2 3 5 6 7 8 ");
    EXPECT_EQ(numbers_served(dir.path, {"--deleted", "hide"}), "1 2 3 6 7 8 ");
    EXPECT_EQ(numbers_served(dir.path, {"--deleted", "show"}), "1 2 3 4 5 6 7 8 ");
    // A default run marks every message it exports deleted and exported.
    const RunOutput run = run_build("dorvex3", {"1", out.path}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(list_dir(out.path).size(), 6u);
    EXPECT_EQ(numbers_served(dir.path), "1 2 3 5 6 7 8 ");
    EXPECT_EQ(numbers_served(dir.path, {"--deleted", "hide"}), "");
}

TEST(Serve, ErrorsAtStart) {
    ScratchDir empty, dir;
    write_base(dir.path);
    const ConsoleCase cases[] = {
        {"no base", {"serve", "--stdio"}, "", "dorvex-info: cannot open confcfg4.dat\n", 2},
        {"no such area", {"serve", "--stdio", "--areas", "1,Nowhere"}, "",
         "dorvex-info: no conference named 'Nowhere' in confcfg4.dat\n", 2},
        {"bad --deleted", {"serve", "--stdio", "--deleted", "maybe"}, "",
         "dorvex-info: --deleted takes hide or show\ntry 'dorvex-info --help'\n", 2},
        {"bad --prefix", {"serve", "--stdio", "--prefix", "a..b"}, "",
         "dorvex-info: --prefix takes a group name's first components, such as fido.\ntry 'dorvex-info --help'\n", 2},
        {"an operand", {"serve", "--stdio", "General"}, "",
         "dorvex-info: wrong number of operands for this command\ntry 'dorvex-info --help'\n", 2},
        {"another command's option", {"serve", "--stdio", "--json"}, "",
         "dorvex-info: serve takes no option --json\ntry 'dorvex-info --help'\n", 2},
    };
    for (const ConsoleCase& c : cases) {
        const RunOutput run = run_build("dorvex-info", c.args, std::string(c.name) == "no base" ? empty.path : dir.path);
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
    }
}

TEST(Serve, AreasAndPrefixChooseTheGroups) {
    ScratchDir dir;
    write_base(dir.path);
    const RunOutput run = serve_stdio(dir.path, "LIST\r\n", {"--areas", "2,Empty", "--prefix", "fido"});
    EXPECT_EQ(run.out,
              "201 dorvex-info news server ready (no posting)\r\n215 Information follows\r\n"
              "fido.cafe.sysop 1 1 n\r\nfido.empty 0 1 n\r\n.\r\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace dorvex::testing
