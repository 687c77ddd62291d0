// dorvex-info end to end: every command and error on a small base, exact
// bytes on standard output and standard error and the exit status; the
// base byte for byte unchanged after every run, also when it is read-only;
// the mbox and JSON Lines exports read back by Python's own readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

namespace fs = std::filesystem;

// The low 16 bits of a DOS date-time word: hour from bit 11, minute from bit 5, seconds in steps
// of two, so the 1 stands for 02. The sum is 28672 + 960 + 1 = 29633. It is ORed onto the result
// of dos_date, which holds the day in the upper half and leaves these bits zero.
constexpr uint32_t TIME_14_30_02 = (14u << 11) | (30u << 5) | 1u;

// Area 1, "Net Talk": a message in code page 437 with a control block, a
// body kludge, lines that mboxrd must quote and a byte with no mapping; a
// deleted one, an exported one, and one whose date is no calendar date.
Area net_talk() {
    // Records get their index from the order of the add_message calls, and the expected outputs
    // name those indexes: 0 is the full message, 1 "gone", 2 "old", 3 "Rules". A record put in
    // between shifts ROW3 and the pinned exports; one put at the end breaks the case that asks for
    // message 4 and expects none.
    Area a;
    Message m;
    m.from = "J\x94rg M\x81ller";
    m.to = "All";
    // The literal is split because "e" is a hexadecimal digit: written in one piece, \xe1e would
    // be read as a single escape. The "l" and "r" after the escapes in the names above are no such
    // digits and need no split.
    m.subj = "Gr\x81\xe1" "e";
    m.date_time = fixtures::dos_date(1996, 3, 15) | TIME_14_30_02;
    m.control = {fixtures::plain("\x01MSGID: 1:2/3 4")};  // a control line that keeps its 0x01
    // ROW0 expects 4 lines for these five entries, since the kludge is not counted. In mbox "From
    // here on" gains one > and ">From there" a second one, which lets a reader of mboxrd undo the
    // quoting without loss.
    m.body = {fixtures::packed("Hallo!"), fixtures::plain("From here on"), fixtures::plain(">From there"),
              fixtures::kludge("Via 1:2/3"), fixtures::plain("bell\x07")};
    fixtures::add_message(a, m);
    // These two set neither names nor date, so the defaults of the Message fixture show up in the
    // expected rows: Alice Example, Bob Example, 1996-03-15 at 00:00:00. A change to those
    // defaults changes the outputs pinned here.
    for (auto [subj, flags] : {std::pair{"gone", HDR_DELETED}, std::pair{"old", HDR_EXPORTED}}) {
        Message x;
        x.subj = subj;
        x.flags = flags;
        x.body = {fixtures::plain("x")};
        fixtures::add_message(a, x);
    }
    Message r;
    r.from = "Sysop";
    r.to = "All";
    r.subj = "Rules";
    // Put together by hand: the year counts from 1980 in the top seven bits, so 16 is 1996, then
    // four bits of month and five of day. 13 still fits in four bits, so it does not spill into
    // the year and the word really reads back as month 13.
    r.date_time = (16u << 25) | (13u << 21) | (1u << 16);  // month 13
    r.body = {fixtures::plain("Be nice")};
    fixtures::add_message(a, r);
    return a;
}

void write_base(const std::string& dir) {
    // An area's number is its place in this list, from 0: Netmail, Net Talk, Empty. The first
    // argument is one less than the count of names, here as in the later call with two names.
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(2, {"Netmail", "Net Talk", "Empty"}));
    // Only area 1 gets files. Areas 0 and 2 stand in the configuration alone, which is what the
    // "no" columns of areas and the "has no messages" error depend on.
    fixtures::write_area(dir, 1, net_talk());
}

using Case = ConsoleCase;

const std::string LIST_HEAD = "INDEX\tFLAGS\tDATE\tTIME\tLINES\tFROM\tTO\tSUBJECT\n";
// The FLAGS field has three fixed places, D for deleted, E for exported and C for a control block,
// with a dash where one does not apply. Names and subject are expected in UTF-8, converted from
// the cp437 bytes of net_talk.
const std::string ROW0 = "0\t--C\t1996-03-15\t14:30:02\t4\tJörg Müller\tAll\tGrüße\n";
// The empty DATE and TIME fields keep their tabs, so the row still splits into eight fields. Its
// index is one character at the very start, which lets a later case renumber the row with
// substr(1).
const std::string ROW3 = "3\t---\t\t\t1\tSysop\tAll\tRules\n";  // no real day: no date
// Both 0x01 bytes, in the control block and in the kludge, are printed as ^A and do not count as
// unmapped. Only 0x07 becomes EF BF BD, the UTF-8 form of U+FFFD, which is why ONE_UNMAPPED speaks
// of a single byte.
const std::string SHOW0 =
    "From: Jörg Müller\nTo:   All\nSubj: Grüße\nDate: 15.03.96\n\n^AMSGID: 1:2/3 4\nHallo!\nFrom here on\n"
    ">From there\n^AVia 1:2/3\nbell\xEF\xBF\xBD\n";
const std::string ONE_UNMAPPED = "dorvex-info: 1 byte had no mapping in cp437 and became U+FFFD\n";
// Follows errors in the command line itself, such as an unknown option or a malformed number. An
// unknown conference or a refused output path also exits with 2 but comes without this hint, so
// the cases add it one by one.
const std::string TRY = "try 'dorvex-info --help'\n";

// Gives each case a scratch directory of its own, so no case sees what another left behind.
// prepare is a plain function pointer: write_base fits, and so does a lambda, but only one that
// captures nothing.
void run_cases(const std::vector<Case>& cases, void (*prepare)(const std::string& dir)) {
    for (const Case& c : cases) {
        ScratchDir dir;
        prepare(dir.path);
        // Taken after prepare, so the base as built is the reference, and before the program
        // starts. The comparison after the run is made for failing commands too, not just for
        // those that succeed.
        const Tree before = snapshot(dir.path);
        expect_console(run_build("dorvex-info", c.args, dir.path), c);
        EXPECT_EQ(snapshot(dir.path), before) << c.name << ": the base changed";
    }
}

// Options are tried before and after the command, and a value after a space or an equals sign. An
// area is given by number or by name, whatever its case. Without --charset the bytes are read as
// cp437; under cp866 the same 0x94, 0x81 and 0xE1 come out as Ф, Б and с.
TEST(Info, Commands) {
    run_cases(
        {
            {"areas",
             {"areas"},
             "AREA\tSTEM\tHDR\tTXT\tRECORDS\tDELETED\tEXPORTED\tDUE\tDUE_WITH_I\tNAME\n"
             "0\t00000000\tno\tno\t0\t0\t0\t0\t0\tNetmail\n"
             "1\t00000001\tyes\tyes\t4\t1\t1\t2\t1\tNet Talk\n"
             "2\t00000002\tno\tno\t0\t0\t0\t0\t0\tEmpty\n",
             "", 0},
            {"areas as JSON",
             {"areas", "--json"},
             "{\"area\":0,\"stem\":\"00000000\",\"name\":\"Netmail\",\"hdr\":false,\"txt\":false,\"records\":0,"
             "\"deleted\":0,\"exported\":0,\"due\":0,\"due_with_i\":0}\n"
             "{\"area\":1,\"stem\":\"00000001\",\"name\":\"Net Talk\",\"hdr\":true,\"txt\":true,\"records\":4,"
             "\"deleted\":1,\"exported\":1,\"due\":2,\"due_with_i\":1}\n"
             "{\"area\":2,\"stem\":\"00000002\",\"name\":\"Empty\",\"hdr\":false,\"txt\":false,\"records\":0,"
             "\"deleted\":0,\"exported\":0,\"due\":0,\"due_with_i\":0}\n",
             "", 0},
            {"list by a name in another case",
             {"list", "net talk"},
             LIST_HEAD + ROW0 + "1\tD--\t1996-03-15\t00:00:00\t1\tAlice Example\tBob Example\tgone\n" +
                 "2\t-E-\t1996-03-15\t00:00:00\t1\tAlice Example\tBob Example\told\n" + ROW3,
             "", 0},
            {"list --due by number", {"list", "1", "--due"}, LIST_HEAD + ROW0 + ROW3, "", 0},
            {"list as JSON, the schema of the JSON Lines export",
             {"--json", "list", "1", "--due"},
             "{\"area\":1,\"index\":0,\"flags\":{\"deleted\":false,\"exported\":false,\"control\":true},"
             "\"date\":\"1996-03-15T14:30:02\",\"lines\":4,\"from\":\"Jörg Müller\",\"to\":\"All\",\"subject\":\"Grüße\"}\n"
             "{\"area\":1,\"index\":3,\"flags\":{\"deleted\":false,\"exported\":false,\"control\":false},"
             "\"date\":null,\"lines\":1,\"from\":\"Sysop\",\"to\":\"All\",\"subject\":\"Rules\"}\n",
             "", 0},
            {"show as the dump holds it", {"show", "Net Talk", "0"}, SHOW0, ONE_UNMAPPED, 0},
            {"show -h -k", {"show", "1", "0", "-h", "-k"}, "Hallo!\nFrom here on\n>From there\nbell\xEF\xBF\xBD\n",
             ONE_UNMAPPED, 0},
            {"show in cp866", {"--charset", "cp866", "show", "1", "3", "-h"}, "Be nice\n", "", 0},
            {"list, the names in cp866",
             {"--charset=cp866", "list", "1", "--due"},
             LIST_HEAD + "0\t--C\t1996-03-15\t14:30:02\t4\tJФrg MБller\tAll\tGrБсe\n" + ROW3, "", 0},
            // The ids of records without a MSGID line are pinned: a Maildir's
            // list of what it holds relies on them staying as they are. They
            // sum no conference name (1.0a's did; a Maildir still reads those).
            {"export JSON Lines, the deleted one too",
             {"export", "1", "--format", "jsonl", "--all", "-k"},
             "{\"area\":1,\"index\":0,\"flags\":{\"deleted\":false,\"exported\":false,\"control\":true},"
             "\"date\":\"1996-03-15T14:30:02\",\"lines\":4,\"from\":\"Jörg Müller\",\"to\":\"All\",\"subject\":\"Grüße\","
             "\"message_id\":\"<1=3A2/3.4@msgid.invalid>\",\"in_reply_to\":null,"
             "\"control\":[],\"body\":[\"Hallo!\",\"From here on\",\">From there\",\"bell\\u0007\"]}\n"
             "{\"area\":1,\"index\":1,\"flags\":{\"deleted\":true,\"exported\":false,\"control\":false},"
             "\"date\":\"1996-03-15T00:00:00\",\"lines\":1,\"from\":\"Alice Example\",\"to\":\"Bob Example\",\"subject\":\"gone\","
             "\"message_id\":\"<9643168673e80453274b2dd2b8c785a7@dorvex.invalid>\",\"in_reply_to\":null,"
             "\"control\":[],\"body\":[\"x\"]}\n"
             "{\"area\":1,\"index\":2,\"flags\":{\"deleted\":false,\"exported\":true,\"control\":false},"
             "\"date\":\"1996-03-15T00:00:00\",\"lines\":1,\"from\":\"Alice Example\",\"to\":\"Bob Example\",\"subject\":\"old\","
             "\"message_id\":\"<a48f708a1fc142d329cbc241752638a2@dorvex.invalid>\",\"in_reply_to\":null,"
             "\"control\":[],\"body\":[\"x\"]}\n"
             "{\"area\":1,\"index\":3,\"flags\":{\"deleted\":false,\"exported\":false,\"control\":false},"
             "\"date\":null,\"lines\":1,\"from\":\"Sysop\",\"to\":\"All\",\"subject\":\"Rules\","
             "\"message_id\":\"<aaa33e835eed5604bca9a91d6c52a3f7@dorvex.invalid>\",\"in_reply_to\":null,"
             "\"control\":[],\"body\":[\"Be nice\"]}\n",
             "", 0},
            {"export mbox, -i takes the exported one",
             {"-C", ".", "export", "1", "--format", "mbox", "-i"},
             "From dorvex@dorvex.invalid Fri Mar 15 14:30:02 1996\n"
             "From: =?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <unknown@dorvex.invalid>\n"
             "To: All <unknown@dorvex.invalid>\n"
             "Subject: =?utf-8?B?R3LDvMOfZQ==?=\n"
             "Date: Fri, 15 Mar 1996 14:30:02 -0000\n"
             "Message-ID: <1=3A2/3.4@msgid.invalid>\n"
             "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
             "X-Control: MSGID: 1:2/3 4\nX-Control: Via 1:2/3\n\n"
             "Hallo!\n>From here on\n>>From there\nbell\xEF\xBF\xBD\n\n"
             "From dorvex@dorvex.invalid Fri Mar 15 00:00:00 1996\n"
             "From: Alice Example <unknown@dorvex.invalid>\nTo: Bob Example <unknown@dorvex.invalid>\n"
             "Subject: old\nDate: Fri, 15 Mar 1996 00:00:00 -0000\n"
             "Message-ID: <a48f708a1fc142d329cbc241752638a2@dorvex.invalid>\n"
             "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
             "x\n\n"
             "From dorvex@dorvex.invalid Thu Jan  1 00:00:00 1970\n"
             "From: Sysop <unknown@dorvex.invalid>\nTo: All <unknown@dorvex.invalid>\nSubject: Rules\n"
             "Message-ID: <aaa33e835eed5604bca9a91d6c52a3f7@dorvex.invalid>\n"
             "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
             "Be nice\n\n",
             ONE_UNMAPPED, 0},
            {"version", {"--version"}, "dorvex-info 1.0a\n", "", 0},
        },
        write_base);
}

// The exit status tells the kinds of failure apart: 2 when the command line, the configuration or
// an output path is at fault, 1 when the request was sound but there is no such message or nothing
// was selected. Damage that can be read around is reported on standard error and still ends with
// 0.
TEST(Info, Errors) {
    // Each case expects empty standard output, so a script never takes an error for data. An index
    // past the end is tried with 4 because net_talk holds records 0 to 3, and area 2 serves as the
    // area with a name but no files.
    run_cases(
        {
            {"no command", {}, "", "dorvex-info: no command given\n" + TRY, 2},
            {"an unknown command", {"frobnicate"}, "", "dorvex-info: unknown command frobnicate\n" + TRY, 2},
            {"an unknown option", {"areas", "--fast"}, "", "dorvex-info: unknown option --fast\n" + TRY, 2},
            {"an unknown charset", {"--charset", "ebcdic", "areas"}, "",
             "dorvex-info: --charset takes cp437, cp850, cp866, iso-8859-1, another code page a CHRS line names "
             "(CP1251, KOI8-R, LATIN-2, UTF-8 ...), auto or auto:CS\n" + TRY, 2},
            {"export without a format", {"export", "1"}, "",
             "dorvex-info: export needs --format mbox, jsonl or maildir\n" + TRY, 2},
            {"an unknown conference", {"list", "Nowhere"}, "",
             "dorvex-info: no conference named 'Nowhere' in confcfg4.dat\n", 2},
            {"an index past the end", {"show", "1", "4"}, "", "dorvex-info: area 1 has no message 4\n", 1},
            {"an area without files", {"list", "2"}, "",
             "dorvex-info: area 2 has no messages: neither 00000002.hdr nor 00000002.txt is there\n", 1},
            {"-o into the base is refused", {"export", "1", "--format", "jsonl", "-o", "00000001.txt"}, "",
             "dorvex-info: 00000001.txt is a file of the message base: not written\n", 2},
            {"a missing directory", {"-C", "nowhere", "areas"}, "", "dorvex-info: cannot change to nowhere: No such file or directory\n", 2},
        },
        write_base);
    // Only a deleted and an exported message: nothing is due.
    run_cases({{"nothing due", {"export", "1", "--format", "jsonl"}, "", "", 1},
               {"nothing due to list", {"list", "1", "--due", "--json"}, "", "", 1}},
              [](const std::string& dir) {
                  // No confcfg4.dat is written here: both cases name the area by number, which
                  // does not need it. With nothing selected, standard output and standard error
                  // both stay empty and the status alone carries the answer; with --json there is
                  // no heading line either.
                  Area a;
                  for (uint16_t f : {HDR_DELETED, HDR_EXPORTED}) {
                      Message m;
                      m.flags = f;
                      fixtures::add_message(a, m);
                  }
                  fixtures::write_area(dir, 1, a);
              });
    // A text said to start past the end of the text file: told, read as empty lines.
    run_cases({{"a text offset past the end", {"show", "1", "0", "-h"}, "\n\n",
                "dorvex-info: message 0 of area 1: its text starts past the end of 00000001.txt\n", 0}},
              [](const std::string& dir) {
                  Area a;
                  Message m;
                  m.body = {fixtures::plain("one"), fixtures::plain("two")};
                  // Overrides the start of the text recorded in the header with a value far past
                  // the few bytes these two lines take. The header still counts two lines, so show
                  // prints two empty ones, the "\n\n" expected above, and exits with 0.
                  m.text_offset = 1000;
                  fixtures::add_message(a, m);
                  fixtures::write_area(dir, 1, a);
              });
    // Without confcfg4.dat, and with a header file cut short.
    run_cases({{"no confcfg4.dat for areas", {"areas"}, "", "dorvex-info: cannot open confcfg4.dat: No such file or directory\n", 2},
               {"no confcfg4.dat for a name", {"list", "Net Talk"}, "",
                "dorvex-info: cannot open confcfg4.dat: No such file or directory\n", 2},
               {"a number needs no confcfg4.dat", {"list", "1", "--due"},
                LIST_HEAD + "0" + ROW3.substr(1),
                "dorvex-info: ignoring 100 bytes at the end of 00000001.hdr: no whole record\n", 0}},
              [](const std::string& dir) {
                  // The base is net_talk without its configuration file, so the same directory
                  // serves the cases that must fail for want of confcfg4.dat and the one that must
                  // not.
                  Area a = net_talk();
                  // Headers are fixed-size records laid end to end, so dropping three leaves
                  // "Rules" as record 0. The text file is left whole, and the text offset in the
                  // remaining header stays valid. The expected row is therefore ROW3 with its
                  // leading 3 replaced by 0.
                  a.hdr.erase(a.hdr.begin(), a.hdr.begin() + 3 * HEADER_SIZE);  // only the last record
                  // 100 bytes are less than one header, so they must not be taken for a second
                  // record. The program names their number in its warning, lists the whole record
                  // and exits with 0.
                  for (int i = 0; i < 100; ++i) a.hdr.push_back(0xAA);
                  fixtures::write_area(dir, 1, a);
              });
}

// As an ordinary user, on a base that user may not write, and on one that
// user may write: every command does its work, and on the writable base,
// where nothing but the program itself keeps the files as they were, the
// base stays byte for byte as it was and no file of it is even opened for
// writing.
TEST(Info, AReadOnlyBaseAsAnOrdinaryUser) {
    // Root is needed for the chown calls and for starting the program under another user id.
    // Running it as root would prove nothing in the read-only round, since permission bits do not
    // hold root back.
    if (::geteuid() != 0) GTEST_SKIP() << "cannot switch users: not running as root";
    // The user id that Linux systems by custom give to nobody. It is used as a bare number for
    // ownership and for the child process.
    const int NOBODY = 65534;
    // None of these uses -o: exports go to standard output, so a correct run has no reason to
    // create a file anywhere. Each also has something to print on this base, which the check for
    // non-empty output relies on.
    const std::vector<std::vector<std::string>> commands = {{"areas"},
                                                            {"list", "Net Talk"},
                                                            {"show", "1", "0"},
                                                            {"export", "1", "--format", "mbox"},
                                                            {"export", "1", "--format", "jsonl", "--all"}};
    // In the first round the kernel itself refuses writes, which shows that the commands need
    // none. In the second nothing refuses them, so an unwanted write would succeed and be seen.
    for (bool writable : {false, true}) {
        ScratchDir dir;
        write_base(dir.path);
        for (const auto& e : fs::directory_iterator(dir.path)) {
            ::chmod(e.path().c_str(), writable ? 0644 : 0444);
            // In the read-only round the files stay with root, because an owner could give itself
            // write permission back. In the writable round they belong to the user that runs the
            // program.
            ASSERT_EQ(::chown(e.path().c_str(), writable ? NOBODY : 0, writable ? NOBODY : 0), 0);
        }
        ::chmod(dir.path.c_str(), writable ? 0755 : 0555);
        // The directory counts as well: without write permission on it no file can be created or
        // renamed inside, so a command that wanted a temporary or lock file there would fail in
        // the first round.
        ASSERT_EQ(::chown(dir.path.c_str(), writable ? NOBODY : 0, writable ? NOBODY : 0), 0);
        // One snapshot serves all five commands of a round; the comparison comes after the last of
        // them. A difference shows that some command changed the base, and the trace helps to tell
        // which.
        const Tree before = snapshot(dir.path);
        for (const auto& args : commands) {
            RunSetup nobody;
            nobody.uid = NOBODY;
            // The trace goes to a directory of its own, made afresh for each command. Inside the
            // base it would itself count as a change, and a shared one would mix the calls of
            // several runs.
            ScratchDir trace;
            ASSERT_EQ(::chown(trace.path.c_str(), NOBODY, NOBODY), 0);  // strace runs as that user too
            // Traced in the writable round only, and only where strace is at hand. Otherwise
            // prefix stays empty and the loop skips the trace, leaving the snapshot as the check.
            if (writable && have_strace()) nobody.prefix = traced({"-o", trace / "calls", "-e", "trace=open,openat,creat"});
            RunOutput run = run_build("dorvex-info", args, dir.path, nobody);
            EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
            EXPECT_FALSE(run.out.empty()) << args[0];
            if (nobody.prefix.empty()) continue;
            for (const TracedCall& c : read_trace(trace / "calls")) {
                // The base's files are named from the current directory; the
                // loader's by their whole paths.
                const size_t quote = c.text.find('"');
                // Looks at the character after the first quote: "00000001.hdr" starts with no
                // slash and counts as the base's, a library under /lib does not, and a full path
                // counts if it begins with the base's directory. The test against npos comes
                // first, since a call may be printed without a quoted path.
                const bool in_base = quote != std::string::npos &&
                                     (c.text[quote + 1] != '/' || c.text.compare(quote + 1, dir.path.size(), dir.path) == 0);
                // Opening for writing changes no byte by itself, so the snapshot could miss it;
                // the flags in the traced call cannot. O_CREAT counts too, as it can make a new
                // file.
                const bool writes = c.text.find("O_WRONLY") != std::string::npos ||
                                    c.text.find("O_RDWR") != std::string::npos || c.text.find("O_CREAT") != std::string::npos;
                EXPECT_FALSE(in_base && writes) << args[0] << " opened for writing: " << c.name << c.text;
            }
        }
        EXPECT_EQ(snapshot(dir.path), before);
    }
}

// Standard output is what it makes: closed, and with no -o, it refuses to
// start; with -o it writes the file.
TEST(Info, AClosedStandardOutput) {
    ScratchDir dir;
    write_base(dir.path);
    // Shared by the refused run and the one with -o, so that the option is the only thing that
    // turns refusal into success. The last run leaves it out, because its standard output is what
    // the file is compared with.
    RunSetup closed;
    closed.closed = 2;
    RunOutput refused = run_build("dorvex-info", {"list", "1"}, dir.path, closed);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "dorvex-info: standard output is closed; send it to a file with a redirect (>FILE)\n");
    // The file lands in the base's own directory. That is allowed because 1.jsonl is neither a
    // file of the base nor named like one; the refusal goes by file and name, not by folder.
    RunOutput written = run_build("dorvex-info", {"export", "1", "--format", "jsonl", "-o", "1.jsonl"}, dir.path, closed);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.err, "");
    // Exports the same area again with standard output open. The comparison is byte for byte, so
    // -o may neither add nor drop anything against the plain export.
    RunOutput shown = run_build("dorvex-info", {"export", "1", "--format", "jsonl"}, dir.path);
    EXPECT_EQ(as_string(fixtures::read_file(dir / "1.jsonl")), shown.out);
}

// Where -o writes, and what it never touches. Each case runs from work/
// beside a base (areas 0 and 1) named by -C: a relative -o is taken from
// work/, never from the base; no path that is, or links to, or has the
// name of a file of the base is written; the target takes its name only
// when the export is whole, keeping an existing file's mode.
TEST(Info, WhereOutputGoes) {
    // The message repeats the path just as it was given to -o, so each case puts its own argument
    // in front of this text.
    const std::string refused = " is a file of the message base: not written\n";
    const struct {
        const char* name;
        // Gets the root that holds both base/ and work/, since some cases link from one to the
        // other; nullptr means nothing to prepare. An ASSERT inside such a lambda leaves the
        // lambda only, and the case goes on to run.
        void (*prepare)(const std::string& root);
        // Added after the fixed start of the command line, "-C ../base export 1 --format jsonl",
        // so a case lists just what sets it apart.
        std::vector<std::string> args;
        int status;
        // Written without the leading "dorvex-info: ", which the check adds. Empty means that
        // standard error must be empty, not that it goes unchecked.
        std::string err;
        const char* file;      // in work/, checked after the run: nullptr for none
        const char* contents;  // what it holds: nullptr for the export of area 1, as standard output has it
        mode_t mode;           // 0: not checked
        // The default lets the other cases leave this member out; only the last one, which writes
        // to /dev/stdout, sets it.
        bool to_stdout = false;  // the export reached standard output
    } cases[] = {
        {"relative to the directory it was run in", nullptr, {"-o", "out.jsonl"}, 0, "", "out.jsonl", nullptr, 0},
        {"another area's header file", nullptr, {"-o", "../base/00000000.hdr"}, 2, "../base/00000000.hdr" + refused,
         nullptr, nullptr, 0},
        {"a hard link to another area's text file",
         [](const std::string& root) { ASSERT_EQ(::link((root + "/base/00000000.txt").c_str(), (root + "/work/t").c_str()), 0); },
         {"-o", "t"}, 2, "t" + refused, "t", "zero", 0},
        {"a hard link to confcfg4.dat",
         [](const std::string& root) { ASSERT_EQ(::link((root + "/base/confcfg4.dat").c_str(), (root + "/work/c").c_str()), 0); },
         {"-o", "c"}, 2, "c" + refused, nullptr, nullptr, 0},
        {"a symbolic link to confcfg4.dat",
         [](const std::string& root) { ASSERT_EQ(::symlink("../base/confcfg4.dat", (root + "/work/cfg").c_str()), 0); },
         {"-o", "cfg"}, 2, "cfg" + refused, nullptr, nullptr, 0},
        {"a name of the base's form, not there yet", nullptr, {"-o", "../base/0000000A.HDR"}, 2,
         "../base/0000000A.HDR" + refused, nullptr, nullptr, 0},
        {"an existing file keeps its mode",
         [](const std::string& root) {
             // The old contents can be no export, so finding the export afterwards proves the file
             // was replaced. 0640 differs from the usual 0644 of a new file, so a replacement that
             // forgot the mode would show.
             fixtures::write_file(root + "/work/x.jsonl", fixtures::Bytes{'o', 'l', 'd', '\n'});
             ::chmod((root + "/work/x.jsonl").c_str(), 0640);
         },
         {"-o", "x.jsonl"}, 0, "", "x.jsonl", nullptr, 0640},
        {"a failed export leaves an existing file as it was",
         [](const std::string& root) {
             // With the text file gone but the header file still there, the export finds due
             // messages and then fails to open their text. The "old" contents must survive that,
             // which they would not if the target were truncated at the start.
             fixtures::write_file(root + "/work/x.jsonl", fixtures::Bytes{'o', 'l', 'd', '\n'});
             ::unlink((root + "/base/00000001.txt").c_str());
         },
         {"-o", "x.jsonl"}, 2, "cannot open 00000001.txt: No such file or directory\n", "x.jsonl", "old\n", 0},
        {"a failed export leaves no file",
         [](const std::string& root) { ::unlink((root + "/base/00000001.txt").c_str()); },
         {"-o", "new.jsonl"}, 2, "cannot open 00000001.txt: No such file or directory\n", nullptr, nullptr, 0},
        {"nothing due leaves an existing file as it was",
         [](const std::string& root) {
             // Indexes 1 and 2 are the deleted and the exported record, neither of them due, so
             // nothing is selected. The status is 1 and the old file stays, rather than being
             // replaced by an empty export.
             fixtures::write_file(root + "/work/x.jsonl", fixtures::Bytes{'o', 'l', 'd', '\n'});
         },
         {"--index", "1-2", "-o", "x.jsonl"}, 1, "", "x.jsonl", "old\n", 0},
        {"a device is written as it is", nullptr, {"-o", "/dev/stdout"}, 0, "", nullptr, nullptr, 0, true},
    };
    for (const auto& c : cases) {
        ScratchDir root;
        ::mkdir((root / "base").c_str(), 0755);
        ::mkdir((root / "work").c_str(), 0755);
        write_base(root / "base");
        // Area 0 is given real files so that the cases can aim at an area other than the one being
        // exported: the protection must cover the whole base, not just area 1.
        Area zero;
        Message m;
        m.body = {fixtures::plain("zero")};
        fixtures::add_message(zero, m);
        fixtures::write_area(root / "base", 0, zero);
        // Overwrites the text file that write_area has just made, so its contents are exactly the
        // four letters that the hard link case compares with. It has to come after write_area;
        // area 0 is never exported, so its header need not agree.
        fixtures::write_file(root / "base/00000000.txt", fixtures::Bytes{'z', 'e', 'r', 'o'});
        if (c.prepare) c.prepare(root.path);
        // Taken after prepare, since two cases remove 00000001.txt on purpose and that must not
        // count as a change made by the program.
        const Tree base_before = snapshot(root / "base");
        std::vector<std::string> args = {"-C", "../base", "export", "1", "--format", "jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The program starts in work/ and moves to the base through -C. If a relative -o were
        // resolved after that move, out.jsonl would appear in the base and both snapshots would
        // show it.
        RunOutput run = run_build("dorvex-info", args, root / "work");
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, c.err.empty() ? "" : "dorvex-info: " + c.err) << c.name;
        EXPECT_EQ(snapshot(root / "base"), base_before) << c.name << ": the base changed";
        // What is in work/ afterwards: the file named, if any, and nothing else
        // (no temporary file is left).
        const std::string expected_export =
            run_build("dorvex-info", {"export", "1", "--format", "jsonl"}, root / "base").out;
        Tree work = snapshot(root / "work");
        if (c.to_stdout) {
            EXPECT_EQ(run.out, expected_export) << c.name;
        }
        if (c.file) {
            // Checked before the lookup below, because operator[] on the map would add an empty
            // entry for a missing file and hide its absence.
            ASSERT_TRUE(work.count(c.file)) << c.name;
            EXPECT_EQ(work[c.file], c.contents ? c.contents : expected_export) << c.name;
            struct stat st;
            if (c.mode) {
                // The mask keeps the permission bits and drops the file type. If stat fails the
                // value is 0, which cannot equal a mode that is being checked, so a missing file
                // fails here as well.
                EXPECT_EQ(::stat((root / "work/" + c.file).c_str(), &st) == 0 ? st.st_mode & 07777 : 0, c.mode) << c.name;
            }
            // Taking out what the case has already checked leaves only surprises in the map, which
            // must then equal an empty Tree.
            work.erase(c.file);
        }
        // The links to confcfg4.dat of their cases, the symbolic one as
        // snapshot names it; the base's snapshot holds what they hold.
        work.erase("../base/confcfg4.dat");
        // Done for every case, as erasing a key that is not there does nothing. The other hard
        // link, "t", is named in its case's file member and has been taken out above.
        work.erase("c");
        EXPECT_EQ(work, Tree{}) << c.name << ": more was left in work/";
    }
}

// One date rule in every command. A valid day with an impossible time
// keeps its day at 00:00:00; an impossible day is no date: empty fields,
// null, no Date: header, the mbox separator's 1970. The dump's own date
// line (show) is the exporters' and shows the stored fields as they are.
TEST(Info, OneDateRuleInEveryCommand) {
    // The day alone, with the time bits zero, so the cases can OR in times of their own. The
    // fields are wide enough for impossible values: five bits hold hour 25, six hold minute 61,
    // and five hold 30, which stands for second 60.
    const uint32_t day = fixtures::dos_date(2001, 2, 28);
    const struct {
        const char* name;
        // The whole 32-bit word as stored. In the first case 8, 59 and 14 read back as 08:59:28,
        // the seconds being doubled; with minute 61 the entire time falls to 00:00:00, not just
        // the minute.
        uint32_t word;
        // json holds the value with its quotes, or the bare word null. date_header holds the full
        // line with its newline, and is empty where no such header may appear.
        std::string row, json, date_header;  // row: DATE\tTIME
    } cases[] = {
        {"a real day and time", day | (8u << 11) | (59u << 5) | 14u, "2001-02-28\t08:59:28", "\"2001-02-28T08:59:28\"",
         "Date: Wed, 28 Feb 2001 08:59:28 -0000\n"},
        {"a real day, minute 61", day | (8u << 11) | (61u << 5) | 14u, "2001-02-28\t00:00:00", "\"2001-02-28T00:00:00\"",
         "Date: Wed, 28 Feb 2001 00:00:00 -0000\n"},
        {"a real day, hour 25", day | (25u << 11), "2001-02-28\t00:00:00", "\"2001-02-28T00:00:00\"",
         "Date: Wed, 28 Feb 2001 00:00:00 -0000\n"},
        {"a real day, second 60", day | 30u, "2001-02-28\t00:00:00", "\"2001-02-28T00:00:00\"",
         "Date: Wed, 28 Feb 2001 00:00:00 -0000\n"},
        {"30 February", fixtures::dos_date(2001, 2, 30) | (8u << 11), "\t", "null", ""},
        {"29 February of a leap year", fixtures::dos_date(2000, 2, 29), "2000-02-29\t00:00:00",
         "\"2000-02-29T00:00:00\"", "Date: Tue, 29 Feb 2000 00:00:00 -0000\n"},
        {"29 February of 2100, no leap year", fixtures::dos_date(2100, 2, 29), "\t", "null", ""},
        {"month 0", 0, "\t", "null", ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Area a;
        Message m;
        m.date_time = c.word;
        m.body = {fixtures::plain("x")};
        fixtures::add_message(a, m);
        fixtures::write_area(dir.path, 1, a);
        const RunOutput list = run_build("dorvex-info", {"list", "1"}, dir.path);
        EXPECT_EQ(list.out, LIST_HEAD + "0\t---\t" + c.row + "\t1\tAlice Example\tBob Example\tGreetings\n") << c.name;
        const RunOutput json = run_build("dorvex-info", {"list", "1", "--json"}, dir.path);
        // The commas on both sides pin the whole value, so a longer date or a quoted "null" does
        // not pass. The same text is sought in the export, which must follow the same rule.
        EXPECT_NE(json.out.find(",\"date\":" + c.json + ","), std::string::npos) << c.name << ": " << json.out;
        const RunOutput jsonl = run_build("dorvex-info", {"export", "1", "--format", "jsonl"}, dir.path);
        EXPECT_NE(jsonl.out.find(",\"date\":" + c.json + ","), std::string::npos) << c.name << ": " << jsonl.out;
        const RunOutput mbox = run_build("dorvex-info", {"export", "1", "--format", "mbox"}, dir.path);
        // The leading newline makes this match only at the start of a line. at is that newline, so
        // the text starts at at + 1, and a length of end minus at takes the closing newline along,
        // as date_header has it.
        const size_t at = mbox.out.find("\nDate: ");
        EXPECT_EQ(at == std::string::npos ? "" : mbox.out.substr(at + 1, mbox.out.find('\n', at + 1) - at), c.date_header)
            << c.name;
        if (c.date_header.empty()) {
            // rfind with position 0 can match at the start only, so this asks whether the output
            // begins with the separator, without searching the rest.
            EXPECT_EQ(mbox.out.rfind("From dorvex@dorvex.invalid Thu Jan  1 00:00:00 1970\n", 0), 0u) << c.name;
        }
        for (const RunOutput* r : {&list, &json, &jsonl, &mbox}) EXPECT_EQ(r->status, 0) << c.name << ": " << r->err;
    }
}

// A table's rows split at their tabs and nowhere else, as awk -F'\t' and
// cut -f split them: tab, newline, carriage return and backslash in a
// field are written as \t, \n, \r and \\, and read back by undoing that.
TEST(Info, TableRowsSplitAtTheirTabsOnly) {
    // The last name is a backslash followed by the letter t. It is what catches a writer that
    // escapes tabs but not backslashes: such a field would read back as a real tab.
    const std::vector<std::string> names = {"Tab\there", "Back\\slash", "Line\nbreak", "Car\rriage", "\\t is not a tab"};
    ScratchDir dir;
    Area a;
    for (size_t i = 0; i < names.size(); ++i) {
        Message m;
        m.from = names[i];
        // The shifts by one and two put each name once in each of the three text columns. Record
        // 3, for example, has names[3] as sender, names[4] as recipient and names[0] as subject.
        m.to = names[(i + 1) % names.size()];
        m.subj = names[(i + 2) % names.size()];
        fixtures::add_message(a, m);
    }
    fixtures::write_area(dir.path, 1, a);
    fixtures::write_file(dir / "confcfg4.dat", fixtures::area_config(1, {"Net\tmail", "Back\\slash"}));
    // Undoes the table's escaping the way a reader would: rows end at newlines, fields at tabs,
    // and a backslash is resolved with the character after it. Text after the last newline is not
    // returned as a row.
    auto rows = [](const std::string& out) {
        std::vector<std::vector<std::string>> r;
        size_t at = 0;
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            // Starts with one empty field, so a row with seven tabs gives eight fields, and empty
            // fields between two tabs are kept.
            std::vector<std::string> fields(1);
            for (size_t i = at; i < nl; ++i) {
                if (out[i] == '\t') {
                    fields.emplace_back();
                } else if (out[i] == '\\' && i + 1 < nl) {
                    // Takes the next character along with the backslash, so it is not read twice.
                    // In \\t the second backslash is used up by the first and the t stays a
                    // letter, giving a backslash and a t rather than a tab.
                    const char e = out[++i];
                    fields.back().push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e);
                } else {
                    fields.back().push_back(out[i]);
                }
            }
            r.push_back(fields);
        }
        return r;
    };
    const RunOutput list = run_build("dorvex-info", {"list", "1"}, dir.path);
    ASSERT_EQ(list.status, 0) << list.err;
    const auto table = rows(list.out);
    // One row more than the records, for the heading. A newline written raw inside a name would
    // add rows and fail here, before the fields are looked at.
    ASSERT_EQ(table.size(), names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(table[i + 1].size(), 8u) << "row " << i << ": " << list.out;
        EXPECT_EQ(table[i + 1][5], names[i]);
        EXPECT_EQ(table[i + 1][6], names[(i + 1) % names.size()]);
        EXPECT_EQ(table[i + 1][7], names[(i + 2) % names.size()]);
    }
    const RunOutput areas = run_build("dorvex-info", {"areas"}, dir.path);
    const auto area_rows = rows(areas.out);
    // The heading and two areas, so area 0 is in row 1. NAME is the last of ten fields, hence
    // index 9 below.
    ASSERT_EQ(area_rows.size(), 3u) << areas.out;
    EXPECT_EQ(area_rows[1].size(), 10u);
    EXPECT_EQ(area_rows[1][9], "Net\tmail");
    EXPECT_EQ(area_rows[2][9], "Back\\slash");
}

// Selection, one rule for list and export: flags, a range of days (a
// record with no date is in none), text in the converted names and subject
// (case-blind, Latin-1 and Cyrillic letters too), a range of indexes.
TEST(Info, SelectionByDateTextAndIndex) {
    ScratchDir dir;
    Area a;
    const struct {
        const char* from;
        const char* to;
        const char* subj;
        // The full date-time word, with the time left at zero. Records 2 and 3 share a day but
        // differ in flags, which shows the date range and the flags acting independently.
        uint32_t date;
        uint16_t flags;
    } records[] = {
        {"J\x99RG", "All", "Modem pool", fixtures::dos_date(1996, 3, 15), 0},              // 0: ÖRG in cp437
        {"Sysop", "\x8f\xa5\xe2\xe0", "Rules", fixtures::dos_date(1996, 3, 16), 0},         // 1: Петр in cp866
        {"Jonas Berg", "Sysop", "Re: Modem pool", fixtures::dos_date(1996, 3, 17), HDR_EXPORTED},
        {"Spammer", "All", "Make money", fixtures::dos_date(1996, 3, 17), HDR_DELETED},
        {"j\x94rg", "Sysop", "no date", (16u << 25) | (13u << 21) | (1u << 16), 0},       // 4: örg, month 13
    };
    for (const auto& r : records) {
        Message m;
        m.from = r.from;
        m.to = r.to;
        m.subj = r.subj;
        m.date_time = r.date;
        m.flags = r.flags;
        m.body = {fixtures::plain("x")};
        fixtures::add_message(a, m);
    }
    fixtures::write_area(dir.path, 1, a);
    const struct {
        std::vector<std::string> args;
        // Each digit is one index, which works because there are fewer than ten records. By
        // default list takes all five while export takes only what is due, so --since 1996-03-16
        // gives "123" for list but "1" for export. Both ends of a range belong to it, and record
        // 4, which has no date, drops out even with --since 1980-01-01.
        std::string list, exported;  // the indexes taken by list and by export
    } cases[] = {
        {{}, "01234", "014"},
        {{"--due"}, "014", "014"},
        {{"-i"}, "0124", "0124"},
        {{"--all"}, "01234", "01234"},
        {{"--since", "1996-03-16"}, "123", "1"},
        {{"--until", "1996-03-16"}, "01", "01"},
        {{"--since", "1996-03-16", "--until", "1996-03-16"}, "1", "1"},
        {{"--from", "jörg"}, "04", "04"},
        {{"--from", "ÖRG", "--since", "1980-01-01"}, "0", "0"},
        {{"--subject", "MODEM"}, "02", "0"},
        {{"--to", "sysop", "--from", "jonas"}, "2", ""},
        {{"--charset", "cp866", "--to", "пЕТР"}, "1", "1"},
        {{"--index", "1-3"}, "123", "1"},
        {{"--index", "2-"}, "234", "4"},
        {{"--index", "-1"}, "01", "01"},
        {{"--index", "4"}, "4", "4"},
        {{"--index", "9-"}, "", ""},
    };
    for (const auto& c : cases) {
        for (bool list : {true, false}) {
            std::vector<std::string> args =
                list ? std::vector<std::string>{"list", "1", "--json"} : std::vector<std::string>{"export", "1", "--format", "jsonl"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunOutput run = run_build("dorvex-info", args, dir.path);
            std::string taken;
            // The key "index": is 8 characters long with its quotes and colon, so at + 8 is the
            // first digit of the value; the loop then goes on from there. Records appear in output
            // order, so a wrong order fails as well as a wrong choice.
            for (size_t at = 0; (at = run.out.find("\"index\":", at)) != std::string::npos; at += 8)
                taken += run.out[at + 8];
            const std::string& want = list ? c.list : c.exported;
            EXPECT_EQ(taken, want) << args[0] << " " << ::testing::PrintToString(c.args);
            // An empty selection is status 1 for both commands, as with the two cases on sysop
            // with jonas and on --index 9-.
            EXPECT_EQ(run.status, want.empty() ? 1 : 0) << args[0] << " " << ::testing::PrintToString(c.args) << run.err;
        }
    }
}

// Real BBS text: ANSI sequences out of mail and JSON by default and kept
// on request (escaped in JSON); the IBM PC's glyphs of the control range;
// each message's code page from its CHRS line.
TEST(Info, AnsiGlyphsAndCodePagesOfRealText) {
    ScratchDir dir;
    Area a;
    Message m;
    m.subj = "\x1b[1;33mNews\x1b[0m";
    // 0x15 and 0x14 are control characters that the IBM PC showed as § and ¶. With --glyphs they
    // become those signs; without it mail replaces both and counts two unmapped bytes, while JSON
    // keeps them as escapes.
    m.body = {fixtures::plain("\x1b[31mRot\x1b[0m \x15 3 \x14")};
    fixtures::add_message(a, m);
    Message ru;
    ru.subj = "\x8f\xe0\xa8\xa2\xa5\xe2";  // Привет in cp866
    // Split because the C of CHRS is a hexadecimal digit and would otherwise become part of the
    // escape.
    ru.control = {fixtures::plain("\x01" "CHRS: CP866 2")};
    ru.body = {fixtures::plain("\x8f\xe0\xa8\xa2\xa5\xe2")};
    fixtures::add_message(a, ru);
    // Has a control block but no body, so the listing expects 0 lines: control lines are not
    // counted. Its CHRS line matters only under --charset auto; with a fixed cp866 the bytes 0xFC
    // and 0xDF come out as № and ▀.
    Message de;
    de.subj = "Gr\xfc\xdf" "e";  // Grüße in Latin-1
    de.control = {fixtures::plain("\x01" "CHRS: LATIN-1 2")};
    fixtures::add_message(a, de);
    fixtures::write_area(dir.path, 1, a);
    const struct {
        const char* name;
        std::vector<std::string> args;
        // out lists pieces that must appear in this order, parted by a bar, so a case can skip
        // what lies between them, such as the message id. No piece may contain a bar itself. err
        // is compared whole.
        std::string out, err;
    } cases[] = {
        {"ANSI out of JSON, the controls escaped",
         {"export", "1", "--format", "jsonl", "--index", "0", "-k"},
         "\"subject\":\"News\"|\"body\":[\"Rot \\u0015 3 \\u0014\"]", ""},
        {"ANSI kept in JSON, escaped",
         {"export", "1", "--format", "jsonl", "--index", "0", "--ansi", "keep"},
         "\"subject\":\"\\u001b[1;33mNews\\u001b[0m\"|\"body\":[\"\\u001b[31mRot\\u001b[0m \\u0015 3 \\u0014\"]", ""},
        {"glyphs in JSON", {"export", "1", "--format", "jsonl", "--index", "0", "--glyphs"}, "\"body\":[\"Rot § 3 ¶\"]", ""},
        {"ANSI out of mail, the controls with no mapping",
         {"export", "1", "--format", "mbox", "--index", "0"}, "\nSubject: News\n|\n\nRot \xEF\xBF\xBD 3 \xEF\xBF\xBD\n",
         "dorvex-info: 2 bytes had no mapping in cp437 and became U+FFFD\n"},
        {"ANSI kept in mail", {"export", "1", "--format", "mbox", "--index", "0", "--ansi", "keep", "--glyphs"},
         "\n\n\x1b[31mRot\x1b[0m § 3 ¶\n", ""},
        {"show with glyphs", {"show", "1", "0", "-h", "--glyphs"}, "Rot § 3 ¶\n", ""},
        {"each message's code page", {"--charset", "auto", "list", "1", "--index", "1-"},
         "1\t--C\t1996-03-15\t00:00:00\t1\tAlice Example\tBob Example\tПривет\n|2\t--C\t1996-03-15\t00:00:00\t0\tAlice "
         "Example\tBob Example\tGrüße\n",
         ""},
        {"each message's code page in an export",
         {"--charset", "auto:cp850", "export", "1", "--format", "jsonl", "--index", "1"},
         "\"subject\":\"Привет\"|\"body\":[\"Привет\"]", ""},
        {"without auto, the one code page", {"--charset", "cp866", "list", "1", "--index", "2"}, "\tGr№▀e\n", ""},
    };
    for (const auto& c : cases) {
        const RunOutput run = run_build("dorvex-info", c.args, dir.path);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, c.err) << c.name;
        // Each piece of the expected output, in order.
        size_t at = 0;
        std::string pieces = c.out;
        // bar is declared in the loop head because the step expression needs it to cut off the
        // piece just handled. Without a further bar, substr takes all that is left and the step
        // empties the string, which ends the loop.
        for (size_t bar; !pieces.empty(); pieces = bar == std::string::npos ? "" : pieces.substr(bar + 1)) {
            bar = pieces.find('|');
            const std::string piece = pieces.substr(0, bar);
            const size_t found = run.out.find(piece, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no " << piece << " in " << run.out;
            // The next search starts behind this piece, so pieces can neither overlap nor come in
            // another order. After a miss the position stays, and the later pieces are still
            // checked and reported.
            if (found != std::string::npos) at = found + piece.size();
        }
    }
}

// Options only where they mean something, numbers that fit, and a text
// file that ends inside a message, told.
TEST(Info, UsageErrorsAndCutTexts) {
    // 18446744073709551616 is 2 to the power of 64 and does not fit; one less does, and gets as
    // far as the lookup, with status 1 instead of 2. The number that does not fit is tried on area
    // 0, which has no files: the bad number is what gets reported. An option may be known and
    // still be refused for a command, with a message other than "unknown option".
    run_cases(
        {
            {"areas takes no selection", {"areas", "--all"}, "", "dorvex-info: areas takes no option --all\n" + TRY, 2},
            {"show takes no --json", {"--json", "show", "1", "0"}, "", "dorvex-info: show takes no option --json\n" + TRY, 2},
            {"list takes no -o", {"list", "1", "-o", "x"}, "", "dorvex-info: list takes no option -o\n" + TRY, 2},
            {"list takes no -k", {"list", "1", "-k"}, "", "dorvex-info: list takes no option -k\n" + TRY, 2},
            {"an index that does not fit", {"show", "0", "18446744073709551616"}, "",
             "dorvex-info: INDEX must be a record number that fits in 64 bits\n" + TRY, 2},
            {"the largest index is no message", {"show", "1", "18446744073709551615"}, "",
             "dorvex-info: area 1 has no message 18446744073709551615\n", 1},
            {"an index range past 64 bits", {"list", "1", "--index", "0-99999999999999999999"}, "",
             "dorvex-info: --index takes A-B, A-, -B or A: record numbers that fit, A not past B\n" + TRY, 2},
            {"a range backwards", {"list", "1", "--index", "3-1"}, "",
             "dorvex-info: --index takes A-B, A-, -B or A: record numbers that fit, A not past B\n" + TRY, 2},
            {"no such day", {"list", "1", "--since", "2001-02-29"}, "", "dorvex-info: --since takes a day as YYYY-MM-DD\n" + TRY, 2},
            {"an unknown format", {"export", "1", "--format", "mh"}, "", "dorvex-info: --format takes mbox, jsonl or maildir\n" + TRY, 2},
            {"a Maildir needs its folder", {"export", "1", "--format", "maildir"}, "",
             "dorvex-info: --format maildir needs -o DIR\n" + TRY, 2},
            {"no Maildir in the base's folder", {"export", "1", "--format", "maildir", "-o", "."}, "",
             "dorvex-info: . is the message base's folder: no Maildir is made there\n", 2},
            {"--ansi takes two words", {"show", "1", "0", "--ansi", "red"}, "", "dorvex-info: --ansi takes strip or keep\n" + TRY, 2},
        },
        write_base);
    // The text file ends inside message 0: its body ends early, and that is told.
    run_cases({{"a cut text told", {"export", "1", "--format", "jsonl", "-k"},
                "{\"area\":1,\"index\":0,\"flags\":{\"deleted\":false,\"exported\":false,\"control\":true},"
                "\"date\":\"1996-03-15T00:00:00\",\"lines\":3,\"from\":\"Alice Example\",\"to\":\"Bob Example\","
                "\"subject\":\"Greetings\",\"message_id\":\"<1=3A2/3.5@msgid.invalid>\","
                "\"in_reply_to\":null,\"control\":[],\"body\":[\"one\",\"tw\",\"\"]}\n",
                "dorvex-info: message 0 of area 1: 00000001.txt ends inside its text\n", 0},
               {"and in show", {"show", "1", "0", "-h", "-k"}, "one\ntw\n\n",
                "dorvex-info: message 0 of area 1: 00000001.txt ends inside its text\n", 0}},
              [](const std::string& dir) {
                  Area a;
                  Message m;
                  // Written without the 0x01 that net_talk keeps, and still recognised as a MSGID
                  // line: the export expects the id 1=3A2/3.5 made from it.
                  m.control = {fixtures::plain("MSGID: 1:2/3 5")};
                  m.body = {fixtures::plain("one"), fixtures::plain("two"), fixtures::plain("three")};
                  fixtures::add_message(a, m);
                  // "three" takes its five letters and one byte more, so six bytes remove it and
                  // the seventh takes the "o" of "two". The header still counts three lines, so
                  // the reader returns "one", "tw" and an empty line, warns and exits with 0.
                  a.txt.resize(a.txt.size() - 7);  // "three" and the end of "two" gone
                  fixtures::write_area(dir, 1, a);
              });
}

}  // namespace
}  // namespace dorvex::testing
