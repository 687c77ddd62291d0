// The export run end to end: selection by flag bits, dump files, marks in
// the header file, the console lines and the exit status of all builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;
using fixtures::plain;

const std::string BANNER = "Dorvex v1.0a Begin\n";
const std::string END = "Dorvex End.\n\n";
const std::string HDR = "0000000a.hdr", TXT = "0000000a.txt";

Message message(const std::string& subj, uint16_t flags, const std::string& body) {
    Message m;
    m.subj = subj;
    m.flags = flags;
    m.body = {plain(body)};
    return m;
}

// The dump of a message made by message() above.
std::string dump_of(const std::string& subj, const std::string& body) {
    return crlf("From: Alice Example\nTo:   Bob Example\nSubj: " + subj + "\nDate: 15.03.96\n\n" + body + "\n");
}

// Four messages: a plain one, a deleted one, an exported one, a plain one.
Area mixed_area() {
    Area a;
    fixtures::add_message(a, message("first", 0, "one"));
    fixtures::add_message(a, message("deleted", HDR_DELETED, "two"));
    fixtures::add_message(a, message("exported", HDR_EXPORTED, "three"));
    fixtures::add_message(a, message("deleted and exported", HDR_DELETED | HDR_EXPORTED, "four"));
    fixtures::add_message(a, message("last", HDR_HAS_CONTROL, "five"));
    return a;
}

// The header file with bits ORed into the flags of some records.
std::string marked(Bytes hdr, std::initializer_list<std::pair<int, uint16_t>> marks) {
    for (auto [index, bits] : marks) {
        size_t at = static_cast<size_t>(index) * HEADER_SIZE + FLAGS_OFFSET;
        uint16_t f = static_cast<uint16_t>(hdr[at] | (hdr[at + 1] << 8) | bits);
        hdr[at] = static_cast<uint8_t>(f);
        hdr[at + 1] = static_cast<uint8_t>(f >> 8);
    }
    return as_string(hdr);
}

// The outcome lines, as RunSummary pins them.
const std::string NONE = "No messages processed\n", ONE = "One message processed\n";

TEST(ExportRun, SelectionAndMarks) {
    const Area a = mixed_area();
    const std::string d_first = dump_of("first", "one"), d_last = dump_of("last", "five"),
                      d_exported = dump_of("exported", "three");
    const std::string TWO = "2 messages processed\n", THREE = "3 messages processed\n";
    const struct {
        const char* name;
        std::vector<std::string> options;
        Tree dumps;
        std::string hdr;
        std::string outcome;
    } cases[] = {
        {"defaults", {}, {{"@0.DMP", d_first}, {"@1.DMP", d_last}}, marked(a.hdr, {{0, 0x11}, {4, 0x11}}), TWO},
        {"-i takes the exported one too, never a deleted one", {"-i"},
         {{"@0.DMP", d_first}, {"@1.DMP", d_exported}, {"@2.DMP", d_last}},
         marked(a.hdr, {{0, 0x11}, {2, 0x11}, {4, 0x11}}), THREE},
        {"-n marks exported only", {"-n"}, {{"@0.DMP", d_first}, {"@1.DMP", d_last}},
         marked(a.hdr, {{0, 0x10}, {4, 0x10}}), TWO},
        {"-r marks deleted only", {"-R"}, {{"@0.DMP", d_first}, {"@1.DMP", d_last}},
         marked(a.hdr, {{0, 0x01}, {4, 0x01}}), TWO},
        {"-n -r leave the header file alone", {"-N", "-r"}, {{"@0.DMP", d_first}, {"@1.DMP", d_last}},
         as_string(a.hdr), TWO},
        {"-i -n: the exported one keeps its bit", {"-I", "-n"},
         {{"@0.DMP", d_first}, {"@1.DMP", d_exported}, {"@2.DMP", d_last}},
         marked(a.hdr, {{0, 0x10}, {2, 0x10}, {4, 0x10}}), THREE},
    };
    for (const char* build : ALL_BUILDS) {
        for (const auto& c : cases) {
            ScratchDir dir;
            fixtures::write_area(dir.path, 10, a);
            std::vector<std::string> args = c.options;
            args.push_back("10");
            RunOutput run = run_build(build, args, dir.path);
            Tree tree = c.dumps;
            tree[HDR] = c.hdr;
            tree[TXT] = as_string(a.txt);
            expect_run(run, {BANNER + c.outcome + END, "", 0, tree}, dir.path, std::string(build) + ": " + c.name);
        }
    }
}

TEST(ExportRun, SecondRunPassesOverWhatTheFirstMarked) {
    Area a = mixed_area();
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, a);
        RunOutput first = run_build(build, {"10"}, dir.path);
        EXPECT_EQ(first.status, 0);
        Tree after_first = snapshot(dir.path);
        RunOutput second = run_build(build, {"10"}, dir.path);
        expect_run(second, {BANNER + NONE + END, "", 1, after_first}, dir.path, build);
    }
}

TEST(ExportRun, OutputDirectoryAndExtension) {
    Area a;
    fixtures::add_message(a, message("only", 0, "text"));
    const std::string d = dump_of("only", "text");
    const std::string hdr = marked(a.hdr, {{0, 0x11}});
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool make_out;
        std::string out;
        Tree files;
        std::string header;
    } cases[] = {
        {"into a subdirectory", {"10", "out"}, true, ONE, {{"out", "<dir>"}, {"out/@0.DMP", d}}, hdr},
        // As the arguments 5, a and b select area 5 and the directory b.
        {"the last directory argument wins", {"10", "x", "out"}, true, ONE,
         {{"out", "<dir>"}, {"out/@0.DMP", d}}, hdr},
        {"extension TXT", {"-eTXT", "10", "out"}, true, ONE, {{"out", "<dir>"}, {"out/@0.TXT", d}}, hdr},
        {"later -e wins", {"-eTXT", "-ELOG", "10", "out"}, true, ONE,
         {{"out", "<dir>"}, {"out/@0.LOG", d}}, hdr},
        // The dump path ends in a dot, which the file system drops, as DOS does.
        {"empty extension", {"-e", "10", "out"}, true, ONE, {{"out", "<dir>"}, {"out/@0", d}}, hdr},
        {"empty extension, and the console shows the dot", {"-e", "10", "missing"}, false,
         "Can't create missing\\@0.\n" + ONE, {}, as_string(a.hdr)},
        {"a directory ending in a backslash", {"10", "out\\"}, true, ONE,
         {{"out", "<dir>"}, {"out/@0.DMP", d}}, hdr},
        {"a missing directory: counted, unmarked, nothing written", {"10", "missing"}, false,
         "Can't create missing\\@0.DMP\n" + ONE, {}, as_string(a.hdr)},
    };
    for (const char* build : ALL_BUILDS) {
        for (const auto& c : cases) {
            ScratchDir dir;
            fixtures::write_area(dir.path, 10, a);
            if (c.make_out) std::filesystem::create_directory(dir / "out");
            RunOutput run = run_build(build, c.args, dir.path);
            Tree tree = c.files;
            tree[HDR] = c.header;
            tree[TXT] = as_string(a.txt);
            expect_run(run, {BANNER + c.out + END, "", 0, tree}, dir.path, std::string(build) + ": " + c.name);
        }
    }
}

TEST(ExportRun, MissingAndUnusableAreaFiles) {
    Area a;
    fixtures::add_message(a, message("only", 0, "text"));
    const std::string FATAL = "Fatal error during processing\n";
    const std::string hdr = as_string(a.hdr), txt = as_string(a.txt);
    const struct {
        const char* name;
        Tree files;             // the area's files before the run
        bool read_only_header;
        std::vector<std::string> args;
        std::string out;
        int status;
        Tree after;             // everything the run leaves
    } cases[] = {
        {"no header file: its line only, fatal", {{TXT, txt}}, false, {"10"}, "Can't open 0000000a.hdr\n" + FATAL, 2,
         {{TXT, txt}}},
        {"no text file: no message taken, the header file untouched", {{HDR, hdr}}, false, {"10"},
         "Can't open 0000000a.txt\n" + NONE, 1, {{HDR, hdr}}},
        {"a read-only header file does not open", {{HDR, hdr}, {TXT, txt}}, true, {"10"},
         "Can't open 0000000a.hdr\n" + FATAL, 2, {{HDR, hdr}, {TXT, txt}}},
        {"... even when nothing would be marked", {{HDR, hdr}, {TXT, txt}}, true, {"-n", "-r", "10"},
         "Can't open 0000000a.hdr\n" + FATAL, 2, {{HDR, hdr}, {TXT, txt}}},
        {"an empty header file", {{HDR, ""}, {TXT, ""}}, false, {"10"}, NONE, 1, {{HDR, ""}, {TXT, ""}}},
        {"upper-case names, as copied from DOS", {{"0000000A.HDR", hdr}, {"0000000A.TXT", txt}}, false, {"10"}, ONE, 0,
         {{"0000000A.HDR", marked(a.hdr, {{0, 0x11}})}, {"0000000A.TXT", txt}, {"@0.DMP", dump_of("only", "text")}}},
    };
    for (const char* build : ALL_BUILDS) {
        for (const auto& c : cases) {
            ScratchDir dir;
            for (const auto& [name, bytes] : c.files) fixtures::write_file(dir / name, Bytes(bytes.begin(), bytes.end()));
            if (c.read_only_header) ::chmod((dir / HDR).c_str(), 0444);
            expect_run(run_build(build, c.args, dir.path), {BANNER + c.out + END, "", c.status, c.after}, dir.path,
                       std::string(build) + ": " + c.name);
        }
    }
}

TEST(ExportRun, TrailingPieceOfTheHeaderFileIsNoRecord) {
    Area a;
    fixtures::add_message(a, message("only", 0, "text"));
    Bytes hdr = a.hdr;
    for (int i = 0; i < 100; ++i) hdr.push_back(static_cast<uint8_t>(i));
    Bytes expected_hdr = hdr;
    expected_hdr[FLAGS_OFFSET] = 0x11;
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir;
        fixtures::write_file(dir / HDR, hdr);
        fixtures::write_file(dir / TXT, a.txt);
        expect_run(run_build(build, {"10"}, dir.path),
                   {BANNER + "Ignoring 100 bytes at the end of 0000000a.hdr\n" + ONE + END, "", 0,
                    {{HDR, as_string(expected_hdr)}, {TXT, as_string(a.txt)}, {"@0.DMP", dump_of("only", "text")}}},
                   dir.path, build);
    }
}

TEST(ExportRun, DebugAndBufferLines) {
    Area a;
    fixtures::add_message(a, message("skipped", HDR_DELETED, "x"));
    fixtures::add_message(a, message("taken", 0, "y"));
    const std::string hdr = marked(a.hdr, {{1, 0x11}});
    for (const char* build : ALL_BUILDS) {
        const std::string size = std::string(build) == "dorvex" ? "32767" : "16834";
        const struct {
            std::vector<std::string> args;
            std::string out;
        } cases[] = {
            {{"-D", "10"},
             "Debug mode, area 10\nRead hdr from 0, now at 252\nRead hdr from 252, now at 504\n"
             "Writing header back to 252 and restoring to 504\n"},
            {{"-D", "-B", "10"},
             "Debug mode, area 10\n" + size + "k buffer set for 0000000a.txt\nRead hdr from 0, now at 252\n"
             "Read hdr from 252, now at 504\n" + size + "k buffer set for .\\@0.DMP\n"
             "Writing header back to 252 and restoring to 504\n"},
            {{"-B", "10"}, ""},
        };
        for (const auto& c : cases) {
            ScratchDir dir;
            fixtures::write_area(dir.path, 10, a);
            expect_run(run_build(build, c.args, dir.path),
                       {BANNER + c.out + ONE + END, "", 0,
                        {{HDR, hdr}, {TXT, as_string(a.txt)}, {"@0.DMP", dump_of("taken", "y")}}},
                       dir.path, build);
        }
    }
}

}  // namespace
}  // namespace dorvex::testing
