// dorvex-info serve end to end: the real program on a test base, one
// session on standard input and output, exact replies; Python's nntplib
// as a reader uses it; the deleted rule across a default export run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <thread>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

// Every server a test starts keeps its state in a folder of this run's,
// never in the home folder of whoever runs the tests.
struct StateHome : ::testing::Environment {
    std::unique_ptr<ScratchDir> dir;
    void SetUp() override {
        dir = std::make_unique<ScratchDir>();
        ::setenv("XDG_STATE_HOME", dir->path.c_str(), 1);
    }
    void TearDown() override { dir.reset(); }
};
[[maybe_unused]] ::testing::Environment* const state_home = ::testing::AddGlobalTestEnvironment(new StateHome);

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
// Area 2 has a CP437 name; area 3 no files. With swapped, the second and
// the sixth records hold other messages.
Area net_talk(bool swapped = false) {
    Area a;
    fixtures::add_message(a, message("Welcome", {"MSGID: 2:240/1100 3b1f2a01"}, {"Hello"}));
    if (swapped)
        fixtures::add_message(a, message("Swapped", {"MSGID: 2:240/9 99"}, {"other"}));
    else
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
    if (swapped) cafe = message("Swapped too", {}, {"other text"});
    fixtures::add_message(a, cafe);
    std::vector<std::string> lines;
    for (int i = 1; i <= 1000; ++i) lines.push_back("line " + std::to_string(i));
    fixtures::add_message(a, message("Long", {}, lines));
    Message undated = message("Undated", {}, {"When?"});
    undated.date_time = 0;
    fixtures::add_message(a, undated);
    return a;
}

void write_base(const std::string& dir) {
    fixtures::write_area(dir, 1, net_talk());
    Area b;
    fixtures::add_message(b, message("Rules", {}, {"Be nice"}));
    fixtures::write_area(dir, 2, b);
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(3, {"Netmail", "Net Talk", "Caf\x82 Sysop", "Empty"}));
}

// One session over standard input and output: the commands sent at once.
RunOutput serve_stdio(const std::string& dir, const std::string& commands, std::vector<std::string> args = {},
                      std::vector<std::string> prefix = {}) {
    ScratchDir input;
    fixtures::write_file(input / "in", fixtures::Bytes(commands.begin(), commands.end()));
    RunSetup setup;
    setup.prefix = prefix;
    setup.prefix.insert(setup.prefix.end(), {"sh", "-c", "exec \"$@\" < '" + input.path + "/in'", "sh"});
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
                                      "HEAD 8\r\n"
                                      "LISTGROUP dorvex.cafe.sysop 0-\r\n"
                                      "POST\r\n"
                                      "QUIT\r\n");
    const std::string who = "Alice Example <unknown@dorvex.invalid>\tFri, 15 Mar 1996 00:00:00 -0000\t";
    const std::string id1 = "<2=3A240/1100.3b1f2a01@msgid.invalid>", id2 = "<2=3A240/1207.3b20c4d2@msgid.invalid>",
                      id3 = "<2=3A240/1.1@msgid.invalid>", id8 = "<1511b4427f052715e9661cd110262a36@dorvex.invalid>";
    // The reply's References: the whole chain above it.
    std::string over3 = "Re: Re: Welcome\t" + who + id3 + "\t" + id1;
    over3 += " " + id2 + "\t658\t1\tXref: dorvex.invalid dorvex.net.talk:3\r\n";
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
              // A message without a date gets one after its Subject.
              "221 8 " + id8 + " Headers follow\r\n"
              "Path: dorvex.invalid!not-for-mail\r\n"
              "From: Alice Example <unknown@dorvex.invalid>\r\n"
              "Newsgroups: dorvex.net.talk\r\n"
              "To: Bob Example <unknown@dorvex.invalid>\r\n"
              "Subject: Undated\r\n"
              "Date: Thu, 01 Jan 1970 00:00:00 -0000\r\n"
              "Message-ID: " + id8 + "\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "Lines: 1\r\n"
              "Xref: dorvex.invalid dorvex.net.talk:8\r\n"
              "X-Dorvex-Area: 1\r\n"
              "X-Dorvex-Index: 7\r\n"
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
if sys.argv[1] == 'tcp':
    s = nntplib.NNTP(sys.argv[2], int(sys.argv[3]))
else:
    ours, theirs = socket.socketpair()
    p = subprocess.Popen([sys.argv[2], 'serve', '--stdio'], stdin=theirs, stdout=theirs)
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
if sys.argv[1] == 'stdio':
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
        "over 3 Re: Re: Welcome Alice Example <unknown@dorvex.invalid> Fri, 15 Mar 1996 00:00:00 -0000 <2=3A240/1100.3b1f2a01@msgid.invalid> "
        "<2=3A240/1207.3b20c4d2@msgid.invalid>\n"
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
        "newnews ['<2=3A240/1100.3b1f2a01@msgid.invalid>', '<2=3A240/1207.3b20c4d2@msgid.invalid>', '<2=3A240/1.1@msgid.invalid>', '<815b3008807dcecf3b8ec433ada5ba33@dorvex.invalid>', '<62f880978e8546a702fe3232fd33f769@dorvex.invalid>', '<655819d6e3675dc50f0fd1e3d6e72755@dorvex.invalid>']\n"
        "newgroups []\n"
        "date True\n"
        "help   ARTICLE [message-id|number]\n"
        "refused 440 Posting not permitted\n"
        "refused 411 No such newsgroup\n"
        "refused 423 No article with that number\n"
        "refused 430 No article with that message-id\n"
        "quit 205 Connection closing\n";

// Runs the reader with its arguments in the base's folder; what it said.
std::string run_reader(const std::string& dir, const std::string& args) {
    ScratchDir tools;
    fixtures::write_file(tools / "reader.py", fixtures::Bytes(READER, READER + sizeof READER - 1));
    const std::string cmd = "cd '" + dir + "' && PYTHONIOENCODING=utf-8 python3 -W ignore '" + tools.path +
                            "/reader.py' " + args + " > '" + tools.path + "/out' 2>&1";
    const int st = std::system(cmd.c_str());
    const std::string said = text_of(tools / "out");
    return st == 0 ? said : "failed: " + said;
}

TEST(Serve, PythonNntplibReadsTheBase) {
    if (!have_nntplib()) GTEST_SKIP() << "python3 with nntplib is not installed: no reader to run";
    ScratchDir dir;
    write_base(dir.path);
    const Tree before = snapshot(dir.path);
    EXPECT_EQ(run_reader(dir.path, "stdio '" + std::string(DORVEX_BIN_DIR) + "/dorvex-info'"), std::string(READ) + "exit 0\n");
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
    const ConsoleCase no_base = {"no base", {"serve", "--stdio"}, "", "dorvex-info: cannot open confcfg4.dat\n", 2};
    expect_console(run_build("dorvex-info", no_base.args, empty.path), no_base);
    const ConsoleCase cases[] = {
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
    expect_console_cases(cases, dir.path);
}

// Area 1: a root, a message of other text under the root's MSGID, a reply
// to the root, a reply to that reply, and the root again (an echomail
// dupe). Area 2: the first reply again, and a message of its own.
void write_shared_base(const std::string& dir) {
    Area one, two;
    const Message root = message("Root", {"MSGID: 2:1/1 aa"}, {"one"});
    const Message reply = message("Reply", {"MSGID: 2:1/2 bb", "REPLY: 2:1/1 aa"}, {"two"});
    fixtures::add_message(one, root);
    fixtures::add_message(one, message("Other", {"MSGID: 2:1/1 aa"}, {"not the root"}));
    fixtures::add_message(one, reply);
    fixtures::add_message(one, message("Deeper", {"MSGID: 2:1/3 cc", "REPLY: 2:1/2 bb"}, {"three"}));
    fixtures::add_message(one, root);
    fixtures::add_message(two, reply);
    fixtures::add_message(two, message("Own", {"MSGID: 2:1/4 dd"}, {"four"}));
    fixtures::write_area(dir, 1, one);
    fixtures::write_area(dir, 2, two);
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(2, {"Netmail", "One", "Two"}));
}

// Each article's Message-ID and References are those the Maildir export
// gives the same message: a second text under one MSGID has its content
// id in both, a reply the whole chain above it, and a dupe is one message.
TEST(Serve, IdsAreThoseOfTheMaildirExport) {
    ScratchDir dir, mail;
    write_shared_base(dir.path);
    const RunOutput exported =
        run_build("dorvex-info", {"export", "1", "--format", "maildir", "-o", mail / "m"}, dir.path);
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Subject -> "Message-ID References" of each delivered message.
    std::map<std::string, std::string> delivered;
    for (const char* sub : {"new", "cur"}) {
        const std::filesystem::path folder = std::filesystem::path(mail / "m") / sub;
        if (!std::filesystem::exists(folder)) continue;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            std::string text = text_of(e.path().string());
            text = text.substr(0, text.find("\n\n") + 1);
            // Unfolded: a line end before a blank goes.
            for (size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 1);
            auto header = [&](const std::string& name) {
                const size_t at = text.find("\n" + name + ": ");
                if (at == std::string::npos) return std::string();
                const size_t v = at + name.size() + 3;
                return text.substr(v, text.find('\n', v) - v);
            };
            delivered[header("Subject")] = header("Message-ID") + " " + header("References");
        }
    }
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered["Other"].substr(0, 1) + delivered["Other"].substr(33), "<@dorvex.invalid> ");
    EXPECT_EQ(delivered["Deeper"], "<2=3A1/3.cc@msgid.invalid> <2=3A1/1.aa@msgid.invalid> <2=3A1/2.bb@msgid.invalid>");
    const RunOutput run = serve_stdio(dir.path, "GROUP dorvex.one\r\nOVER 1-\r\nQUIT\r\n");
    ASSERT_EQ(run.status, 0) << run.err;
    size_t at = run.out.find("224 ");
    ASSERT_NE(at, std::string::npos) << run.out;
    std::map<std::string, std::string> served;
    for (const std::string& line : data_block(run.out, &at)) {
        const std::vector<std::string> f = tab_fields(line);
        ASSERT_GE(f.size(), 6u) << line;
        served[f[1]] = f[4] + " " + f[5];
    }
    EXPECT_EQ(served, delivered);
    EXPECT_NE(run.out.find("211 4 1 4 dorvex.one"), std::string::npos) << run.out;
}

// A message in two areas is one article: both groups in its Newsgroups,
// and each with its own number for it in its Xref; a message-id finds it from any group; its
// :bytes counts the Xref it is sent with; NEWNEWS names it once.
TEST(Serve, OneMessageInTwoAreasIsOneArticle) {
    ScratchDir dir;
    write_shared_base(dir.path);
    const std::string bb = "<2=3A1/2.bb@msgid.invalid>";
    const RunOutput run = serve_stdio(dir.path,
                                      "GROUP dorvex.two\r\n"
                                      "XHDR Xref 1-2\r\n"
                                      "ARTICLE " + bb + "\r\n"
                                      "OVER 1\r\n"
                                      "GROUP dorvex.one\r\n"
                                      "HDR Xref 3\r\n"
                                      "STAT <2=3A1/4.dd@msgid.invalid>\r\n"
                                      "NEWNEWS dorvex.* 19700101 000000\r\n"
                                      "NEWNEWS dorvex.two 19700101 000000\r\n"
                                      "QUIT\r\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string both = "dorvex.invalid dorvex.one:3 dorvex.two:1";
    size_t at = run.out.find("221 ");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(data_block(run.out, &at), (std::vector<std::string>{"1 " + both, "2 dorvex.invalid dorvex.two:2"}));
    ASSERT_EQ(run.out.compare(at, 7 + bb.size(), "220 0 " + bb + " "), 0) << run.out.substr(at);
    const std::vector<std::string> article = data_block(run.out, &at);
    size_t bytes = 0;
    for (const std::string& l : article) bytes += l.size() + 2;
    EXPECT_NE(std::find(article.begin(), article.end(), "Xref: " + both), article.end());
    EXPECT_NE(std::find(article.begin(), article.end(), "Newsgroups: dorvex.one,dorvex.two"), article.end());
    ASSERT_EQ(run.out.compare(at, 4, "224 "), 0) << run.out.substr(at);
    const std::vector<std::string> over = data_block(run.out, &at);
    ASSERT_EQ(over.size(), 1u);
    const std::vector<std::string> f = tab_fields(over[0]);
    ASSERT_EQ(f.size(), 9u) << over[0];
    EXPECT_EQ(f[4], bb);
    EXPECT_EQ(f[6], std::to_string(bytes));
    EXPECT_EQ(f[8], "Xref: " + both);
    // The second text under the root's MSGID is known by its content id.
    EXPECT_EQ(std::regex_replace(run.out.substr(at), std::regex("<[0-9a-f]{32}@dorvex\\.invalid>"), "<content>"),
              "211 4 1 4 dorvex.one Group selected\r\n"
              "225 Headers follow\r\n3 " + both + "\r\n.\r\n"
              "223 0 <2=3A1/4.dd@msgid.invalid> Article exists\r\n"
              "230 List of new articles follows\r\n"
              "<2=3A1/1.aa@msgid.invalid>\r\n<content>\r\n" + bb + "\r\n"
              "<2=3A1/3.cc@msgid.invalid>\r\n<2=3A1/4.dd@msgid.invalid>\r\n.\r\n"
              "230 List of new articles follows\r\n" + bb + "\r\n<2=3A1/4.dd@msgid.invalid>\r\n.\r\n"
              "205 Connection closing\r\n");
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

// With --charset auto each article is read in its message's code page,
// also where the CHRS line comes after the body lines it names the page
// of; without it, every article is read in the one page given.
TEST(Serve, EachArticleInItsOwnCodePage) {
    ScratchDir dir;
    Area a;
    fixtures::add_message(a, message("Ru", {"CHRS: CP866 2"}, {"\x8f\xe0\xa8\xa2\xa5\xe2", "2"}));
    Message de = message("Gr\xfc\xdf" "e", {}, {"Gr\xfc\xdf" "e"});
    de.body.push_back(fixtures::kludge("CHRS: LATIN-1 2"));
    de.body.push_back(fixtures::plain("Tsch\xfc\xdf"));
    fixtures::add_message(a, de);
    fixtures::add_message(a, message("None", {}, {"Caf\x82"}));
    fixtures::write_area(dir.path, 1, a);
    fixtures::write_file(dir.path + "/confcfg4.dat", fixtures::area_config(1, {"Netmail", "Pages"}));
    const Tree before = snapshot(dir.path);
    const struct {
        std::vector<std::string> args;
        std::string ru, de, de_subject, none;
    } cases[] = {
        {{"--charset", "auto"}, "Привет\r\n2\r\n", "Grüße\r\nTschüß\r\n", "=?utf-8?B?R3LDvMOfZQ==?=", "Café\r\n"},
        {{}, "Åα¿óÑΓ\r\n2\r\n", "Grⁿ▀e\r\nTschⁿ▀\r\n", "=?utf-8?B?R3Ligb/iloBl?=", "Café\r\n"},
    };
    for (const auto& c : cases) {
        const RunOutput run = serve_stdio(dir.path, "GROUP dorvex.pages\r\nBODY 1\r\nBODY 2\r\nHDR Subject 2\r\nBODY 3\r\n",
                                          c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(std::regex_replace(run.out, std::regex("<[0-9a-f]{32}@dorvex\\.invalid>"), "<content>"),
                  "201 dorvex-info news server ready (no posting)\r\n"
                  "211 3 1 3 dorvex.pages Group selected\r\n"
                  "222 1 <content> Body follows\r\n" + c.ru + ".\r\n"
                  "222 2 <content> Body follows\r\n" + c.de + ".\r\n"
                  "225 Headers follow\r\n2 " + c.de_subject + "\r\n.\r\n"
                  "222 3 <content> Body follows\r\n" + c.none + ".\r\n")
            << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(snapshot(dir.path), before);
}

// A line that starts with a dot only once its ANSI sequences are taken
// out is stuffed as any other; kept, the sequence comes first and nothing
// is stuffed. Every other line of the body is copied as it is.
TEST(Serve, ALineThatStartsWithADotOnceConvertedIsStuffed) {
    ScratchDir dir;
    Area a;
    fixtures::add_message(a, message("Dots", {}, {"\x1b[1m.x", "plain", "\x1b[0m."}));
    fixtures::write_area(dir.path, 1, a);
    fixtures::write_file(dir.path + "/confcfg4.dat", fixtures::area_config(1, {"Netmail", "Dots"}));
    const struct {
        std::vector<std::string> args;
        std::string body;
    } cases[] = {
        {{}, "..x\r\nplain\r\n..\r\n"},
        {{"--ansi", "keep"}, "\x1b[1m.x\r\nplain\r\n\x1b[0m.\r\n"},
    };
    for (const auto& c : cases) {
        const RunOutput run = serve_stdio(dir.path, "GROUP dorvex.dots\r\nBODY 1\r\n", c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(std::regex_replace(run.out, std::regex("<[0-9a-f]{32}@dorvex\\.invalid>"), "<content>"),
                  "201 dorvex-info news server ready (no posting)\r\n"
                  "211 1 1 1 dorvex.dots Group selected\r\n"
                  "222 1 <content> Body follows\r\n" + c.body + ".\r\n")
            << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace dorvex::testing

namespace dorvex::testing {
namespace {

// The file a traced open or lock names, made whole: its folder (the
// descriptor's path strace -y shows, the current one for AT_FDCWD) and
// its name; the path of the descriptor for fcntl.
std::string traced_path(const TracedCall& c, const std::string& cwd) {
    const std::string& t = c.text;
    const size_t lt = t.find('<'), quote = t.find('"');
    if (c.name == "fcntl") return descriptor_path(t);
    if (quote == std::string::npos) return "";
    const std::string name = t.substr(quote + 1, t.find('"', quote + 1) - quote - 1);
    if (name.empty() || name[0] == '/') return name;
    std::string folder = cwd;
    if (c.name == "openat" && t.compare(0, 9, "(AT_FDCWD") != 0 && lt != std::string::npos && lt < quote)
        folder = descriptor_path(t);
    return folder + "/" + name;
}


// What a traced server opened (strace -y, so that a lock names its file):
// no flock, a lock only on its state's lock file (F_OFD_GETLK only looks),
// and no file beneath dir, the base's folder, opened for writing.
struct TracedUse {
    size_t base_opens = 0, state_writes = 0, state_locks = 0;
};
TracedUse expect_no_lock_nor_write(const std::vector<TracedCall>& calls, const std::string& dir,
                                   const std::string& state) {
    TracedUse u;
    for (const TracedCall& c : calls) {
        EXPECT_NE(c.name, "flock") << c.text;
        const std::string path = traced_path(c, dir);
        const bool in_state = beneath(path, state);
        if (c.name == "fcntl") {
            for (const char* lock : {"F_SETLK", "F_SETLKW", "F_OFD_SETLK", "F_OFD_SETLKW"}) {
                if (c.text.find(std::string(lock) + ",") == std::string::npos) continue;
                EXPECT_TRUE(in_state && path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0) << c.text;
                ++u.state_locks;
            }
            continue;
        }
        bool writing = false;
        for (const char* w : {"O_WRONLY", "O_RDWR", "O_CREAT"}) writing |= c.text.find(w) != std::string::npos;
        if (in_state) u.state_writes += writing;
        if (!beneath(path, dir)) continue;
        ++u.base_opens;
        EXPECT_FALSE(writing) << "opened for writing: " << c.name << c.text;
    }
    return u;
}

// A listening server started in the base's folder, its standard error a
// pipe; ended (SIGTERM, then SIGKILL after 20 s) when it goes.
struct Listening {
    pid_t pid = -1;
    int err = -1;
    std::string start_line;
    std::vector<int> ports;
    int status = -1;  // the exit status once ended, -1 for a signal

    // With a prefix (strace ...), pid is the prefix's, and served() the
    // server's own.
    Listening(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        int p[2];
        if (::pipe(p) != 0) return;
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {std::string(DORVEX_BIN_DIR) + "/dorvex-info", "serve"});
        argv.insert(argv.end(), args.begin(), args.end());
        pid = ::fork();
        if (pid == 0) {
            // Under AddressSanitizer, memory freed is not held back for
            // long, so that what the server holds is what it measures.
            const char* asan = std::getenv("ASAN_OPTIONS");
            ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=1").c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            exec_child(argv, dir, null, null, p[1], -1);
        }
        ::close(p[1]);
        err = p[0];
        start_line = read_line(err);
        // The ports the start line names, each then shown as PORT.
        const std::regex port(":([0-9]+)(,|$)");
        for (std::smatch m; std::regex_search(start_line, m, port);) {
            ports.push_back(std::stoi(m[1]));
            start_line.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)), ":PORT" + m[2].str());
        }
    }
    ~Listening() { stop(SIGTERM); }
    pid_t served() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = -1;
        return f >> child ? child : pid;
    }
    // A line of standard error (without its LF), or what came before the end.
    static std::string read_line(int fd) {
        std::string line;
        char c;
        pollfd pfd{fd, POLLIN, 0};
        while (::poll(&pfd, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    std::string rest_of_stderr() {
        std::string rest;
        char buf[512];
        pollfd pfd{err, POLLIN, 0};
        for (ssize_t n; ::poll(&pfd, 1, 20000) == 1 && (n = ::read(err, buf, sizeof buf)) > 0;) rest.append(buf, n);
        return rest;
    }
    void stop(int sig) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        int st = 0;
        for (int i = 0; i < 2000 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) ::usleep(10000);
        if (::waitpid(pid, &st, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid = -1;
        if (err >= 0) ::close(err);
        err = -1;
    }
    // Ends it with the signal and yields its exit status; what it wrote
    // after its start line lands in *rest.
    int end(int sig, std::string* rest) {
        ::kill(pid, sig);
        *rest = rest_of_stderr();
        stop(sig);
        return status;
    }
    // Its resident memory in KiB, from /proc.
    long rss_kib() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

// A client socket, connected to loopback (v6 for [::1]); -1 where not.
int connect_to(int port, bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int r;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_text(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// What the server sends until it has sent want bytes, or closes, or 20 s
// pass without a byte; "<closed>" is appended where it closed.
std::string receive(int fd, size_t want = SIZE_MAX) {
    std::string got;
    char buf[65536];
    pollfd pfd{fd, POLLIN, 0};
    while (got.size() < want && ::poll(&pfd, 1, 20000) == 1) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) return got + "<closed>";
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// One reply line, CR LF included ("<closed>" where the server closed).
std::string receive_line(int fd) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        const std::string c = receive(fd, 1);
        if (c.size() != 1) return line + c;
        line += c;
    }
    return line;
}

const std::string GREETING = "201 dorvex-info news server ready (no posting)\r\n";

bool have_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A base for each listener test, in its own folder.
class ServeListening : public ::testing::Test {
  protected:
    ServeListening() { write_base(dir.path); }
    ScratchDir dir;
};

TEST_F(ServeListening, ReadersOnEveryAddressGiven) {
    if (!have_nntplib()) GTEST_SKIP() << "python3 with nntplib is not installed: no reader to run";
    const Tree before = snapshot(dir.path);
    const bool v6 = have_ipv6_loopback();
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    if (v6) args.insert(args.end(), {"--listen", "[::1]:0"});
    Listening server(dir.path, args);
    const std::string canonical = std::filesystem::canonical(dir.path).string();
    EXPECT_EQ(server.start_line, "dorvex-info: serving 2 groups of " + canonical + " on 127.0.0.1:PORT" +
                                     (v6 ? ", [::1]:PORT" : ""));
    ASSERT_EQ(server.ports.size(), v6 ? 2u : 1u);
    EXPECT_EQ(run_reader(dir.path, "tcp 127.0.0.1 " + std::to_string(server.ports[0])), READ);
    if (v6) {
        EXPECT_EQ(run_reader(dir.path, "tcp ::1 " + std::to_string(server.ports[1])), READ);
    }
    std::string rest;
    EXPECT_EQ(server.end(SIGTERM, &rest), 0);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(snapshot(dir.path), before);
}

TEST_F(ServeListening, SigtermAndSigintSendFourHundredAndEndCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        Listening server(dir.path, {"--listen", "127.0.0.1:0"});
        ASSERT_EQ(server.ports.size(), 1u);
        const int a = connect_to(server.ports[0]), b = connect_to(server.ports[0]);
        EXPECT_EQ(receive_line(a), GREETING);
        EXPECT_EQ(receive_line(b), GREETING);
        send_text(b, "GROUP dorvex.net.talk\r\n");
        EXPECT_EQ(receive_line(b), "211 7 1 8 dorvex.net.talk Group selected\r\n");
        std::string rest;
        EXPECT_EQ(server.end(sig, &rest), 0) << sig;
        EXPECT_EQ(rest, "") << sig;
        EXPECT_EQ(receive(a), "400 Server shutting down\r\n<closed>") << sig;
        EXPECT_EQ(receive(b), "400 Server shutting down\r\n<closed>") << sig;
        // Nobody listens there any more.
        EXPECT_EQ(connect_to(server.ports[0]), -1);
        ::close(a);
        ::close(b);
    }
}

TEST_F(ServeListening, ConnectionLimitsOverallAndPerAddress) {
    {
        // 200 connections against the default limit of 64.
        Listening server(dir.path, {"--listen", "127.0.0.1:0"});
        ASSERT_EQ(server.ports.size(), 1u);
        std::vector<int> fds;
        size_t served = 0, refused = 0;
        for (int i = 0; i < 200; ++i) {
            fds.push_back(connect_to(server.ports[0]));
            const std::string line = receive_line(fds.back());
            served += line == GREETING;
            refused += line == "400 Too many connections, try again later\r\n" && receive(fds.back()) == "<closed>";
        }
        EXPECT_EQ(served, 64u);
        EXPECT_EQ(refused, 136u);
        // The ones served still answer; once one goes, a new one is taken.
        send_text(fds[0], "GROUP dorvex.cafe.sysop\r\n");
        EXPECT_EQ(receive_line(fds[0]), "211 1 1 1 dorvex.cafe.sysop Group selected\r\n");
        send_text(fds[1], "QUIT\r\n");
        EXPECT_EQ(receive(fds[1]), "205 Connection closing\r\n<closed>");
        int again = -1;
        for (int tries = 0; tries < 1000; ++tries) {
            // The server counts the closed one out at its own pace (up to
            // 20 s are given).
            again = connect_to(server.ports[0]);
            if (receive_line(again) == GREETING) break;
            ::close(again);
            again = -1;
            ::usleep(20000);
        }
        EXPECT_NE(again, -1);
        for (int fd : fds) ::close(fd);
        if (again >= 0) ::close(again);
    }
    {
        // The other loopback, ::1, is another client's address, where the
        // machine has it.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--max-connections", "3", "--max-per-address", "2"};
        if (have_ipv6_loopback()) args.insert(args.end(), {"--listen", "[::1]:0"});
        Listening server(dir.path, args);
        ASSERT_FALSE(server.ports.empty()) << server.start_line;
        const int a = connect_to(server.ports[0]), b = connect_to(server.ports[0]), c = connect_to(server.ports[0]);
        EXPECT_EQ(receive_line(a), GREETING);
        EXPECT_EQ(receive_line(b), GREETING);
        EXPECT_EQ(receive(c), "400 Too many connections, try again later\r\n<closed>");
        const int d = server.ports.size() == 2 ? connect_to(server.ports[1], true) : -1;
        if (d >= 0) {
            EXPECT_EQ(receive_line(d), GREETING);
            const int e = connect_to(server.ports[1], true);
            EXPECT_EQ(receive(e), "400 Too many connections, try again later\r\n<closed>");
            ::close(d);
            ::close(e);
        }
        for (int fd : {a, b, c}) ::close(fd);
    }
}

TEST_F(ServeListening, AnIdleConnectionIsClosed) {
    Listening server(dir.path, {"--listen", "127.0.0.1:0", "--idle", "1"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int fd = connect_to(server.ports[0]);
    EXPECT_EQ(receive(fd), GREETING + "400 Idle timeout, closing connection\r\n<closed>");
    ::close(fd);
}

TEST_F(ServeListening, AClientThatNeverReadsHoldsBoundedMemory) {
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int greedy = connect_to(server.ports[0]);
    EXPECT_EQ(receive_line(greedy), GREETING);
    const long before = server.rss_kib();
    // 10,000 commands at once whose replies (articles of 1,000 lines, some
    // 80 MiB in all) nobody reads for now.
    std::string commands = "GROUP dorvex.net.talk\r\n";
    for (int i = 0; i < 10000; ++i) commands += "ARTICLE 7\r\n";
    commands += "QUIT\r\n";
    std::thread sender([&] { send_text(greedy, commands); });
    ::usleep(500000);
    // Another client is answered meanwhile, and the server has not grown.
    const int other = connect_to(server.ports[0]);
    EXPECT_EQ(receive_line(other), GREETING);
    send_text(other, "GROUP dorvex.cafe.sysop\r\n");
    EXPECT_EQ(receive_line(other), "211 1 1 1 dorvex.cafe.sysop Group selected\r\n");
    const long during = server.rss_kib();
    EXPECT_LT(during - before, 4096) << before << " KiB before, " << during << " KiB while the replies wait";
    // Then the greedy one reads everything, in order, to its QUIT.
    const std::string start = "\r\n220 7 ";
    size_t articles = 0;
    std::string tail, last;
    for (bool closed = false; !closed;) {
        std::string got = receive(greedy, 1 << 20);
        closed = got.empty() || (got.size() >= 8 && got.compare(got.size() - 8, 8, "<closed>") == 0);
        if (closed && !got.empty()) got.resize(got.size() - 8);
        const std::string scan = tail + got;
        for (size_t at = 0; (at = scan.find(start, at)) != std::string::npos; at += start.size()) ++articles;
        tail = scan.substr(scan.size() > start.size() - 1 ? scan.size() - (start.size() - 1) : 0);
        if (!got.empty()) last = scan.substr(scan.size() > 64 ? scan.size() - 64 : 0);
    }
    EXPECT_EQ(articles, 10000u);
    EXPECT_EQ(last.substr(last.size() - 29), "\r\n.\r\n205 Connection closing\r\n");
    sender.join();
    ::close(greedy);
    ::close(other);
}

// A client that sends one byte a second, and one that vanishes in the
// middle of an article, hold up no other; the vanished one's place is
// free again.
TEST_F(ServeListening, SlowAndVanishingClientsCostTheOthersNothing) {
    Listening server(dir.path, {"--listen", "127.0.0.1:0", "--max-connections", "2"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int slow = connect_to(server.ports[0]);
    EXPECT_EQ(receive_line(slow), GREETING);
    const std::string command = "MODE READER\r\n";
    std::thread trickle([&] {
        for (char c : command) {
            send_text(slow, std::string(1, c));
            ::sleep(1);
        }
    });
    ::sleep(2);  // the slow command is under way
    // A place beside the slow one: once the server has seen the one before
    // go, which it is given up to 20 s to see.
    auto take_place = [&] {
        for (int tries = 0; tries < 1000; ++tries) {
            const int fd = connect_to(server.ports[0]);
            if (receive_line(fd) == GREETING) return fd;
            ::close(fd);
            ::usleep(20000);
        }
        return -1;
    };
    for (int round = 0; round < 3; ++round) {
        // Reads part of 200 articles of 1,000 lines, then goes at once.
        const int gone = take_place();
        ASSERT_NE(gone, -1) << round;
        std::string many = "GROUP dorvex.net.talk\r\n";
        for (int i = 0; i < 200; ++i) many += "ARTICLE 7\r\n";
        send_text(gone, many);
        EXPECT_EQ(receive(gone, 10000).size(), 10000u) << round;
        linger reset{1, 0};
        ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(gone);
    }
    // Its place is free: with the slow one there, one more is taken.
    const int other = take_place();
    ASSERT_NE(other, -1);
    send_text(other, "GROUP dorvex.net.talk\r\n");
    EXPECT_EQ(receive_line(other), "211 7 1 8 dorvex.net.talk Group selected\r\n");
    trickle.join();
    EXPECT_EQ(receive_line(slow), "201 Reader mode, posting prohibited\r\n");
    ::close(other);
    ::close(slow);
    std::string rest;
    EXPECT_EQ(server.end(SIGTERM, &rest), 0);
    EXPECT_EQ(rest, "");
}

// A client of the server that has selected dorvex.net.talk.
int holding_net_talk(const Listening& server) {
    const int a = connect_to(server.ports[0]);
    EXPECT_EQ(receive_line(a), GREETING);
    send_text(a, "GROUP dorvex.net.talk\r\n");
    EXPECT_EQ(receive_line(a), "211 7 1 8 dorvex.net.talk Group selected\r\n");
    return a;
}

// A record that holds another message by the time its article is read
// (the area not yet read again: HEAD does not look) is not that article:
// by its MSGID, or by its content where it has none.
TEST_F(ServeListening, ARecordThatNowHoldsAnotherMessageIsNotItsArticle) {
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int a = holding_net_talk(server);
    fixtures::write_area(dir.path, 1, net_talk(true));
    send_text(a, "HEAD 2\r\nHEAD 6\r\nARTICLE <2=3A240/1207.3b20c4d2@msgid.invalid>\r\nHEAD 1\r\n");
    EXPECT_EQ(receive_line(a), "423 No article with that number\r\n");
    EXPECT_EQ(receive_line(a), "423 No article with that number\r\n");
    EXPECT_EQ(receive_line(a), "430 No article with that message-id\r\n");
    EXPECT_EQ(receive_line(a), "221 1 <2=3A240/1100.3b1f2a01@msgid.invalid> Headers follow\r\n");
    ::close(a);
}

// A pack as a BBS makes one: new files written beside the old, then
// renamed over them, so that a file still open holds the old text.
void pack_area(const std::string& dir, const Area& area) {
    fixtures::write_file(dir + "/packed.hdr", area.hdr);
    fixtures::write_file(dir + "/packed.txt", area.txt);
    std::filesystem::rename(dir + "/packed.hdr", dir + "/00000001.hdr");
    std::filesystem::rename(dir + "/packed.txt", dir + "/00000001.txt");
}

// The base files of the folder that the process holds open.
std::vector<std::string> base_files_held(pid_t pid, const std::string& dir) {
    std::vector<std::string> held;
    const std::string base = std::filesystem::canonical(dir).string() + "/";
    std::string fds = "/proc/";
    fds += std::to_string(pid);
    fds += "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(base, 0) == 0) held.push_back(target);
    }
    return held;
}

// While the reader waits, the server holds no base file open: a pack
// made then is seen by the next command of the same connection.
TEST_F(ServeListening, APackWhileTheReaderWaitsIsSeenByItsNextCommand) {
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int a = holding_net_talk(server);
    send_text(a, "HEAD 2\r\nHEAD 6\r\n");
    EXPECT_EQ(receive_line(a), "221 2 <2=3A240/1207.3b20c4d2@msgid.invalid> Headers follow\r\n");
    for (std::string line; (line = receive_line(a)) != ".\r\n";) ASSERT_EQ(line.find("<closed>"), std::string::npos);
    EXPECT_EQ(receive_line(a).substr(0, 6), "221 6 ");
    for (std::string line; (line = receive_line(a)) != ".\r\n";) ASSERT_EQ(line.find("<closed>"), std::string::npos);
    EXPECT_EQ(base_files_held(server.served(), dir.path), std::vector<std::string>{});
    pack_area(dir.path, net_talk(true));
    send_text(a, "HEAD 2\r\nHEAD 6\r\nSTAT 1\r\n");
    EXPECT_EQ(receive_line(a), "423 No article with that number\r\n");
    EXPECT_EQ(receive_line(a), "423 No article with that number\r\n");
    EXPECT_EQ(receive_line(a), "223 1 <2=3A240/1100.3b1f2a01@msgid.invalid> Article exists\r\n");
    ::close(a);
}

// A reader that pipelines ARTICLEs of a large message and stops reading
// holds the server's replies part way; meanwhile a pack moves the records
// and a second client's GROUP reads the area again. The rest of the first
// reader's articles are read from the packed files, at their new places:
// every reply is the whole article, from its old record or its new one.
TEST_F(ServeListening, ArticlesPipelinedAcrossAPackAndAReadOfTheAreaAreWhole) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 30000; ++i) {
        std::string line = "line ";
        line += std::to_string(i);
        line += " of a large message";
        lines.push_back(line);
    }
    Area before;
    fixtures::add_message(before, message("First", {"MSGID: 2:240/1 1"}, {"first"}));
    fixtures::add_message(before, message("Large", {"MSGID: 2:240/1 2"}, lines));
    fixtures::add_message(before, message("Last", {"MSGID: 2:240/1 3"}, {"last"}));
    Area after;
    fixtures::add_message(after, message("Large", {"MSGID: 2:240/1 2"}, lines));
    fixtures::add_message(after, message("Last", {"MSGID: 2:240/1 3"}, {"last"}));
    fixtures::write_area(dir.path, 1, before);
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int a = connect_to(server.ports[0]);
    ASSERT_GE(a, 0);
    const int small = 16384;
    ::setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(receive_line(a), GREETING);
    send_text(a, "GROUP dorvex.net.talk\r\n");
    EXPECT_EQ(receive_line(a), "211 3 1 3 dorvex.net.talk Group selected\r\n");
    const int count = 40;  // some 30 MB of replies: more than the sockets hold
    std::string commands;
    for (int i = 0; i < count; ++i) commands += "ARTICLE 2\r\n";
    send_text(a, commands);
    // The first article is under way; the rest wait for this reader.
    const std::string first = receive_line(a);
    EXPECT_EQ(first, "220 2 <2=3A240/1.2@msgid.invalid> Article follows\r\n");
    pack_area(dir.path, after);
    ::usleep(1100000);  // past the once a second the area is looked at
    const int b = connect_to(server.ports[0]);
    ASSERT_GE(b, 0);
    EXPECT_EQ(receive_line(b), GREETING);
    send_text(b, "GROUP dorvex.net.talk\r\n");
    EXPECT_EQ(receive_line(b), "211 2 2 3 dorvex.net.talk Group selected\r\n");
    ::close(b);
    // The rest, to the end of the last article (or the server's close, or
    // 20 s without a byte); every reply is a whole article.
    std::string got = first;
    const std::string block_end = "\r\n.\r\n";
    size_t ends = 0;
    char buf[65536];
    pollfd pfd{a, POLLIN, 0};
    for (size_t from = 0; ends < static_cast<size_t>(count) && ::poll(&pfd, 1, 20000) == 1;) {
        const ssize_t n = ::recv(a, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        for (size_t e; (e = got.find(block_end, from)) != std::string::npos; from = e + block_end.size()) ++ends;
        from = std::max(from, got.size() - block_end.size() + 1);
    }
    int old_place = 0, new_place = 0;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got.compare(at, first.size(), first), 0) << "reply " << i << ": " << got.substr(at, 80);
        const size_t end = got.find("\r\n.\r\n", at);
        ASSERT_NE(end, std::string::npos) << "reply " << i;
        const std::string article = got.substr(at, end - at);
        at = end + 5;
        EXPECT_NE(article.find("\r\nline 30000 of a large message"), std::string::npos) << "reply " << i;
        old_place += article.find("\r\nX-Dorvex-Index: 1\r\n") != std::string::npos;
        new_place += article.find("\r\nX-Dorvex-Index: 0\r\n") != std::string::npos;
    }
    EXPECT_EQ(old_place + new_place, count);
    EXPECT_GT(old_place, 0);
    EXPECT_GT(new_place, 0);
    ::close(a);
}

// The BBS appends to an area while a client holds its group: the new
// messages get the next numbers, seen at the next GROUP, LIST or NEXT past
// the end once a second has passed; the numbers served keep their messages.
TEST_F(ServeListening, MessagesAppendedWhileAClientHoldsTheGroup) {
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    const int a = holding_net_talk(server);
    send_text(a, "STAT 8\r\n");
    const std::string stat8 = receive_line(a);
    EXPECT_EQ(stat8.substr(0, 6), "223 8 ");
    Area grown = net_talk();
    fixtures::add_message(grown, message("Appended", {"MSGID: 2:240/1 9"}, {"new"}));
    fixtures::add_message(grown, message("Appended too", {"MSGID: 2:240/1 10"}, {"newer"}));
    fixtures::write_area(dir.path, 1, grown);
    ::usleep(1100000);  // past the once a second the area is looked at
    send_text(a, "NEXT\r\nGROUP dorvex.net.talk\r\nSTAT 8\r\nSTAT 10\r\n");
    EXPECT_EQ(receive_line(a), "223 9 <2=3A240/1.9@msgid.invalid> Article found\r\n");
    EXPECT_EQ(receive_line(a), "211 9 1 10 dorvex.net.talk Group selected\r\n");
    EXPECT_EQ(receive_line(a), stat8);
    EXPECT_EQ(receive_line(a), "223 10 <2=3A240/1.10@msgid.invalid> Article exists\r\n");
    const int b = connect_to(server.ports[0]);
    EXPECT_EQ(receive_line(b), GREETING);
    send_text(b, "LIST ACTIVE dorvex.net.*\r\n");
    EXPECT_EQ(receive(b, 52), "215 Information follows\r\ndorvex.net.talk 10 1 n\r\n.\r\n");
    ::close(a);
    ::close(b);
}


// While a client reads the base over and over, a default dorvex3 run
// exports and marks it: the run's console bytes are those of a run alone
// (no waiting line), and the server, traced throughout, takes no lock and
// opens no base file for writing.
TEST_F(ServeListening, ADorvex3RunBesideTheServerIsAsARunAlone) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    ScratchDir alone, trace;
    for (const std::string& d : {alone / "base", alone / "out", dir / "base", dir / "out"})
        std::filesystem::create_directories(d);
    write_base(alone / "base");
    // A run that waited forever for a lock the server held would fail
    // here, not hang the suite.
    RunSetup bounded;
    bounded.prefix = {"timeout", "120"};
    const RunOutput reference = run_build("dorvex3", {"1", "../out"}, alone / "base", bounded);
    ASSERT_EQ(reference.status, 0) << reference.out;
    write_base(dir / "base");
    Listening server(dir / "base", {"--listen", "127.0.0.1:0"},
                     traced({"-y", "-o", trace / "calls", "-e", "trace=open,openat,creat,flock,fcntl"}));
    ASSERT_EQ(server.ports.size(), 1u) << server.start_line;
    const int fd = connect_to(server.ports[0]);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(receive_line(fd), GREETING);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread reader([&] {
        // Each round reads the group again and two articles from the files.
        for (int i = 0; i < 100000 && !done; ++i) {
            send_text(fd, "GROUP dorvex.net.talk\r\nARTICLE 2\r\nSTAT 3\r\n");
            for (std::string line; (line = receive_line(fd)).rfind("223 ", 0) != 0;)
                if (line.find("<closed>") != std::string::npos) return;
            ++rounds;
        }
    });
    for (int i = 0; i < 2000 && rounds == 0; ++i) ::usleep(10000);
    const RunOutput run = run_build("dorvex3", {"1", "../out"}, dir / "base", bounded);
    done = true;
    reader.join();
    EXPECT_EQ(run.status, reference.status);
    EXPECT_EQ(run.out, reference.out);
    // As many dumps (their names follow the clock).
    EXPECT_EQ(list_dir(dir / "out").size(), list_dir(alone / "out").size());
    // Once marked, a message is still served: the deleted rule.
    send_text(fd, "GROUP dorvex.net.talk\r\nQUIT\r\n");
    EXPECT_EQ(receive_line(fd), "211 7 1 8 dorvex.net.talk Group selected\r\n");
    ::close(fd);
    ::kill(server.served(), SIGTERM);
    EXPECT_EQ(server.rest_of_stderr(), "");
    server.stop(SIGTERM);
    const std::string state = std::string(std::getenv("XDG_STATE_HOME")) + "/dorvex-info";
    EXPECT_GT(expect_no_lock_nor_write(read_trace(trace / "calls"), dir / "base", state).base_opens, 2u);
}

TEST_F(ServeListening, ErrorsAtStart) {
    // A port in use: one this test holds.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const ConsoleCase cases[] = {
        {"in use", {"serve", "--listen", in_use}, "",
         "dorvex-info: cannot listen on " + in_use + ": Address already in use\n", 2},
        {"a name", {"serve", "--listen", "localhost:1119"}, "",
         "dorvex-info: cannot listen on localhost:1119: not a numeric ADDRESS:PORT ([ADDRESS]:PORT for IPv6)\n", 2},
        {"no brackets", {"serve", "--listen", "::1:1119"}, "",
         "dorvex-info: cannot listen on ::1:1119: not a numeric ADDRESS:PORT ([ADDRESS]:PORT for IPv6)\n", 2},
        {"no port", {"serve", "--listen", "127.0.0.1"}, "",
         "dorvex-info: cannot listen on 127.0.0.1: not a numeric ADDRESS:PORT ([ADDRESS]:PORT for IPv6)\n", 2},
        {"both", {"serve", "--listen", "127.0.0.1:0", "--stdio"}, "",
         "dorvex-info: serve takes --stdio or --listen, not both\ntry 'dorvex-info --help'\n", 2},
        {"no limit", {"serve", "--max-connections", "0"}, "",
         "dorvex-info: --max-connections and --max-per-address take 1 to 100000\ntry 'dorvex-info --help'\n", 2},
        {"idle", {"serve", "--idle", "x"}, "", "dorvex-info: --idle takes seconds from 1 to 86400\ntry 'dorvex-info --help'\n", 2},
    };
    expect_console_cases(cases, dir.path);
    ::close(held);
}

}  // namespace
}  // namespace dorvex::testing

namespace dorvex::testing {
namespace {

// The command order Thunderbird sends (it never sends CAPABILITIES).
TEST(Serve, ThunderbirdsCommandOrder) {
    ScratchDir dir;
    write_base(dir.path);
    const RunOutput run = serve_stdio(dir.path,
                                      "MODE READER\r\nLIST\r\nGROUP dorvex.net.talk\r\nXOVER 1-8\r\n"
                                      "XHDR Subject 1-8\r\nARTICLE 6\r\nQUIT\r\n");
    // Each reply's first line, and how many lines each list holds.
    std::vector<std::string> firsts;
    std::vector<size_t> rows;
    bool in_list = false;
    for (size_t at = 0; at < run.out.size();) {
        const size_t end = run.out.find("\r\n", at);
        const std::string line = run.out.substr(at, end - at);
        at = end + 2;
        if (in_list) {
            if (line == ".") in_list = false;
            else ++rows.back();
            continue;
        }
        firsts.push_back(line);
        in_list = line.rfind("215", 0) == 0 || line.rfind("224", 0) == 0 || line.rfind("221", 0) == 0 ||
                  line.rfind("220", 0) == 0;
        if (in_list) rows.push_back(0);
    }
    EXPECT_EQ(firsts, (std::vector<std::string>{"201 dorvex-info news server ready (no posting)",
                                                "201 Reader mode, posting prohibited", "215 Information follows",
                                                "211 7 1 8 dorvex.net.talk Group selected",
                                                "224 Overview information follows", "221 Header follows",
                                                "220 6 <62f880978e8546a702fe3232fd33f769@dorvex.invalid> Article follows",
                                                "205 Connection closing"}));
    // Two groups; seven articles; the article's 14 header lines, the empty
    // one and its body line.
    EXPECT_EQ(rows, (std::vector<size_t>{2, 7, 7, 16}));
}

// The server writes nothing of the base and takes no lock on it: only its
// state's files are opened for writing, and only the state's lock file is
// locked.
TEST(Serve, NoBaseFileOpenedForWritingNorLocked) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    ScratchDir dir, trace, state;
    write_base(dir.path);
    const Tree before = snapshot(dir.path);
    std::string commands = "LIST\r\nGROUP dorvex.net.talk\r\nXOVER 1-\r\nXHDR Lines 1-\r\n";
    for (int n = 1; n <= 8; ++n) commands += "ARTICLE " + std::to_string(n) + "\r\n";
    const RunOutput run = serve_stdio(dir.path, commands + "QUIT\r\n", {"--state", state.path},
                                      traced({"-y", "-o", trace / "calls", "-e", "trace=open,openat,creat,flock,fcntl"}));
    EXPECT_EQ(run.status, 0) << run.err;
    const TracedUse u = expect_no_lock_nor_write(read_trace(trace / "calls"), dir.path, state.path);
    EXPECT_GT(u.base_opens, 8u);  // the trace saw the reads
    EXPECT_GT(u.state_writes, 0u);  // and the state's files
    EXPECT_GT(u.state_locks, 0u);
    EXPECT_EQ(snapshot(dir.path), before);
}

}  // namespace
}  // namespace dorvex::testing

namespace dorvex::testing {
namespace {

bool have_program(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0; }

// A reader run under tmux on a private server socket, its screen read
// back; the session is ended when it goes.
struct Screen {
    std::string socket;
    explicit Screen(const std::string& name, const std::string& command) : socket("dorvex-test-" + name) {
        const std::string cmd = "tmux -L '" + socket + "' -f /dev/null new-session -d -x 120 -y 40 \"" + command + "\"";
        started = std::system(cmd.c_str()) == 0;
    }
    ~Screen() { tmux("kill-server"); }
    // A tmux command on this session's server; whether it ran.
    bool tmux(const std::string& what) {
        return std::system(("tmux -L '" + socket + "' " + what + " >/dev/null 2>&1").c_str()) == 0;
    }
    void keys(const std::string& keys) { EXPECT_TRUE(tmux("send-keys -t 0 " + keys)) << keys; }
    std::string text() {
        std::string out;
        if (std::FILE* p = ::popen(("tmux -L '" + socket + "' capture-pane -p -t 0 2>/dev/null").c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    // Waits (up to 20 s) for the screen to show every one of the texts at
    // once (a reader draws its screen line by line); the screen then.
    std::string wait_for(const std::vector<std::string>& wants) {
        std::string now;
        for (int i = 0; i < 200; ++i) {
            now = text();
            bool all = true;
            for (const std::string& want : wants) all = all && now.find(want) != std::string::npos;
            if (all) return now;
            ::usleep(100000);
        }
        std::string missing;
        for (const std::string& want : wants)
            if (now.find(want) == std::string::npos) missing += " '" + want + "'";
        return "never showed" + missing + ":\n" + now;
    }
    bool started = false;
};

TEST(ServeReaders, TinOpensAGroupShowsItsThreadsAndReadsAnArticle) {
    if (!have_program("tin") || !have_program("tmux")) GTEST_SKIP() << "tin or tmux is not installed: no reader to drive";
    ScratchDir dir, home;
    write_base(dir.path);
    // Threads by References alone, so that the thread shows the chain.
    std::filesystem::create_directories(home / ".tin");
    const std::string tinrc = "thread_articles=2\n";
    fixtures::write_file(home / ".tin/tinrc", fixtures::Bytes(tinrc.begin(), tinrc.end()));
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    Screen tin("tin-" + std::to_string(::getpid()),
               "env HOME='" + home.path + "' LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm tin -r -q -g 127.0.0.1 -p " +
                   std::to_string(server.ports[0]));
    ASSERT_TRUE(tin.started);
    // With a tinrc of its own, tin starts at its group selection.
    const std::string start = tin.wait_for({"Group Selection"});
    EXPECT_EQ(start.find("never showed"), std::string::npos) << start;
    tin.keys("g");
    tin.keys("dorvex.net.talk Enter");
    const std::string selection = tin.wait_for({"dorvex.net.talk"});
    EXPECT_EQ(selection.find("never showed"), std::string::npos) << selection;
    tin.keys("Enter");
    // The group's index: the reply chain as one thread of three.
    const std::string index = tin.wait_for({"Welcome", "Café", "René"});
    EXPECT_EQ(index.find("never showed"), std::string::npos) << index;
    EXPECT_TRUE(std::regex_search(index, std::regex(R"(\+ +3 +1  Welcome)"))) << index;
    // The CP437 article, read.
    tin.keys("/ Caf Enter");
    tin.keys("Enter");
    const std::string article = tin.wait_for({"Grüße"});
    EXPECT_EQ(article.find("never showed"), std::string::npos) << article;
}

}  // namespace
}  // namespace dorvex::testing

namespace dorvex::testing {
namespace {

TEST(ServeReaders, SlrnOpensAGroupShowsItsThreadsAndReadsAnArticle) {
    if (!have_program("slrn") || !have_program("tmux")) GTEST_SKIP() << "slrn or tmux is not installed: no reader to drive";
    ScratchDir dir, home;
    write_base(dir.path);
    // slrn wants a host name for the mail address it never uses here.
    const std::string rc = "set hostname \"dorvex.invalid\"\nset username \"reader\"\nset realname \"Reader\"\n";
    fixtures::write_file(home / ".slrnrc", fixtures::Bytes(rc.begin(), rc.end()));
    Listening server(dir.path, {"--listen", "127.0.0.1:0"});
    ASSERT_EQ(server.ports.size(), 1u);
    Screen slrn("slrn-" + std::to_string(::getpid()),
                "env HOME='" + home.path + "' LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm slrn --nntp -h 127.0.0.1 -p " +
                    std::to_string(server.ports[0]) + " --create -f '" + home.path + "/newsrc'");
    ASSERT_TRUE(slrn.started);
    const std::string groups = slrn.wait_for({"dorvex.cafe.sysop", "dorvex.net.talk"});
    EXPECT_EQ(groups.find("never showed"), std::string::npos) << groups;
    // slrn counts the unread by the group's range, the hidden one's gap too.
    EXPECT_NE(groups.find("->U    8  dorvex.net.talk"), std::string::npos) << groups;
    slrn.keys("Enter");
    // The reply chain as one thread of three, the CP437 names as UTF-8.
    const std::string index = slrn.wait_for({"René", "Welcome", "Café"});
    EXPECT_EQ(index.find("never showed"), std::string::npos) << index;
    EXPECT_TRUE(std::regex_search(index, std::regex(R"(\]  3 Welcome)"))) << index;
    // Down to the CP437 article, and read it.
    // The rows below the cursor's, up to the one of Café.
    size_t row = 0;
    const size_t cursor = index.find("->"), cafe = index.find("Café");
    ASSERT_NE(cursor, std::string::npos);
    ASSERT_NE(cafe, std::string::npos);
    for (size_t at = cursor; (at = index.find('\n', at + 1)) != std::string::npos && at < cafe;) ++row;
    for (size_t i = 0; i < row; ++i) slrn.keys("Down");
    slrn.keys("Space");
    const std::string article = slrn.wait_for({"Grüße", "Subject: Café"});
    EXPECT_EQ(article.find("never showed"), std::string::npos) << article;
}

}  // namespace
}  // namespace dorvex::testing
