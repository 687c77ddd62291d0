// Dump file layout end to end: header lines, control lines, body lines,
// plain and compressed records, with -h, -k and -old.
#include <gtest/gtest.h>

#include "msgbase/header.h"
#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::kludge;
using fixtures::Message;
using fixtures::packed;
using fixtures::plain;

// These lines come from the fields a fixture message has by default, so a change to those defaults
// must be made here as well. The tests build a message, run a build on it in a fresh directory and
// compare the whole directory, input files included, with what is expected. Expected dumps are
// written with plain line feeds and go through crlf() just before the comparison.
const std::string HEAD = "From: Alice Example\nTo:   Bob Example\nSubj: Greetings\nDate: 15.03.96\n\n";

// A message with a control block, body control lines, empty, plain and
// compressed lines, quoted text and zero fill bits.
Message rich_message() {
    Message m;
    m.control = {plain("MSGID: 2:240/1 abcd0001"), kludge("PID: Test 1"), Bytes{0x80}, packed("CHRS: LATIN-1 2")};
    m.body = {
        packed("Hi Bob,"),
        plain(""),
        Bytes{0x80},
        kludge("Via 2:240/1"),
        packed(" BE> quoted text, with punctuation!"),
        packed("zero fill", false),
        Bytes{0x01, 0x01},
        plain("--- end"),
    };
    return m;
}

// In the control block ^A is put before the whole text of each record, so the 0x01 that PID brings
// along stays in the line. In the body a leading 0x01 is itself replaced by ^A, as the Via line
// shows.
const std::string RICH_CONTROL = "^AMSGID: 2:240/1 abcd0001\n^A\x01PID: Test 1\n^A\n^ACHRS: LATIN-1 2\n";
const std::string RICH_BODY_1 = "Hi Bob,\n\n\n";
const std::string RICH_BODY_2 = " BE> quoted text, with punctuation!\nzero fill  \n";

TEST(DumpLayout, Cases) {
    Message dated = Message{};
    dated.body = {plain("Hello")};
    // Larger than the piece a dump is gathered in before it is written, with
    // line feeds inside plain records.
    Message big;
    std::string big_dump = HEAD;
    for (int i = 0; i < 400; ++i) {
        std::string text = "line " + std::to_string(i) + std::string(50 + i % 50, i % 2 ? 'e' : 't');
        big.body.push_back(i % 3 ? packed(text) : plain(text + "\nbreak"));
        big_dump += i % 3 ? text + "\n" : text + "\nbreak\n";
    }
    const struct {
        const char* name;
        Message m;
        std::vector<std::string> options;
        std::string dump;
    } cases[] = {
        {"header lines and one body line", dated, {}, HEAD + "Hello\n"},
        {"-h: the file starts with the first line", dated, {"-h"}, "Hello\n"},
        {"everything", rich_message(), {},
         HEAD + RICH_CONTROL + RICH_BODY_1 + "^AVia 2:240/1\n" + RICH_BODY_2 + "^A\n--- end\n"},
        {"-k: no control line of either kind", rich_message(), {"-k"}, HEAD + RICH_BODY_1 + RICH_BODY_2 + "--- end\n"},
        {"-h -k", rich_message(), {"-H", "-K"}, RICH_BODY_1 + RICH_BODY_2 + "--- end\n"},
        // Old fashion counts the control line too: the last two records go unread.
        {"-old", rich_message(), {"-old"}, HEAD + RICH_CONTROL + RICH_BODY_1 + "^AVia 2:240/1\n" + RICH_BODY_2},
        {"a dump of 400 lines", big, {}, big_dump},
        {"-B: the same through the large buffer", big, {"-B"}, big_dump},
    };
    for (const char* build : ALL_BUILDS) {
        for (const auto& c : cases) {
            ScratchDir dir;
            Area a;
            fixtures::add_message(a, c.m);
            fixtures::write_area(dir.path, 1, a);
            std::vector<std::string> args = c.options;
            args.push_back("1");
            RunOutput run = run_build(build, args, dir.path);
            Bytes hdr = a.hdr;
            // Without -n and -r the run marks the message as done in the header file. Only this
            // byte of the one record may change.
            hdr[FLAGS_OFFSET] |= 0x11;
            std::string old = std::find(c.options.begin(), c.options.end(), "-old") != c.options.end()
                                  ? "Old-fashion!\n" : "";
            expect_run(run,
                       {"Dorvex v1.0a Begin\nOne message processed\nDorvex End.\n\n", old, 0,
                        {{"00000001.hdr", as_string(hdr)}, {"00000001.txt", as_string(a.txt)},
                         {"@0.DMP", crlf(c.dump)}}},
                       dir.path, std::string(build) + ": " + c.name);
        }
    }
}

TEST(DumpLayout, HeaderFieldsAndDates) {
    auto with = [](uint32_t date_time, std::string from, std::string to, std::string subj) {
        Message m;
        m.date_time = date_time;
        m.from = std::move(from);
        m.to = std::move(to);
        m.subj = std::move(subj);
        return m;
    };
    const std::string full_from(72, 'F'), full_to(72, 'T'), full_subj(76, 'S');
    const struct {
        Message m;
        std::string dump;
    } cases[] = {
        {with(fixtures::dos_date(1980, 1, 1), "a", "b", "c"), "From: a\nTo:   b\nSubj: c\nDate: 01.01.80\n\n"},
        {with(fixtures::dos_date(1999, 3, 5), "", "", ""), "From: \nTo:   \nSubj: \nDate: 05.03.99\n\n"},
        {with(fixtures::dos_date(2000, 1, 1), "x", "y", "z"), "From: x\nTo:   y\nSubj: z\nDate: 01.01.100\n\n"},
        {with(fixtures::dos_date(2005, 3, 5) | 0xFFFF, "x", "y", "z"), "From: x\nTo:   y\nSubj: z\nDate: 05.03.105\n\n"},
        // Fields are written as read, without a range test.
        {with(0xFFFF0000u, "x", "y", "z"), "From: x\nTo:   y\nSubj: z\nDate: 31.15.207\n\n"},
        // A field without a NUL ends at its last byte.
        {with(0, full_from, full_to, full_subj),
         "From: " + full_from + "\nTo:   " + full_to + "\nSubj: " + full_subj + "\nDate: 00.00.80\n\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Area a;
        fixtures::add_message(a, c.m);
        fixtures::write_area(dir.path, 1, a);
        RunOutput run = run_build("dorvex3", {"-n", "-r", "1"}, dir.path);
        expect_run(run,
                   {"Dorvex v1.0a Begin\nOne message processed\nDorvex End.\n\n", "", 0,
                    {{"00000001.hdr", as_string(a.hdr)}, {"00000001.txt", as_string(a.txt)},
                     {"@0.DMP", crlf(c.dump)}}},
                   dir.path, c.dump);
    }
}

TEST(DumpLayout, TextOutsideTheFileGivesEmptyLines) {
    Message past;
    past.control = {plain("never read")};
    past.body = {plain("never read either")};
    // Set by hand so that the dump's length depends on the count alone: three lines are asked for,
    // no text can be read, and three empty lines come out. The control block, also unreadable,
    // adds none.
    past.line_count = 3;
    past.text_offset = 0xFFFFFFF0u;  // far past the end
    Message none;
    none.control = {plain("ID: 1")};
    none.body = {plain("not counted")};
    // A count of 0 stops the body before its first record, but the control block is not counted
    // and is still written.
    none.line_count = 0;
    for (const char* build : ALL_BUILDS) {
        ScratchDir dir;
        Area a;
        fixtures::add_message(a, past);
        fixtures::add_message(a, none);
        fixtures::write_area(dir.path, 1, a);
        // Both messages go through one run, so the second also shows that unreadable text in the
        // first doesn't end the export.
        RunOutput run = run_build(build, {"-n", "-r", "-h", "1"}, dir.path);
        expect_run(run,
                   {"Dorvex v1.0a Begin\n2 messages processed\nDorvex End.\n\n", "", 0,
                    {{"00000001.hdr", as_string(a.hdr)}, {"00000001.txt", as_string(a.txt)},
                     {"@0.DMP", crlf("\n\n\n")}, {"@1.DMP", crlf("^AID: 1\n")}}},
                   dir.path, build);
    }
}

}  // namespace
}  // namespace dorvex::testing
