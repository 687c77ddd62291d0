// dorvex-info on the faults a new user met: errors that say why, files of
// the base that are no regular files, a closed standard output, and
// selections that contradict each other. Each is a row: the exact bytes on
// standard output and standard error, the exit status, and the base as it
// was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

const std::string TRY = "try 'dorvex-info --help'\n";
const std::string AREAS_HEAD = "AREA\tSTEM\tHDR\tTXT\tRECORDS\tDELETED\tEXPORTED\tDUE\tDUE_WITH_I\tNAME\n";
const std::string AREA_0 = "0\t00000000\tno\tno\t0\t0\t0\t0\t0\tNetmail\n";
const std::string AREA_2 = "2\t00000002\tno\tno\t0\t0\t0\t0\t0\tEmpty\n";
const std::string LIST_ROW = "0\t---\t1996-03-15\t00:00:00\t1\tAlice Example\tBob Example\tHello\n";
const std::string LIST = "INDEX\tFLAGS\tDATE\tTIME\tLINES\tFROM\tTO\tSUBJECT\n" + LIST_ROW;

// confcfg4.dat with the names, and one message, the list's row, in each
// of areas 1 to last.
void write_named_base(const std::string& dir, const std::vector<std::string>& names, int last) {
    fixtures::write_file(dir + "/confcfg4.dat", fixtures::area_config(static_cast<uint32_t>(names.size() - 1), names));
    Area a;
    Message m;
    m.subj = "Hello";
    m.body = {fixtures::plain("hi")};
    fixtures::add_message(a, m);
    for (int area = 1; area <= last; ++area) fixtures::write_area(dir, area, a);
}

void write_base(const std::string& dir) { write_named_base(dir, {"Netmail", "Net Talk", "Empty"}, 1); }

// A file of the base put in the place of one the base holds.
void replace(const std::string& dir, const char* name, void (*make)(const std::string& path)) {
    const std::string path = dir + "/" + name;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    make(path);
}

struct Fault {
    const char* name;
    void (*prepare)(const std::string& dir);
    std::vector<std::string> args;
    std::string out, err;
    int status;
    bool as_nobody = false;  // as an ordinary user, for whom a mode of 000 means no access
    unsigned closed = 0;     // the standard streams closed, as RunSetup takes them
};

// The rows that need another user are run only by root; without it the
// test shows as skipped, naming them, once the others are run.
void run_faults(const std::vector<Fault>& faults) {
    std::string skipped;
    for (const Fault& f : faults) {
        if (f.as_nobody && ::geteuid() != 0) {
            skipped += skipped.empty() ? f.name : std::string("; ") + f.name;
            continue;
        }
        ScratchDir dir;
        write_base(dir.path);
        if (f.prepare) f.prepare(dir.path);
        // A FIFO or a device in the base is not read for its snapshot: then
        // only its names are compared.
        bool plain_files = true;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
            plain_files &= e.is_directory() || e.symlink_status().type() == std::filesystem::file_type::regular;
        const Tree before = plain_files ? snapshot(dir.path) : Tree{};
        const std::vector<std::string> names = list_dir(dir.path);
        RunSetup setup;
        // A run that waits on a FIFO is ended, and fails its row, instead of
        // holding up the suite.
        setup.prefix = {"timeout", "60"};
        setup.closed = f.closed;
        if (f.as_nobody) {
            setup.uid = 65534;
            ::chmod(dir.path.c_str(), 0755);
        }
        const RunOutput run = run_build("dorvex-info", f.args, dir.path, setup);
        EXPECT_EQ(run.out, f.out) << f.name;
        EXPECT_EQ(run.err, f.err) << f.name;
        EXPECT_EQ(run.status, f.status) << f.name;
        EXPECT_EQ(list_dir(dir.path), names) << f.name << ": the base changed";
        if (plain_files) {
            EXPECT_EQ(snapshot(dir.path), before) << f.name << ": the base changed";
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "not running as root: " << skipped;
}

void hdr_folder(const std::string& dir) {
    replace(dir, "00000001.hdr", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); });
}
void hdr_mode_000(const std::string& dir) { ASSERT_EQ(::chmod((dir + "/00000001.hdr").c_str(), 0), 0); }
void hdr_fifo(const std::string& dir) {
    replace(dir, "00000001.hdr", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); });
}
void txt_fifo(const std::string& dir) {
    replace(dir, "00000001.txt", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); });
}
void hdr_dev_zero(const std::string& dir) {
    replace(dir, "00000001.hdr", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); });
}
void txt_dev_zero(const std::string& dir) {
    replace(dir, "00000001.txt", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); });
}

const char* const NOT_REGULAR_HDR = "dorvex-info: cannot open 00000001.hdr: not a regular file\n";
const std::string AREA_1_UNREAD = "1\t00000001\tno\tyes\t0\t0\t0\t0\t0\tNet Talk\n";

// The system's reason in every failed open and write; an unreadable header
// file in areas is told and fails the run; a header or text file that is
// no regular file is refused at once.
TEST(InfoFaults, ErrorsSayWhy) {
    run_faults({
        {"a header file that is a folder", hdr_folder, {"list", "1"}, "",
         "dorvex-info: cannot open 00000001.hdr: Is a directory\n", 2},
        {"areas with a header file that is a folder", hdr_folder, {"areas"}, AREAS_HEAD + AREA_0 + AREA_1_UNREAD + AREA_2,
         "dorvex-info: cannot open 00000001.hdr: Is a directory\n", 2},
        {"a header file of mode 000", hdr_mode_000, {"list", "Net Talk"}, "",
         "dorvex-info: cannot open 00000001.hdr: Permission denied\n", 2, true},
        {"areas with a header file of mode 000", hdr_mode_000, {"areas"}, AREAS_HEAD + AREA_0 + AREA_1_UNREAD + AREA_2,
         "dorvex-info: cannot open 00000001.hdr: Permission denied\n", 2, true},
        {"areas with a FIFO for a header file", hdr_fifo, {"areas"}, AREAS_HEAD + AREA_0 + AREA_1_UNREAD + AREA_2,
         NOT_REGULAR_HDR, 2},
        {"a FIFO for a header file", hdr_fifo, {"list", "1"}, "", NOT_REGULAR_HDR, 2},
        {"a FIFO for a text file", txt_fifo, {"show", "1", "0"}, "",
         "dorvex-info: cannot open 00000001.txt: not a regular file\n", 2},
        {"/dev/zero for a header file", hdr_dev_zero, {"list", "1"}, "", NOT_REGULAR_HDR, 2},
        {"/dev/zero for a text file", txt_dev_zero, {"export", "1", "--format", "mbox"}, "",
         "dorvex-info: cannot open 00000001.txt: not a regular file\n", 2},
        {"a full disk", nullptr, {"export", "1", "--format", "jsonl", "-o", "/dev/full"}, "",
         "dorvex-info: cannot write /dev/full: No space left on device\n", 2},
        {"-C to a file", nullptr, {"-C", "confcfg4.dat", "areas"}, "",
         "dorvex-info: cannot change to confcfg4.dat: Not a directory\n", 2},
        {"-C to a folder of mode 000", [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "/shut").c_str(), 0), 0); },
         {"-C", "shut", "areas"}, "", "dorvex-info: cannot change to shut: Permission denied\n", 2, true},
        {"the unknown command named", nullptr, {"lsit", "1"}, "", "dorvex-info: unknown command lsit\n" + TRY, 2},
    });
}

// With standard output closed, the hint names what works for the command:
// -o for export; a redirect for the others, which take no -o.
TEST(InfoFaults, AClosedStandardOutputHintsWhatWorks) {
    const std::string redirect = "dorvex-info: standard output is closed; send it to a file with a redirect (>FILE)\n";
    run_faults({
        {"areas", nullptr, {"areas"}, "", redirect, 2, false, 2},
        {"list", nullptr, {"list", "1"}, "", redirect, 2, false, 2},
        {"show", nullptr, {"show", "1", "0"}, "", redirect, 2, false, 2},
        {"--help", nullptr, {"--help"}, "", redirect, 2, false, 2},
        {"export", nullptr, {"export", "1", "--format", "mbox"}, "",
         "dorvex-info: standard output is closed; name a file with -o\n", 2, false, 2},
    });
}

// Two selections that contradict each other are a usage error, wherever
// they stand; one given twice is one.
TEST(InfoFaults, ContradictorySelections) {
    const std::string msg = " contradict each other: give one of --due, -i and --all\n";
    run_faults({
        {"--due --all", nullptr, {"list", "1", "--due", "--all"}, "", "dorvex-info: --due and --all" + msg + TRY, 2},
        {"--all -i", nullptr, {"export", "1", "--format", "jsonl", "--all", "-i"}, "",
         "dorvex-info: --all and -i" + msg + TRY, 2},
        {"-i before the command, --due after", nullptr, {"-i", "list", "1", "--due"}, "",
         "dorvex-info: -i and --due" + msg + TRY, 2},
        {"--due twice", nullptr, {"list", "1", "--due", "--due"}, LIST, "", 0},
    });
}

// One message a code page: its CHRS line and its subject in that page.
struct Chrs {
    const char* chrs;
    std::string subject;  // the page's bytes
    std::string utf8;     // what they are
};

const Chrs REAL_PAGES[] = {
    {"UTF-8 4", "Gr\xC3\xBC\xC3\x9F" "e", "Grüße"},
    {"CP1251 2", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
    {"KOI8-R 2", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
    {"CP852 2", "\x9D\xA2" "d\xAB", "Łódź"},
    {"CP865 2", "\x92r\x9B", "Ærø"},
    {"LATIN-2 2", "\xA3\xF3" "d\xBC", "Łódź"},
    {"ISO-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет"},
    {"CP1252 2", "\x80uro", "€uro"},
};

void write_pages(const std::string& dir) {
    Area a;
    for (const Chrs& p : REAL_PAGES) {
        Message m;
        m.subj = p.subject;
        m.control = {fixtures::plain(std::string("\x01" "CHRS: ") + p.chrs)};
        m.body = {fixtures::plain(p.subject)};
        fixtures::add_message(a, m);
    }
    // Two of a code page nobody knows: told once, at the first.
    for (const char* subj : {"\x8e" "rger", "Caf\x82"}) {
        Message m;
        m.subj = subj;
        m.control = {fixtures::plain("\x01" "CHRS: FOO 2")};
        fixtures::add_message(a, m);
    }
    fixtures::write_area(dir, 1, a);
}

std::string row(size_t index, const std::string& subject, int lines) {
    return std::to_string(index) + "\t--C\t1996-03-15\t00:00:00\t" + std::to_string(lines) +
           "\tAlice Example\tBob Example\t" + subject + "\n";
}

// The code pages of CHRS lines real bases carry, read through the system's
// converter; one nobody knows told once a run, read as the fallback.
TEST(InfoFaults, CodePagesRealBasesCarry) {
    ScratchDir dir;
    write_pages(dir.path);
    const Tree before = snapshot(dir.path);
    std::string rows = "INDEX\tFLAGS\tDATE\tTIME\tLINES\tFROM\tTO\tSUBJECT\n";
    for (size_t i = 0; i < std::size(REAL_PAGES); ++i) rows += row(i, REAL_PAGES[i].utf8, 1);
    const size_t foo = std::size(REAL_PAGES);
    const std::string foo_rows = row(foo, "Ärger", 0) + row(foo + 1, "Café", 0);
    const std::string told = "dorvex-info: message " + std::to_string(foo) + ": CHRS FOO 2 unknown, read as ";

    RunOutput run = run_build("dorvex-info", {"--charset", "auto", "list", "1"}, dir.path);
    EXPECT_EQ(run.out, rows + foo_rows);
    EXPECT_EQ(run.err, told + "cp437\n");
    EXPECT_EQ(run.status, 0);

    // Each message's body in an export; the unknown one read as auto:CS says.
    run = run_build("dorvex-info", {"--charset", "auto:cp850", "export", "1", "--format", "jsonl", "-k"}, dir.path);
    EXPECT_EQ(run.err, told + "cp850\n");
    for (const Chrs& p : REAL_PAGES)
        EXPECT_NE(run.out.find("\"subject\":\"" + p.utf8 + "\",") , std::string::npos) << p.chrs << ": " << run.out;
    for (const Chrs& p : REAL_PAGES)
        EXPECT_NE(run.out.find("\"body\":[\"" + p.utf8 + "\"]"), std::string::npos) << p.chrs;

    // show tells it too.
    run = run_build("dorvex-info", {"--charset", "auto", "show", "1", std::to_string(foo + 1), "-k"}, dir.path);
    EXPECT_EQ(run.err, "dorvex-info: message " + std::to_string(foo + 1) + ": CHRS FOO 2 unknown, read as cp437\n");

    // --charset takes the same names, in any case.
    const struct {
        const char* charset;
        size_t index;
    } named[] = {{"CP1251", 1}, {"koi8-r", 2}, {"LATIN-2", 5}, {"iso-8859-2", 5}, {"utf-8", 0}, {"Cp852", 3}};
    for (const auto& n : named) {
        run = run_build("dorvex-info", {"--charset", n.charset, "list", "1", "--index", std::to_string(n.index)}, dir.path);
        EXPECT_EQ(run.out, rows.substr(0, rows.find('\n') + 1) + row(n.index, REAL_PAGES[n.index].utf8, 1)) << n.charset;
        EXPECT_EQ(run.status, 0) << n.charset << ": " << run.err;
    }
    EXPECT_EQ(snapshot(dir.path), before);
}

// A name as areas shows it, in UTF-8, is the conference's name: converted
// into the base's code page, then looked up as the exporters look it up
// (A to Z alone folded). The raw bytes are still taken.
TEST(InfoFaults, NamesAsAreasShowsThem) {
    auto base = [](const std::string& dir) { write_named_base(dir, {"Netmail", "\x8e" "rger Talk", "Caf\x82 Corner"}, 2); };
    auto latin1 = [](const std::string& dir) { write_named_base(dir, {"Netmail", "Caf\xe9 Corner"}, 1); };
    run_faults({
        {"as areas shows it", base, {"list", "Ärger Talk"}, LIST, "", 0},
        {"another one", base, {"show", "Café Corner", "0", "-k", "-h"}, "hi\n", "", 0},
        {"A to Z in another case", base, {"list", "ÄRGER TALK"}, LIST, "", 0},
        {"the raw bytes of the base", base, {"list", "\x8e" "rger Talk"}, LIST, "", 0},
        {"no other letter folded, as the exporters look it up", base, {"list", "ärger talk"}, "",
         "dorvex-info: no conference named 'ärger talk' in confcfg4.dat\n", 2},
        {"a name the code page cannot hold", base, {"list", "Привет"}, "",
         "dorvex-info: no conference named 'Привет' in confcfg4.dat\n", 2},
        {"in the code page --charset names", latin1, {"--charset", "iso-8859-1", "list", "Café Corner"},
         LIST, "", 0},
        {"auto:CS takes CS", latin1, {"--charset", "auto:iso-8859-1", "list", "café corner"},
         LIST, "", 0},
    });
}

// A Maildir that cannot be made says why.
TEST(InfoFaults, AMaildirThatCannotBeMadeSaysWhy) {
    const struct {
        const char* name;
        const char* output;
        const char* folder;  // the one told
        const char* reason;
        bool as_nobody;
    } cases[] = {
        {"a file where the folder goes", "plain", "plain", "Not a directory", false},
        {"under a file", "plain/mail", "plain/mail", "Not a directory", false},
        {"in a folder of mode 555", "shut/mail", "shut/mail", "Permission denied", true},
    };
    std::string skipped;
    for (const auto& c : cases) {
        if (c.as_nobody && ::geteuid() != 0) {
            skipped += skipped.empty() ? c.name : std::string("; ") + c.name;
            continue;
        }
        ScratchDir dir;
        write_base(dir.path);
        ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
        fixtures::write_file(dir / "work/plain", fixtures::Bytes{'x'});
        ASSERT_EQ(::mkdir((dir / "work/shut").c_str(), 0555), 0);
        ::chmod(dir.path.c_str(), 0755);
        RunSetup setup;
        if (c.as_nobody) setup.uid = 65534;
        const RunOutput run =
            run_build("dorvex-info", {"-C", "..", "export", "1", "--format", "maildir", "-o", c.output}, dir / "work", setup);
        // The folder as the export names it: made whole from where it was run.
        const std::string work = std::filesystem::canonical(dir / "work").string();
        EXPECT_EQ(run.err, "dorvex-info: cannot make the folder " + work + "/" + c.folder + ": " + c.reason + "\n") << c.name;
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_EQ(list_dir(dir / "work"), (std::vector<std::string>{"plain", "shut"})) << c.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << "not running as root: " << skipped;
}

}  // namespace
}  // namespace dorvex::testing
