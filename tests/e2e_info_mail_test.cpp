// dorvex-info's exports as mail tools take them: Message-IDs and reply
// threads across bases, copies and packs; a Maildir filled each message
// once across reruns and kills; and every export read back by Python's
// mailbox and email (policy default, no defects).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

namespace fs = std::filesystem;

Message message(const std::string& subj, const std::vector<std::string>& control, const std::string& body) {
    Message m;
    m.subj = subj;
    for (const std::string& c : control) m.control.push_back(fixtures::plain("\x01" + c));
    m.body = {fixtures::plain(body)};
    return m;
}

void write_base(const std::string& dir, const std::vector<Message>& ms, const std::string& area_name = "Net Talk") {
    fs::create_directories(dir);
    fixtures::write_area(dir, 1, area_of(ms));
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(1, {"Netmail", area_name}));
}

// Base A: a thread of three (the third with no MSGID of its own) and an
// origaddr in quotes. Base B: the first of A's again (the same echomail
// message, its record's other bytes not the same), a message with no MSGID
// that agrees with A's third in everything but its text, and a reply to A's
// second from another network.
std::vector<Message> base_a() {
    std::vector<Message> ms = {
        message("Welcome", {"MSGID: 2:240/1100 3b1f2a01"}, "Hello"),
        message("Re: Welcome", {"MSGID: 2:240/1207 3b20c4d2", "REPLY: 2:240/1100 3b1f2a01"}, "Hi"),
        message("Re: Welcome", {"REPLY: 2:240/1207 3b20c4d2"}, "Me too"),
        message("Quoted", {"MSGID: \"John \"\"Q\"\" Doe@example.org\" 1a2b3c4d"}, "Quoted origaddr"),
    };
    return ms;
}

std::vector<Message> base_b() {
    std::vector<Message> ms = {
        message("Welcome", {"MSGID: 2:240/1100 3b1f2a01"}, "Hello"),
        message("Re: Welcome", {"REPLY: 2:240/1207 3b20c4d2"}, "Me three"),
        message("Re: Re: Welcome", {"MSGID: 1:105/42 0badcafe", "REPLY: 2:240/1207 3b20c4d2"}, "From afar"),
    };
    ms[0].lead = {1, 2, 3, 4};
    return ms;
}

bool have_python() { return std::system("python3 -c 'import mailbox, email.policy, json' 2>/dev/null") == 0; }

// Reads an export back with Python's own readers: one JSON row per message
// (subject, sender, body, Message-ID, In-Reply-To, References, date, the
// defects found), in file order for mbox and JSON Lines, by row for a
// Maildir, whose order is none.
std::string read_back(const std::string& kind, const std::string& path) {
    static const char SCRIPT[] =
        "import email, email.policy, json, mailbox, re, sys\n"
        "def row(b, mboxrd):\n"
        "    m = email.message_from_bytes(b, policy=email.policy.default)\n"
        "    defects = [type(d).__name__ for d in m.defects]\n"
        "    defects += [k + ':' + type(d).__name__ for k in m.keys() for d in m[k].defects]\n"
        "    body = m.get_content()\n"
        "    if mboxrd: body = re.sub(r'(?m)^>(>*From )', r'\\1', body)\n"
        "    date = m['date'].datetime.isoformat() if m['date'] else None\n"
        "    return [str(m['subject']), str(m['from']), body, m['message-id'], m['in-reply-to'], m['references'], date, defects]\n"
        "kind, path = sys.argv[1], sys.argv[2]\n"
        "if kind == 'mbox':\n"
        "    box = mailbox.mbox(path)\n"
        "    rows = [row(box.get_bytes(k), True) for k in box.keys()]\n"
        "elif kind == 'maildir':\n"
        "    box = mailbox.Maildir(path, create=False)\n"
        "    rows = sorted((row(box.get_bytes(k), False) for k in box.keys()), key=json.dumps)\n"
        "else:\n"
        "    rows = []\n"
        "    for line in open(path, encoding='utf-8'):\n"
        "        o = json.loads(line)\n"
        "        rows.append([o['subject'], o['from'], ''.join(b + '\\n' for b in o['body']), o['message_id'],\n"
        "                     o['in_reply_to'], o['in_reply_to'], o['date'], []])\n"
        "for r in rows: print(json.dumps(r, ensure_ascii=False))\n";
    ScratchDir tmp;
    fixtures::write_file(tmp / "read.py", fixtures::Bytes(SCRIPT, SCRIPT + sizeof SCRIPT - 1));
    // UTF-8 out, whatever the locale of the run.
    const std::string cmd = "PYTHONIOENCODING=utf-8 python3 '" + tmp.path + "/read.py' " + kind + " '" + path + "' > '" + tmp.path + "/out' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = text_of(tmp / "out");
    EXPECT_EQ(rc, 0) << out;
    return out;
}

// The value of a JSON string member in a line of JSON Lines, or "null".
std::string member(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "?";
    const size_t v = at + key.size() + 3;
    if (line.compare(v, 4, "null") == 0) return "null";
    return line.substr(v + 1, line.find('"', v + 1) - v - 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> r;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) r.push_back(text.substr(at, nl - at));
    return r;
}

// The message_id and in_reply_to of each message an export of area 1 takes.
std::vector<std::pair<std::string, std::string>> ids_of(const std::string& dir, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"export", "1", "--format", "jsonl"};
    args.insert(args.end(), options.begin(), options.end());
    const RunOutput run = run_build("dorvex-info", args, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::pair<std::string, std::string>> ids;
    for (const std::string& l : lines_of(run.out)) ids.emplace_back(member(l, "message_id"), member(l, "in_reply_to"));
    return ids;
}

// Each MSGID mapped one way, every byte outside atext (and "=" and ".")
// as =XX; REPLY the same way, so a reply names its parent's id exactly.
TEST(InfoMail, MessageIdsAndReplies) {
    ScratchDir dir;
    write_base(dir.path, base_a());
    const auto ids = ids_of(dir.path);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0].first, "<2=3A240/1100.3b1f2a01@msgid.invalid>");
    EXPECT_EQ(ids[0].second, "null");
    EXPECT_EQ(ids[1].first, "<2=3A240/1207.3b20c4d2@msgid.invalid>");
    EXPECT_EQ(ids[1].second, ids[0].first);
    EXPECT_EQ(ids[2].first, "<ec1de96df6cb81df7e43033cf6214503@dorvex.invalid>");
    EXPECT_EQ(ids[2].second, ids[1].first);
    EXPECT_EQ(ids[3].first, "<John=20=22Q=22=20Doe=40example=2Eorg.1a2b3c4d@msgid.invalid>");

    // Nothing converted goes into an id, nor where the record lies: other
    // options, a copy of the base elsewhere, and a pack (a deleted record
    // gone, every text moved) give the same ids.
    EXPECT_EQ(ids_of(dir.path, {"--charset", "cp866", "--ansi", "keep", "--glyphs", "-k"}), ids);
    EXPECT_EQ(ids_of(dir.path, {"-old"}), ids);
    ScratchDir copy;
    std::vector<Message> unpacked = base_a();
    Message gone = message("Gone", {}, "deleted before the pack");
    gone.flags = HDR_DELETED;
    unpacked.insert(unpacked.begin(), gone);
    write_base(copy.path, unpacked);
    auto before = ids_of(copy.path, {"--all"});
    ASSERT_EQ(before.size(), 5u);
    before.erase(before.begin());
    EXPECT_EQ(before, ids) << "the same messages before the pack";

    // Nor the area's name: a renamed conference keeps its ids.
    ScratchDir other;
    write_base(other.path, base_a(), "Other Talk");
    EXPECT_EQ(ids_of(other.path), ids);
}

// Two bases into one Maildir: as many files and distinct ids as distinct
// messages; the echomail message both hold is there once; replies thread
// across the bases. Read back by Python, with no defects.
TEST(InfoMail, TwoBasesIntoOneMaildir) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed: no read-back";
    ScratchDir root;
    write_base(root / "a", base_a());
    write_base(root / "b", base_b());
    const struct {
        const char* base;
        const char* summary;
    } runs[] = {{"a", "4 delivered, 0 already there, 0 clashes\n"}, {"b", "2 delivered, 1 already there, 0 clashes\n"}};
    for (const auto& r : runs) {
        const RunOutput run = run_build("dorvex-info", {"-C", r.base, "export", "1", "--format", "maildir", "-o", "mail"}, root.path);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.summary);
    }
    EXPECT_EQ(list_dir(root / "mail/new").size(), 6u);
    EXPECT_EQ(list_dir(root / "mail/tmp").size(), 0u);
    const std::string all = read_back("maildir", root / "mail");
    const auto rows = lines_of(all);
    ASSERT_EQ(rows.size(), 6u);
    for (const std::string& r : rows) EXPECT_NE(r.find("[]]"), std::string::npos) << "defects: " << r;
    for (const char* id : {"<2=3A240/1100.3b1f2a01@msgid.invalid>", "<1=3A105/42.0badcafe@msgid.invalid>"})
        EXPECT_NE(all.find(std::string("\"") + id + "\""), std::string::npos) << id;
    // The reply from B names A's second message.
    EXPECT_NE(all.find("\"From afar\\n\", \"<1=3A105/42.0badcafe@msgid.invalid>\", "
                       "\"<2=3A240/1207.3b20c4d2@msgid.invalid>\", \"<2=3A240/1207.3b20c4d2@msgid.invalid>\""),
              std::string::npos)
        << all;
    std::set<std::string> distinct;
    for (const std::string& r : rows) {
        const size_t at = r.find("\"<");
        distinct.insert(r.substr(at, r.find('>', at) - at));
    }
    EXPECT_EQ(distinct.size(), 6u) << all;
}

// The Maildir is its own record of what it holds: a rerun adds nothing,
// also after mail was read, moved or deleted; a new message is added once;
// and the base is never marked.
TEST(InfoMail, MaildirRerunsAddOnlyWhatIsNew) {
    ScratchDir root;
    write_base(root / "base", base_a());
    const std::vector<std::string> args = {"-C", "base", "export", "1", "--format", "maildir", "-o", "mail"};
    const Tree base_before = snapshot(root / "base");
    ASSERT_EQ(run_build("dorvex-info", args, root.path).status, 0);
    const std::vector<std::string> first = list_dir(root / "mail/new");
    ASSERT_EQ(first.size(), 4u);
    const RunOutput again = run_build("dorvex-info", args, root.path);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out + again.err, "0 delivered, 4 already there, 0 clashes\n");
    EXPECT_EQ(list_dir(root / "mail/new"), first);
    // The user reads one (new/ to cur/, with its flags) and deletes another.
    fs::rename(root / "mail/new/" + first[0], root / "mail/cur/" + first[0] + ":2,S");
    fs::remove(root / "mail/new/" + first[1]);
    EXPECT_EQ(run_build("dorvex-info", args, root.path).status, 1);
    EXPECT_EQ(list_dir(root / "mail/new").size(), 2u);
    EXPECT_EQ(list_dir(root / "mail/cur").size(), 1u);
    // A new message in the base: added, once.
    std::vector<Message> more = base_a();
    more.push_back(message("Later", {"MSGID: 2:240/1100 3b1f2a99"}, "news"));
    write_base(root / "base", more);
    EXPECT_EQ(run_build("dorvex-info", args, root.path).status, 0);
    EXPECT_EQ(run_build("dorvex-info", args, root.path).status, 1);
    EXPECT_EQ(list_dir(root / "mail/new").size(), 3u);
    // A MSGID's id is listed with its message's content, pinned as the ids are.
    EXPECT_EQ(text_of(root / "mail/.dorvex-exported"),
              "<2=3A240/1100.3b1f2a01@msgid.invalid> d4c24d557b2ddb6ed847ba3aee78155d\n"
              "<2=3A240/1207.3b20c4d2@msgid.invalid> 9f2046fe4e5ad84528861233fbef705d\n"
              "<ec1de96df6cb81df7e43033cf6214503@dorvex.invalid>\n"
              "<John=20=22Q=22=20Doe=40example=2Eorg.1a2b3c4d@msgid.invalid> 13373f08ebc8e77a6bd1a855b9863d7f\n"
              "<2=3A240/1100.3b1f2a99@msgid.invalid> 7e5534cf7b11f57c89c0ffe73022049b\n");
    write_base(root / "base", base_a());
    EXPECT_EQ(snapshot(root / "base"), base_before) << "the base was marked";
}

// Each batch in its order, from a trace of the calls: every file synced
// (F), then tmp/'s names (T); the ids written to the list (W) and synced
// (S), and the list's own name the first time (D); only then the renames
// into new/ (R), and new/'s names synced (N). On a disk the files' syncs
// may wait together, but each has returned before tmp/'s begins; in memory
// the thread that syncs tmp/ makes them in turn. Where the scratch folder
// for the disk lies in memory too, that half is not run.
TEST(InfoMail, EachMaildirBatchIsSyncedListedAndThenRenamed) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no trace of the calls";
    for (bool in_memory : {false, true}) {
        ScratchDir root(in_memory);
        if (no_disk_for_half(root, in_memory)) continue;
        const bool memory = folder_in_memory(root.path);
        SCOPED_TRACE(memory ? "in memory" : "on the disk");
        std::vector<Message> ms;
        for (int i = 0; i < 70; ++i) ms.push_back(message("Message " + std::to_string(i), {}, "text"));  // two batches
        write_base(root / "base", ms);
        RunSetup s;
        // Each thread's first data sync enters the kernel 100 ms late, so that
        // a folder sync that does not wait for it begins before it returns.
        s.prefix = traced({"-y", "-o", root / "calls", "-e", "trace=fdatasync,fsync,write,renameat2", "-e",
                           "inject=fdatasync:delay_enter=100000:when=1"});
        ASSERT_EQ(run_build("dorvex-info", {"-C", "base", "export", "1", "--format", "maildir", "-o", "mail"}, root.path, s).status, 0);
        std::string order;
        const std::vector<TracedCall> calls = read_trace(root / "calls");
        std::vector<const TracedCall*> files;  // the batch's file syncs
        for (const TracedCall& c : calls) {
            const bool list = c.text.find("/.dorvex-exported>") != std::string::npos;
            char letter = 0;
            if (c.name == "fdatasync") letter = list ? 'S' : c.text.find("/mail/tmp/") != std::string::npos ? 'F' : '?';
            if (c.name == "fsync") letter = c.text.find("/mail/tmp>") != std::string::npos ? 'T' : c.text.find("/mail/new>") != std::string::npos ? 'N' : 'D';
            if (c.name == "write" && list) letter = 'W';
            if (c.name == "renameat2") letter = 'R';
            if (!letter) continue;
            order += letter;
            if (letter == 'F') files.push_back(&c);
            if (letter == 'T') {
                expect_returned_before(files, c);
                for (size_t k = 0; memory && k < files.size(); ++k)
                    EXPECT_EQ(files[k]->thread, c.thread) << files[k]->name << files[k]->text << " is not made by the thread that syncs tmp/";
                files.clear();
            }
        }
        EXPECT_EQ(order, std::string(64, 'F') + "TWSD" + std::string(64, 'R') + "N" + std::string(6, 'F') + "TWS" +
                             std::string(6, 'R') + "N");
    }
}

// Killed anywhere in a Maildir export, then run again (the rerun killed
// in its own recovery too, once), with the user reading what had come in
// between: each message is there exactly once, nothing is left in tmp/,
// and the list names each once. Also on a file system that refuses a
// rename that never replaces, killed between the link that names a file
// and the unlink of its old name: the file read since (moved to cur/) is
// not delivered again.
TEST(InfoMail, AKilledMaildirExportDeliversEachMessageOnce) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no run can be killed at a call";
    std::vector<Message> ms;
    for (int i = 0; i < 5; ++i) ms.push_back(message("Message " + std::to_string(i), {}, "text " + std::to_string(i)));
    const struct {
        const char* name;
        std::vector<std::string> kill;
        std::vector<std::string> kill_rerun;
        bool refused = false;  // every rename that never replaces
    } cases[] = {
        {"while the files are synced, before the list", {"fdatasync", "2"}, {}},
        {"after the list, before any rename", {"renameat2", "1"}, {}},
        {"between two renames", {"renameat2", "3"}, {}},
        {"between two renames, and the rerun in its recovery", {"renameat2", "3"}, {"renameat2", "1"}},
        {"renames refused, between a link and its unlink", {"unlink", "2"}, {}, true},
        {"renames refused, and the rerun between a link and its unlink", {"unlink", "2"}, {"unlink", "1"}, true},
    };
    for (const auto& c : cases) {
        ScratchDir root;
        write_base(root / "base", ms);
        const std::vector<std::string> args = {"-C", "base", "export", "1", "--format", "maildir", "-o", "mail"};
        const std::vector<std::string> faults =
            c.refused ? std::vector<std::string>{"renameat2:error=EINVAL"} : std::vector<std::string>{};
        const std::vector<std::string> also = c.refused ? std::vector<std::string>{"link"} : std::vector<std::string>{};
        auto killed_at = [&](const std::vector<std::string>& k) {
            RunSetup s;
            s.prefix = traced(concat({"-o", "/dev/null"}, kill_at(k[0], std::stoi(k[1]), faults, also)));
            return s;
        };
        RunSetup rerun_setup;
        if (c.refused)
            rerun_setup.prefix =
                traced({"-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"});
        ASSERT_EQ(run_build("dorvex-info", args, root.path, killed_at(c.kill)).status, -1) << c.name << ": not killed";
        // Read, and so moved to cur/, before the next run.
        for (const std::string& f : list_dir(root / "mail/new")) fs::rename(root / "mail/new/" + f, root / "mail/cur/" + f + ":2,S");
        if (!c.kill_rerun.empty()) {
            ASSERT_EQ(run_build("dorvex-info", args, root.path, killed_at(c.kill_rerun)).status, -1)
                << c.name << ": the rerun was not killed";
        }
        const RunOutput rerun = run_build("dorvex-info", args, root.path, rerun_setup);
        EXPECT_LE(rerun.status, 1) << c.name << ": " << rerun.err;
        EXPECT_EQ(run_build("dorvex-info", args, root.path, rerun_setup).status, 1) << c.name;
        EXPECT_EQ(list_dir(root / "mail/tmp").size(), 0u) << c.name;
        std::vector<std::string> delivered;
        for (const char* sub : {"/mail/new/", "/mail/cur/"})
            for (const std::string& f : list_dir(root.path + sub)) delivered.push_back(root.path + sub + f);
        EXPECT_EQ(delivered.size(), ms.size()) << c.name;
        std::set<std::string> bodies;
        for (const std::string& f : delivered) {
            const std::string mail = text_of(f);
            bodies.insert(mail.substr(mail.find("\n\n") + 2));
        }
        EXPECT_EQ(bodies.size(), ms.size()) << c.name << ": a message twice";
        EXPECT_EQ(lines_of(text_of(root / "mail/.dorvex-exported")).size(), ms.size()) << c.name;
    }
}

// Every export read back by Python's readers with no defects: the same
// messages, subjects, senders, bodies, ids, threads and dates in mboxrd, a
// Maildir and JSON Lines.
TEST(InfoMail, PythonReadsEveryExportBack) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed: no read-back";
    ScratchDir dir;
    std::vector<Message> ms = base_a();
    ms[0].from = "J\x94rg M\x81ller";
    ms[0].subj = "Gr\x81\xe1" "e";
    ms[0].date_time = fixtures::dos_date(1996, 3, 15) | (14u << 11) | (30u << 5) | 1u;
    ms[0].body = {fixtures::packed("Hallo!"), fixtures::plain("From here on"), fixtures::plain(">From there")};
    ms[1].date_time = (16u << 25) | (13u << 21) | (1u << 16);  // month 13: no date
    write_base(dir.path, ms);
    for (const char* f : {"mbox", "jsonl", "maildir"})
        ASSERT_EQ(run_build("dorvex-info", {"export", "1", "--format", f, "-o", std::string("out.") + f}, dir.path).status, 0) << f;
    const std::string rows =
        "[\"Grüße\", \"Jörg Müller <unknown@dorvex.invalid>\", \"Hallo!\\nFrom here on\\n>From there\\n\", "
        "\"<2=3A240/1100.3b1f2a01@msgid.invalid>\", null, null, \"1996-03-15T14:30:02\", []]\n"
        "[\"Re: Welcome\", \"Alice Example <unknown@dorvex.invalid>\", \"Hi\\n\", \"<2=3A240/1207.3b20c4d2@msgid.invalid>\", "
        "\"<2=3A240/1100.3b1f2a01@msgid.invalid>\", \"<2=3A240/1100.3b1f2a01@msgid.invalid>\", null, []]\n"
        "[\"Re: Welcome\", \"Alice Example <unknown@dorvex.invalid>\", \"Me too\\n\", \"" + ids_of(dir.path)[2].first + "\", "
        "\"<2=3A240/1207.3b20c4d2@msgid.invalid>\", \"<2=3A240/1100.3b1f2a01@msgid.invalid> <2=3A240/1207.3b20c4d2@msgid.invalid>\", "
        "\"1996-03-15T00:00:00\", []]\n"
        "[\"Quoted\", \"Alice Example <unknown@dorvex.invalid>\", \"Quoted origaddr\\n\", "
        "\"<John=20=22Q=22=20Doe=40example=2Eorg.1a2b3c4d@msgid.invalid>\", null, null, \"1996-03-15T00:00:00\", []]\n";
    EXPECT_EQ(read_back("mbox", dir / "out.mbox"), rows);
    std::vector<std::string> sorted = lines_of(rows);
    std::sort(sorted.begin(), sorted.end());
    std::string maildir;
    for (const std::string& r : sorted) maildir += r + "\n";
    EXPECT_EQ(read_back("maildir", dir / "out.maildir"), maildir);
    // JSON Lines names the sender without the mail address.
    std::string json = rows;
    for (size_t at; (at = json.find(" <unknown@dorvex.invalid>")) != std::string::npos;) json.erase(at, 25);
    // Its in_reply_to stands for References in the read-back: the parent alone.
    const std::string chain = "<2=3A240/1100.3b1f2a01@msgid.invalid> <2=3A240/1207.3b20c4d2@msgid.invalid>";
    json.replace(json.find(chain), chain.size(), "<2=3A240/1207.3b20c4d2@msgid.invalid>");
    EXPECT_EQ(read_back("jsonl", dir / "out.jsonl"), json);
}


// The files a Maildir's folder holds, whole paths, from new/ and cur/.
std::vector<std::string> delivered_files(const std::string& mail) {
    std::vector<std::string> files;
    for (const char* sub : {"/new/", "/cur/"})
        for (const std::string& f : list_dir(mail + sub)) files.push_back(mail + sub + f);
    return files;
}

// The header lines of a mail file, up to the empty line.
std::vector<std::string> header_lines(const std::string& mail) { return lines_of(mail.substr(0, mail.find("\n\n") + 1)); }

const std::vector<std::string> MAILDIR = {"-C", "base", "export", "1", "--format", "maildir", "-o", "mail"};

std::string summary(int delivered, int already, int clashes) {
    return std::to_string(delivered) + " delivered, " + std::to_string(already) + " already there, " +
           std::to_string(clashes) + (clashes == 1 ? " clash\n" : " clashes\n");
}

// The Maildir list 1.0a left for base_a's "Net Talk", whose content id
// summed the conference name; put in place, and its text.
std::string put_list_of_10a(const ScratchDir& root) {
    fs::create_directories(root / "mail/new");
    const std::string list =
        "<2=3A240/1100.3b1f2a01@msgid.invalid>\n<2=3A240/1207.3b20c4d2@msgid.invalid>\n"
        "<153eefccbc302c872ca3c0781c774d87@dorvex.invalid>\n"
        "<John=20=22Q=22=20Doe=40example=2Eorg.1a2b3c4d@msgid.invalid>\n";
    fixtures::write_file(root / "mail/.dorvex-exported", fixtures::Bytes(list.begin(), list.end()));
    return list;
}

// A file whose sync fails in tmp/ ends its batch, on a disk and in memory:
// the first such file in the batch's order is told, with the reason its
// own sync gave, on whichever thread waited for it; nothing is listed or
// delivered, tmp/ is cleared, and a rerun delivers the whole batch.
TEST(InfoMail, AFileWhoseSyncFailsIsToldWithItsOwnReason) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no sync can be made to fail";
    for (bool in_memory : {false, true}) {
        ScratchDir root(in_memory);
        if (no_disk_for_half(root, in_memory)) continue;
        SCOPED_TRACE(folder_in_memory(root.path) ? "in memory" : "on the disk");
        std::vector<Message> ms;
        for (int i = 0; i < 6; ++i) ms.push_back(message("Message " + std::to_string(i), {}, "text " + std::to_string(i)));
        write_base(root / "base", ms);
        // The file name each message is given, from an export without faults.
        ASSERT_EQ(run_build("dorvex-info", {"-C", "base", "export", "1", "--format", "maildir", "-o", "probe"}, root.path).status, 0);
        std::map<std::string, std::string> name_of;  // subject -> file name
        for (const std::string& f : delivered_files(root / "probe")) {
            const std::string mail = text_of(f);
            const size_t at = mail.find("\nSubject: ") + 10;
            name_of[mail.substr(at, mail.find('\n', at) - at)] = f.substr(f.rfind('/') + 1);
        }
        ASSERT_EQ(name_of.size(), ms.size());
        const struct {
            const char* name;
            std::vector<int> failing;  // messages whose file's sync fails
            int told;
        } rows[] = {
            {"the first file", {0}, 0},
            {"the second file", {1}, 1},
            {"the last file", {5}, 5},
            {"two files: the first of them in the batch", {3, 2}, 2},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            fs::remove_all(root / "mail");
            std::vector<std::string> options = {"-o", "/dev/null", "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO"};
            // strace matches a descriptor by its path with every link resolved.
            const std::string tmp = fs::canonical(root.path).string() + "/mail/tmp/";
            for (int k : r.failing) options.insert(options.end(), {"-P", tmp + name_of["Message " + std::to_string(k)]});
            RunSetup s;
            s.prefix = traced(options);
            RunOutput run = run_build("dorvex-info", MAILDIR, root.path, s);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "dorvex-info: cannot write " + root.path + "/mail/tmp/" + name_of["Message " + std::to_string(r.told)] +
                                   ": Input/output error\n" + summary(0, 0, 0));
            EXPECT_EQ(list_dir(root / "mail"), (std::vector<std::string>{".dorvex-exported", "cur", "new", "tmp"}));
            EXPECT_EQ(text_of(root / "mail/.dorvex-exported"), "");
            for (const char* sub : {"mail/tmp", "mail/new", "mail/cur"}) EXPECT_EQ(list_dir(root / sub).size(), 0u) << sub;
            run = run_build("dorvex-info", MAILDIR, root.path);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, summary(6, 0, 0));
            EXPECT_EQ(list_dir(root / "mail/new"), list_dir(root / "probe/new"));
        }
    }
}

// Faults users met in mail clients, each a row: it failed before its
// mend, and shows the mend now.
TEST(InfoMail, FaultsUsersMet) {
    const struct {
        const char* name;
        void (*check)(const ScratchDir& root);
    } rows[] = {
        {"a second message under one MSGID is delivered, under an id of its own, in every format",
         [](const ScratchDir& root) {
             const std::vector<Message> ms = {
                 message("One", {"MSGID: 2:5020/1 99"}, "the first text"),
                 message("Two", {"MSGID: 2:5020/1 99"}, "another text"),
                 // An echomail dupe: its PATH differs, its content not.
                 message("One", {"MSGID: 2:5020/1 99", "PATH: 2:5020/1"}, "the first text"),
             };
             write_base(root / "base", ms);
             const std::string own = "<8112e876d8e53021f576ade426ce1367@dorvex.invalid>";
             const std::string told =
                 "dorvex-info: message 0 and message 1 have one MSGID but not one text: message 1 is " + own + "\n";
             const std::vector<std::pair<std::string, std::string>> ids = {
                 {"<2=3A5020/1.99@msgid.invalid>", "null"}, {own, "null"}, {"<2=3A5020/1.99@msgid.invalid>", "null"}};
             EXPECT_EQ(ids_of(root / "base"), ids);
             const RunOutput mbox = run_build("dorvex-info", {"-C", "base", "export", "1", "--format", "mbox"}, root.path);
             EXPECT_EQ(mbox.err, told);
             EXPECT_NE(mbox.out.find("Subject: Two\nDate: Fri, 15 Mar 1996 00:00:00 -0000\nMessage-ID: " + own + "\n"),
                       std::string::npos);
             RunOutput run = run_build("dorvex-info", MAILDIR, root.path);
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.err, told + summary(2, 1, 1));
             EXPECT_EQ(delivered_files(root / "mail").size(), 2u);
             // A rerun that delivers nothing tells no clash.
             run = run_build("dorvex-info", MAILDIR, root.path);
             EXPECT_EQ(run.status, 1);
             EXPECT_EQ(run.err, summary(0, 3, 0));
             // Into a Maildir that got the first in an earlier run, the
             // second comes when the first is no longer due.
             ScratchDir other;
             write_base(other / "base", {ms[0]});
             ASSERT_EQ(run_build("dorvex-info", MAILDIR, other.path).status, 0);
             std::vector<Message> later = ms;
             later[0].flags = HDR_EXPORTED;
             write_base(other / "base", later);
             run = run_build("dorvex-info", MAILDIR, other.path);
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.err, "dorvex-info: message 1 and a message delivered before have one MSGID but not one text: "
                                "message 1 is " + own + "\n" + summary(1, 1, 1));
             EXPECT_EQ(delivered_files(other / "mail").size(), 2u);
         }},
        {"a message's id is the same under every selection: the MSGID is the first record's, deleted or not",
         [](const ScratchDir& root) {
             std::vector<Message> ms = {message("Gone", {"MSGID: 2:1/1 00000001"}, "the first text"),
                                        message("Kept", {"MSGID: 2:1/1 00000001"}, "another text"),
                                        message("Other", {"MSGID: 2:1/1 00000002"}, "a third text")};
             ms[0].flags = HDR_DELETED;
             write_base(root / "base", ms);
             auto id_of_1 = [&](std::vector<std::string> options) {
                 std::vector<std::string> args = {"-C", "base", "export", "1", "--format", "jsonl"};
                 args.insert(args.end(), options.begin(), options.end());
                 const RunOutput run = run_build("dorvex-info", args, root.path);
                 for (const std::string& l : lines_of(run.out))
                     if (l.find("\"index\":1,") != std::string::npos) return member(l, "message_id");
                 return std::string("none");
             };
             const std::string own = id_of_1({"--all"});
             EXPECT_NE(own.find("@dorvex.invalid>"), std::string::npos) << own;
             for (const std::vector<std::string>& options :
                  {std::vector<std::string>{}, {"--due"}, {"--index", "1"}, {"--index", "1-2"}})
                 EXPECT_EQ(id_of_1(options), own) << (options.empty() ? "" : options.back());
         }},
        {"a renamed conference, and a Maildir of 1.0a, get nothing again",
         [](const ScratchDir& root) {
             write_base(root / "base", base_a());
             ASSERT_EQ(run_build("dorvex-info", MAILDIR, root.path).status, 0);
             write_base(root / "base", base_a(), "Renamed Talk");
             RunOutput run = run_build("dorvex-info", MAILDIR, root.path);
             EXPECT_EQ(run.status, 1);
             EXPECT_EQ(run.err, summary(0, 4, 0));
             // The list as 1.0a left it for "Net Talk": its content id summed
             // the conference name. It is read, and the id of now is listed
             // beside it, so that a rename after the upgrade brings nothing.
             ScratchDir old;
             write_base(old / "base", base_a());
             const std::string list_10a = put_list_of_10a(old);
             run = run_build("dorvex-info", MAILDIR, old.path);
             EXPECT_EQ(run.status, 1);
             EXPECT_EQ(run.err, summary(0, 4, 0));
             EXPECT_EQ(text_of(old / "mail/.dorvex-exported"),
                       list_10a + "<ec1de96df6cb81df7e43033cf6214503@dorvex.invalid>\n");
             write_base(old / "base", base_a(), "Renamed Talk");
             run = run_build("dorvex-info", MAILDIR, old.path);
             EXPECT_EQ(run.err, summary(0, 4, 0));
             EXPECT_EQ(list_dir(old / "mail/new").size(), 0u);
         }},
        {"a list that cannot take its last lines says why",
         [](const ScratchDir& root) {
             if (!have_strace()) return;
             // A Maildir of 1.0a: its content ids are listed again under the
             // id of now, when the export ends.
             write_base(root / "base", base_a());
             const std::string list_10a = put_list_of_10a(root);
             RunSetup s;
             s.prefix = traced({"-o", "/dev/null", "-P", root / "mail/.dorvex-exported", "-e", "trace=write", "-e",
                                "inject=write:error=ENOSPC"});
             const RunOutput run = run_build("dorvex-info", MAILDIR, root.path, s);
             EXPECT_EQ(run.status, 2);
             EXPECT_EQ(run.err, "dorvex-info: cannot write " + root.path + "/mail/.dorvex-exported: No space left on device\n" +
                                    summary(0, 4, 0));
         }},
        {"a file is dated as its message, and --seen delivers into cur/ as seen",
         [](const ScratchDir& root) {
             std::vector<Message> ms = base_a();
             ms[0].date_time = fixtures::dos_date(1996, 3, 15) | (14u << 11) | (30u << 5) | 1u;
             ms[1].date_time = (16u << 25) | (13u << 21) | (1u << 16);  // no date
             write_base(root / "base", ms);
             std::vector<std::string> args = MAILDIR;
             args.push_back("--seen");
             const RunOutput run = run_build("dorvex-info", args, root.path);
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(list_dir(root / "mail/new").size(), 0u);
             const std::vector<std::string> cur = list_dir(root / "mail/cur");
             ASSERT_EQ(cur.size(), 4u);
             for (const std::string& f : cur) {
                 EXPECT_EQ(f.substr(f.size() - 4), ":2,S") << f;
                 struct stat st;
                 ASSERT_EQ(::stat((root / "mail/cur/" + f).c_str(), &st), 0);
                 const std::string mail = text_of(root / "mail/cur/" + f);
                 if (mail.find("Subject: Welcome\n") != std::string::npos)
                     EXPECT_EQ(st.st_mtime, 826900202) << "1996-03-15 14:30:02 UTC";
                 else if (mail.find("\nDate: ") == std::string::npos)
                     EXPECT_GE(st.st_mtime, static_cast<time_t>(run.clock_before)) << "no date: the time of the export";
                 else
                     EXPECT_EQ(st.st_mtime, 826848000) << "1996-03-15 00:00:00 UTC";
             }
             if (!have_python()) return;
             const std::string flags = "import mailbox, sys\nbox = mailbox.Maildir(sys.argv[1], create=False)\n"
                                       "print(sorted(m.get_subdir() + ':' + m.get_flags() for m in box))\n";
             fixtures::write_file(root / "flags.py", fixtures::Bytes(flags.begin(), flags.end()));
             EXPECT_EQ(std::system(("python3 '" + root.path + "/flags.py' '" + root.path + "/mail' > '" + root.path +
                                    "/flags.out'").c_str()),
                       0);
             EXPECT_EQ(text_of(root / "flags.out"), "['cur:S', 'cur:S', 'cur:S', 'cur:S']\n");
         }},
        {"the export ends with a summary line, -q leaves it out, and a terminal sees the progress",
         [](const ScratchDir& root) {
             write_base(root / "base", base_a());
             std::vector<std::string> args = MAILDIR;
             args.push_back("-q");
             RunOutput run = run_build("dorvex-info", args, root.path);
             EXPECT_EQ(run.status, 0);
             EXPECT_EQ(run.out + run.err, "");
             EXPECT_EQ(delivered_files(root / "mail").size(), 4u);
             for (const char* option : {"-q", "--seen"}) {
                 run = run_build("dorvex-info", {"-C", "base", "export", "1", "--format", "mbox", option}, root.path);
                 EXPECT_EQ(run.status, 2) << option;
                 EXPECT_EQ(run.out, "") << option;
                 EXPECT_EQ(run.err, "dorvex-info: -q and --seen are for --format maildir\ntry 'dorvex-info --help'\n") << option;
             }
             if (!have_python()) return;
             // Standard error on a terminal: "0 of 4" at once, taken away at
             // the end (the terminal writes each line end as CR LF).
             write_base(root / "more", base_a());
             const std::string on_pty = "import os, pty, sys\npid, fd = pty.fork()\n"
                                        "if pid == 0:\n    os.execv(sys.argv[1], sys.argv[1:])\nout = b''\n"
                                        "while True:\n    try:\n        d = os.read(fd, 4096)\n"
                                        "    except OSError:\n        break\n    if not d:\n        break\n    out += d\n"
                                        "os.waitpid(pid, 0)\nsys.stdout.buffer.write(out)\n";
             fixtures::write_file(root / "on_pty.py", fixtures::Bytes(on_pty.begin(), on_pty.end()));
             RunSetup s;
             s.prefix = {"python3", root / "on_pty.py"};
             run = run_build("dorvex-info", {"-C", "more", "export", "1", "--format", "maildir", "-o", "mail2"}, root.path, s);
             // A slow run ticks more often: only the first tick and the
             // clear are fixed, with nothing but ticks between them.
             const std::string first = "\r0 of 4", last = "\r      \r4 delivered, 0 already there, 0 clashes\r\n";
             ASSERT_GE(run.out.size(), first.size() + last.size()) << run.out << run.err;
             EXPECT_EQ(run.out.substr(0, first.size()), first) << run.err;
             EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last) << run.err;
             std::string ticks = run.out.substr(first.size(), run.out.size() - first.size() - last.size());
             for (char n = '0'; n <= '4'; ++n)
                 for (size_t at; (at = ticks.find(std::string("\r") + n + " of 4")) != std::string::npos;)
                     ticks.erase(at, 7);
             EXPECT_EQ(ticks, "") << run.out;
             // What is counted is what the selection takes.
             run = run_build("dorvex-info", {"-C", "more", "export", "1", "--format", "maildir", "-o", "mail4", "--index", "1-2"},
                             root.path, s);
             EXPECT_EQ(run.out.substr(0, first.size()), "\r0 of 2") << run.out << run.err;
             // A line told while the progress shows takes it away first.
             write_base(root / "chrs", {message("Odd", {"CHRS: ODD-PAGE 2"}, "text")});
             run = run_build("dorvex-info", {"-C", "chrs", "--charset", "auto", "export", "1", "--format", "maildir", "-o", "mail3"},
                             root.path, s);
             const std::string told = "\r0 of 1\r      \rdorvex-info: message 0: CHRS ODD-PAGE 2 unknown, read as ";
             EXPECT_EQ(run.out.substr(0, told.size()), told) << run.err;
         }},
        {"text that looks like an encoded word reads as it is",
         [](const ScratchDir& root) {
             std::vector<Message> ms = {message("=?utf-8?B?SGFja2Vk?=", {}, "text")};
             ms[0].from = "=?utf-8?Q?Mallory?=";
             write_base(root / "base", ms);
             ASSERT_EQ(run_build("dorvex-info", MAILDIR, root.path).status, 0);
             const std::vector<std::string> files = delivered_files(root / "mail");
             ASSERT_EQ(files.size(), 1u);
             const std::string mail = text_of(files[0]);
             EXPECT_EQ(mail.substr(0, mail.find("Date:")),
                       "From: =?utf-8?B?PT91dGYtOD9RP01hbGxvcnk/PQ==?= <unknown@dorvex.invalid>\n"
                       "To: Bob Example <unknown@dorvex.invalid>\nSubject: =?utf-8?B?PT91dGYtOD9CP1NHRmphMlZrPz0=?=\n");
             if (!have_python()) return;
             const std::string back = read_back("maildir", root / "mail");
             EXPECT_EQ(back.substr(0, back.find(", \"text")),
                       "[\"=?utf-8?B?SGFja2Vk?=\", \"=?utf-8?Q?Mallory?= <unknown@dorvex.invalid>\"");
         }},
        {"header lines are folded at 78",
         [](const ScratchDir& root) {
             const std::string subject = "A subject of many words that runs on past the seventy-eight columns";
             const std::string word(70, 'x');
             std::vector<Message> ms = {
                 message(subject, {"PATH: 2:240/1100 2:240/1207 2:240/1300 2:5020/1 2:5020/2 2:5020/3 2:5020/4 2:5020/5"}, "a"),
                 message(word, {}, "b"),
             };
             ms[0].from = std::string(35, '\x81');  // "ü" 35 times: 70 bytes of UTF-8
             write_base(root / "base", ms);
             ASSERT_EQ(run_build("dorvex-info", MAILDIR, root.path).status, 0);
             for (const std::string& f : delivered_files(root / "mail")) {
                 const std::string mail = text_of(f);
                 for (const std::string& l : header_lines(mail)) EXPECT_LE(l.size(), 78u) << l;
             }
             if (!have_python()) return;
             const std::string back = read_back("maildir", root / "mail");
             std::string u;
             for (int i = 0; i < 35; ++i) u += "ü";
             // Python's address parser keeps the blank between two encoded
             // words (RFC 2047 6.2 says a reader drops it); its own decoder of
             // encoded words joins them.
             EXPECT_NE(back.find("[\"" + subject + "\", \"" + u.substr(0, 44) + " " + u.substr(44) + " <unknown@dorvex.invalid>\""),
                       std::string::npos)
                 << back;
             const std::string joined = "import email, email.header, sys\n"
                                        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                                        "print(str(email.header.make_header(email.header.decode_header(m['from']))))\n";
             for (const std::string& f : delivered_files(root / "mail")) {
                 const std::string mail = text_of(f);
                 if (mail.find("Subject: A subject") == std::string::npos) continue;
                 EXPECT_EQ(header_lines(mail)[1].rfind(" =?utf-8?B?", 0), 0u) << "the name in two words";
                 fixtures::write_file(root / "joined.py", fixtures::Bytes(joined.begin(), joined.end()));
                 EXPECT_EQ(std::system(("PYTHONIOENCODING=utf-8 python3 '" + root.path + "/joined.py' '" + f + "' > '" +
                                        root.path + "/joined.out'").c_str()),
                           0);
             }
             EXPECT_EQ(text_of(root / "joined.out"), u + " <unknown@dorvex.invalid>\n");
             EXPECT_NE(back.find("[\"" + word + "\", "), std::string::npos) << back;
             EXPECT_EQ(back.find("Defect"), std::string::npos) << back;
         }},
        {"References hold the whole chain, past a deleted message, the first and the last when long",
         [](const ScratchDir& root) {
             std::vector<Message> ms;
             auto id = [](int i) { return "2:240/1100 " + std::to_string(1000 + i); };
             auto msg_id = [](int i) { return "<2=3A240/1100." + std::to_string(1000 + i) + "@msgid.invalid>"; };
             for (int i = 0; i < 13; ++i) {
                 std::vector<std::string> control = {"MSGID: " + id(i)};
                 if (i) control.push_back("REPLY: " + id(i - 1));
                 ms.push_back(message("Thread " + std::to_string(i), control, "text"));
             }
             ms[1].flags = HDR_DELETED;
             write_base(root / "base", ms);
             const RunOutput run = run_build("dorvex-info", {"-C", "base", "export", "1", "--format", "mbox"}, root.path);
             EXPECT_EQ(run.status, 0);
             auto references = [&](int i) {
                 const size_t at = run.out.find("Message-ID: " + msg_id(i) + "\n");
                 const size_t r = run.out.find("References:", at);
                 return run.out.substr(r, run.out.find("\nMIME-Version", r) - r);
             };
             EXPECT_EQ(references(3), "References: " + msg_id(0) + "\n " + msg_id(1) + " " + msg_id(2));
             // Twelve ancestors: the first, and the last nine.
             std::string expected = "References: " + msg_id(0);
             for (int i = 3; i < 12; ++i) expected += (i % 2 ? "\n " : " ") + msg_id(i);
             EXPECT_EQ(references(12), expected);
         }},
        {"a file in tmp/ named by the zero key is removed, not delivered",
         [](const ScratchDir& root) {
             write_base(root / "base", base_a());
             ASSERT_EQ(run_build("dorvex-info", MAILDIR, root.path).status, 0);
             const std::string zero = std::string(32, '0') + ".dorvex";
             fixtures::write_file(root / ("mail/tmp/" + zero), fixtures::Bytes{'x', '\n'});
             const RunOutput run = run_build("dorvex-info", MAILDIR, root.path);
             EXPECT_EQ(run.status, 1);
             EXPECT_EQ(run.err, summary(0, 4, 0));
             EXPECT_EQ(list_dir(root / "mail/tmp").size(), 0u);
             EXPECT_EQ(delivered_files(root / "mail").size(), 4u);
         }},
        {"a Maildir whose new/ is a link into the base's folder is refused",
         [](const ScratchDir& root) {
             write_base(root / "base", base_a());
             fs::create_directories(root / "mail");
             fs::create_directory_symlink("../base", root / "mail/new");
             const Tree before = snapshot(root / "base");
             const RunOutput run = run_build("dorvex-info", MAILDIR, root.path);
             EXPECT_EQ(run.status, 2);
             EXPECT_EQ(run.err, "dorvex-info: " + root.path + "/mail/new/ is the message base's folder: no Maildir is made there\n");
             EXPECT_EQ(snapshot(root / "base"), before);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir root;
        row.check(root);
    }
}

// An interrupt from the moment the Maildir's lock is taken waits until
// the run's files are cleared away: while the files are written into tmp/
// (the run stops at the next message and delivers what it wrote), and
// while an earlier run's listed files are finished. A kill -9 leaves the
// lock file, which the next export removes.
TEST(InfoMail, InterruptsWaitForTheMaildirsFiles) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no signal at a call";
    std::vector<Message> ms;
    for (int i = 0; i < 5; ++i) ms.push_back(message("Message " + std::to_string(i), {}, "text " + std::to_string(i)));
    auto at_call = [](const std::string& call, const std::string& signal, int when) {
        RunSetup s;
        s.prefix = traced(concat({"-o", "/dev/null"}, kill_at(call, when, {}, {}, signal)));
        return s;
    };
    const struct {
        const char* name;
        const char* killed_at;  // a kill -9 first, where given
        const char* interrupted_at;
        int when;
        size_t delivered;  // by the interrupted run and those before it
    } rows[] = {
        // At the second file's date, set once its bytes are written: a
        // sanitizer's runtime makes writes of its own, but sets no dates.
        {"while the second file is made", nullptr, "utimensat", 2, 2},
        {"while an earlier run's listed files are renamed", "renameat2", "renameat2", 1, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir root;
        write_base(root / "base", ms);
        if (row.killed_at) {
            ASSERT_EQ(run_build("dorvex-info", MAILDIR, root.path, at_call(row.killed_at, "SIGKILL", 1)).status, -1);
            EXPECT_TRUE(fs::exists(root / "mail/.dorvex-maildir.lck"));
        }
        const RunOutput run = run_build("dorvex-info", MAILDIR, root.path, at_call(row.interrupted_at, "SIGINT", row.when));
        EXPECT_EQ(run.status, -1) << "not ended by its interrupt: " << run.err;
        EXPECT_EQ(list_dir(root / "mail"), (std::vector<std::string>{".dorvex-exported", "cur", "new", "tmp"}));
        EXPECT_EQ(list_dir(root / "mail/tmp").size(), 0u);
        EXPECT_EQ(list_dir(root / "mail/new").size(), row.delivered);
        const RunOutput rest = run_build("dorvex-info", MAILDIR, root.path);
        EXPECT_EQ(rest.err, summary(static_cast<int>(ms.size() - row.delivered), static_cast<int>(row.delivered), 0));
        EXPECT_EQ(list_dir(root / "mail/new").size(), ms.size());
        EXPECT_FALSE(fs::exists(root / "mail/.dorvex-maildir.lck"));
    }
    // A kill -9 in the middle of a batch (at the second file's date, as
    // above: a sanitizer's runtime writes too): the next export takes the
    // lock file over and removes it when done.
    ScratchDir root;
    write_base(root / "base", ms);
    ASSERT_EQ(run_build("dorvex-info", MAILDIR, root.path, at_call("utimensat", "SIGKILL", 2)).status, -1);
    EXPECT_TRUE(fs::exists(root / "mail/.dorvex-maildir.lck"));
    EXPECT_EQ(run_build("dorvex-info", MAILDIR, root.path).err, summary(5, 0, 0));
    EXPECT_EQ(list_dir(root / "mail"), (std::vector<std::string>{".dorvex-exported", "cur", "new", "tmp"}));
}

// An interrupt while the area is read for the links, at each read of the
// base's files in turn: no message is written with the part of
// its References read so far, and the rerun delivers it whole.
TEST(InfoMail, AnInterruptWhileTheLinksAreReadCutsNoReferences) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed: no signal at a call";
    std::vector<Message> ms;
    auto msg_id = [](int i) { return "<2=3A240/1100." + std::to_string(1000 + i) + "@msgid.invalid>"; };
    for (int i = 0; i < 5; ++i) {
        std::vector<std::string> control = {"MSGID: 2:240/1100 " + std::to_string(1000 + i)};
        if (i) control.push_back("REPLY: 2:240/1100 " + std::to_string(999 + i));
        ms.push_back(message("Thread " + std::to_string(i), control, "text"));
        // Only the last is due: its links are the first read.
        if (i < 4) ms.back().flags = HDR_EXPORTED;
    }
    // The header's References, to the line after them.
    auto references = [](const std::string& mail) {
        const size_t at = mail.find("References:");
        return at == std::string::npos ? mail : mail.substr(at, mail.find("\nMIME-Version", at) - at);
    };
    std::string whole = "References: " + msg_id(0);
    for (int i = 1; i < 4; ++i) whole += (i % 2 ? "\n " : " ") + msg_id(i);
    for (int when = 1; when <= 10; ++when) {
        SCOPED_TRACE("at read " + std::to_string(when));
        ScratchDir root;
        write_base(root / "base", ms);
        RunSetup s;
        s.prefix = traced({"-o", "/dev/null", "-e", "trace=pread64", "-e",
                           "inject=pread64:signal=SIGINT:when=" + std::to_string(when)});
        run_build("dorvex-info", MAILDIR, root.path, s);
        run_build("dorvex-info", MAILDIR, root.path);
        const std::vector<std::string> files = delivered_files(root / "mail");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(references(text_of(files[0])), whole);
    }
}

}  // namespace
}  // namespace dorvex::testing
