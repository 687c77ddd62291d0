// Reading one message's text: line records, the control block and the
// counted body lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/message_base.h"
#include "msgbase/huffman.h"
#include "msgbase/text.h"
#include "support/run_program.h"

namespace dorvex {
namespace {

using fixtures::Bytes;
using fixtures::packed;

// One call of collect(): the kind of line and a copy of its text. The defaulted comparison lets a
// whole vector of them be checked with one EXPECT_EQ.
struct Seen {
    LineKind kind;
    std::string text;
    bool operator==(const Seen&) const = default;
};

// GoogleTest prints the contents of two differing vectors through this operator.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    // Indexed by the numeric value of LineKind, so the strings have to stand in the order of its
    // enumerators.
    static const char* names[] = {"CONTROL_BLOCK", "BODY_CONTROL", "BODY"};
    return os << names[s.kind] << " \"" << s.text << "\"";
}

// The callback handed to read_message_text(); context is the vector passed along with it. The text
// goes into a std::string at once, so nothing here depends on how long the pointer stays good.
void collect(void* context, LineKind kind, const char* text, size_t length) {
    // Holds when the text ends in a NUL right after its last character and has none before it.
    EXPECT_EQ(length, std::strlen(text));
    static_cast<std::vector<Seen>*>(context)->push_back({kind, text});
}

struct TextRun {
    std::vector<Seen> lines;
    int64_t end_pos;  // where the stream stands afterwards
};

// Reads one message from a text file holding `txt`, starting at text_offset.
TextRun read_text(const Bytes& txt, uint16_t flags, uint16_t line_count, bool new_style,
                  uint32_t text_offset = 0) {
    build_decode_tree();
    testing::ScratchDir dir;
    fixtures::write_file(dir / "t.txt", txt);
    Stream* s = open_base_file((dir / "t.txt").c_str(), OpenMode::READ);
    EXPECT_NE(s, nullptr);
    fixtures::Message m;
    m.flags = flags;
    Bytes raw = fixtures::header_record(m, line_count, text_offset);
    MessageHeader record;
    // The flags, the line count and the text offset reach the reader through these raw header
    // bytes; the style is passed separately.
    std::copy(raw.begin(), raw.end(), record.bytes);
    TextRun run;
    LineBuffer line;
    seek_message_text(s, record);
    read_message_text(s, record, new_style, &line, collect, &run.lines);
    // Taken before the close and counted from the start of the file: with text_offset 0 it is the
    // number of bytes consumed.
    run.end_pos = stream_tell(s);
    stream_close(s);
    return run;
}

constexpr uint16_t CTRL = HDR_HAS_CONTROL;
constexpr LineKind CB = LINE_CONTROL_BLOCK, BC = LINE_BODY_CONTROL, BD = LINE_BODY;

// Each row is a whole text file with the lines and the end position it must give. Take 02 01 58,
// then "one" and "two" of four bytes each, with line_count 2: in the new style the control line is
// not counted, so both body lines are read and the end is 3 + 4 + 4 = 11; in the old fashion it
// uses up one of the two, and reading stops at 7.
TEST(ReadMessageText, Cases) {
    const Bytes abc = packed("abc"), xyz = packed("xyz");
    // Compressed lines in a row, with the decoder's reach behind them, so
    // that they are decoded two at once: none past the count is read.
    Bytes in_a_row = abc;
    // One "abc" and three "xyz" records: with a count of 3 the last "xyz" must stay unread, which
    // both the lines and the end position show.
    for (int i = 0; i < 3; ++i)
        for (uint8_t b : xyz) in_a_row.push_back(b);
    for (unsigned i = 0; i < DECODE_REACH; ++i) in_a_row.push_back(0x00);
    // Records with the decoder's reach behind them are read in the window,
    // the others through the line buffer: the rows below take both ways.
    auto in_window = [](Bytes b) {
        // The added bytes lie behind the counted records, so a row's end position is the same as
        // without them.
        b.insert(b.end(), DECODE_REACH, 0x00);
        return b;
    };
    // The 00 that closes a control block counts in end_pos, while 80, a compressed record of
    // length 0, does not close it: 80, 01 41, 00 gives an empty line and "A" and ends at 4.
    const struct {
        const char* name;
        Bytes txt;
        uint16_t flags;
        uint16_t line_count;
        bool new_style;
        std::vector<Seen> lines;
        int64_t end_pos;
    } cases[] = {
        {"empty body record counts", {0x00}, 0, 1, true, {{BD, ""}}, 1},
        {"80 in the control block is an empty line", {0x80, 0x01, 0x41, 0x00}, CTRL, 0, true,
         {{CB, ""}, {CB, "A"}}, 4},
        {"body control line does not count", {0x03, 0x01, 0x41, 0x42, 0x01, 0x5A}, 0, 1, true,
         {{BC, "AB"}, {BD, "Z"}}, 6},
        {"old fashion counts control lines", {0x03, 0x01, 0x41, 0x42, 0x01, 0x5A}, 0, 1, false,
         {{BC, "AB"}}, 4},
        {"control then one, two: new style reads all three",
         {0x02, 0x01, 0x58, 0x03, 'o', 'n', 'e', 0x03, 't', 'w', 'o'}, 0, 2, true,
         {{BC, "X"}, {BD, "one"}, {BD, "two"}}, 11},
        {"control then one, two: old fashion stops after one",
         {0x02, 0x01, 0x58, 0x03, 'o', 'n', 'e', 0x03, 't', 'w', 'o'}, 0, 2, false,
         {{BC, "X"}, {BD, "one"}}, 7},
        {"line_count 0 reads no body record", {0x01, 0x01, 0x00, 0x02, 'h', 'i'}, CTRL, 0, true,
         {{CB, "\x01"}}, 3},
        {"without the flag a leading 01 is a body control line", {0x02, 0x01, 0x51, 0x00}, 0, 1, true,
         {{BC, "Q"}, {BD, ""}}, 4},
        {"data up to the first NUL, all bytes consumed", {0x03, 0x41, 0x00, 0x42, 0x01, 0x43}, 0, 2, true,
         {{BD, "A"}, {BD, "C"}}, 6},
        {"01 alone is an empty body control line", {0x01, 0x01, 0x00}, 0, 1, true, {{BC, ""}, {BD, ""}}, 3},
        {"control block line keeps its 01", {0x03, 0x01, 'I', 'D', 0x00, 0x02, 'o', 'k'}, CTRL, 1, true,
         {{CB, "\x01ID"}, {BD, "ok"}}, 8},
        {"compressed lines in block and body", {0x83, 0x65, 0x7F, 0xF2, 0x00, 0x83, 0x65, 0x7F, 0x02}, CTRL, 1,
         true, {{CB, "abc"}, {BD, "abc  "}}, 9},
        {"past the end: empty block, then empty lines", {}, CTRL, 3, true, {{BD, ""}, {BD, ""}, {BD, ""}}, 0},
        {"text cut short by the end of the file", {0x02, 'h', 'i', 0x05, 'a', 'b'}, 0, 3, true,
         {{BD, "hi"}, {BD, "ab"}, {BD, ""}}, 6},
        {"a NUL before 01 makes an empty body line", {0x02, 0x00, 0x01, 0x01, 'x'}, 0, 2, true,
         {{BD, ""}, {BD, "x"}}, 5},
        {"a NUL before 01 makes an empty body line, in the window", in_window({0x02, 0x00, 0x01, 0x01, 'x'}), 0, 2,
         true, {{BD, ""}, {BD, "x"}}, 5},
        {"control lines in block and body, in the window",
         in_window({0x03, 0x01, 'I', 'D', 0x00, 0x02, 0x01, 'Q', 0x02, 'o', 'k'}), CTRL, 1, true,
         {{CB, "\x01ID"}, {BC, "Q"}, {BD, "ok"}}, 11},
        {"a control line cut short by the end of the file", {0x05, 0x01, 'a'}, 0, 1, true,
         {{BC, "a"}, {BD, ""}}, 3},
        {"any byte but NUL is part of a line", {0x04, 0x0A, 0x0D, 0xFF, 0x7F}, 0, 1, true,
         {{BD, "\x0A\x0D\xFF\x7F"}}, 5},
        {"compressed lines in a row: one counted", in_a_row, 0, 1, true, {{BD, "abc"}},
         static_cast<int64_t>(abc.size())},
        {"compressed lines in a row: three counted", in_a_row, 0, 3, true, {{BD, "abc"}, {BD, "xyz"}, {BD, "xyz"}},
         static_cast<int64_t>(abc.size() + 2 * xyz.size())},
    };
    for (const auto& c : cases) {
        TextRun run = read_text(c.txt, c.flags, c.line_count, c.new_style);
        EXPECT_EQ(run.lines, c.lines) << c.name;
        EXPECT_EQ(run.end_pos, c.end_pos) << c.name;
    }
}

TEST(ReadMessageText, StartsAtTextOffset) {
    Bytes txt{0x01, 'x', 0x02, 'o', 'k'};
    // Offset 2 skips the record 01 'x', a length byte and one character, so the reading starts at
    // the 02 of "ok".
    TextRun run = read_text(txt, 0, 1, true, 2);
    EXPECT_EQ(run.lines, (std::vector<Seen>{{BD, "ok"}}));
    // Offset 1000 lies far behind the five bytes of the file: the control block gives no line, and
    // the two counted lines still come out, empty.
    run = read_text(txt, CTRL, 2, true, 1000);
    EXPECT_EQ(run.lines, (std::vector<Seen>{{BD, ""}, {BD, ""}}));
}

// 127 is the largest length that fits beside the 80 bit. As no data byte is NUL, the end of the
// text has to come from the length alone.
TEST(DecodeLine, PlainRecordOf127BytesWithoutNul) {
    LineBuffer line;
    line.bytes[0] = 127;
    for (int i = 1; i <= 127; ++i) line.bytes[i] = static_cast<uint8_t>('a' + i % 26);
    decode_line(&line);
    std::string text = line.text();
    // An assertion that stops the test, since text[126] below needs the full length.
    ASSERT_EQ(text.size(), 127u);
    EXPECT_EQ(text[0], 'b');
    // The text starts at bytes[1], so its last character comes from bytes[127]: 127 % 26 is 23, an
    // 'x'.
    EXPECT_EQ(text[126], static_cast<char>('a' + 127 % 26));
}

TEST(ReadLineRecord, CutShortRecordDecodesOnlyTheBytesDelivered) {
    testing::ScratchDir dir;
    // The record before leaves "zzzz" in the buffer; the cut one delivers "ab".
    fixtures::write_file(dir / "t.txt", Bytes{0x04, 'z', 'z', 'z', 'z', 0x06, 'a', 'b'});
    Stream* s = open_base_file((dir / "t.txt").c_str(), OpenMode::READ);
    ASSERT_NE(s, nullptr);
    LineBuffer line;
    // Read but not decoded; it is there to fill the buffer.
    EXPECT_EQ(read_line_record(s, &line), 4);
    // The result is the length the record claims, 6, though two bytes arrive. Decoding by that
    // length would bring up the old bytes behind them, as in "abzz".
    EXPECT_EQ(read_line_record(s, &line), 6);
    decode_line(&line);
    EXPECT_STREQ(line.text(), "ab");
    EXPECT_EQ(read_line_record(s, &line), 0);  // the end of the file reads as 00
    stream_close(s);
}

// Records are taken where they lie in the stream's window when they fit
// there with the decoder's reach behind them, and through the line buffer
// otherwise: every window size, none included, reads the same lines.
TEST(ReadMessageText, EveryWindowReadsTheSameLines) {
    build_decode_tree();
    uint32_t seed = 12345;
    // A linear congruential generator whose unsigned product wraps at 32 bits; it gives the upper
    // 16 bits. The fixed seed makes the same file on every run.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    Bytes txt;
    auto add_record = [&](bool allow_empty) {
        unsigned n = next() % 128;
        // A length byte of 00 would close the control block early, so its records get at least one
        // byte.
        if (n == 0 && !allow_empty) n = 1;
        // About half of the records are marked as compressed; their data is random too, so the
        // decoder meets bytes that no packer need have written.
        txt.push_back(static_cast<uint8_t>(n | (next() % 2 ? 0x80u : 0u)));
        // About one byte in seven is 0, 1 or 2, so that NULs and control marks turn up far more
        // often than by chance.
        for (unsigned i = 0; i < n; ++i) txt.push_back(static_cast<uint8_t>(next() % 7 == 0 ? next() % 3 : next()));
    };
    for (int i = 0; i < 300; ++i) add_record(false);  // the control block
    txt.push_back(0x00);
    for (int i = 0; i < 3000; ++i) add_record(true);
    txt.resize(txt.size() - 20);  // the last record cut short by the end of the file
    testing::ScratchDir dir;
    fixtures::write_file(dir / "t.txt", txt);
    fixtures::Message m;
    m.flags = CTRL;
    Bytes raw = fixtures::header_record(m, 3100, 0);  // past the end: the last lines are empty
    MessageHeader record;
    std::copy(raw.begin(), raw.end(), record.bytes);
    std::vector<Seen> first;
    int64_t first_end = 0;
    // Size 0 has to come first: its lines and end position are what the other sizes are compared
    // with.
    for (size_t window : {size_t{0}, size_t{1}, size_t{16}, size_t{200}, size_t{16384}, size_t{16834}}) {
        Stream* s = open_base_file((dir / "t.txt").c_str(), OpenMode::READ);
        ASSERT_NE(s, nullptr);
        // Set before the seek and the first read, so the whole message is read with this window.
        ASSERT_TRUE(stream_set_buffer(s, window, true));
        std::vector<Seen> lines;
        LineBuffer line;
        seek_message_text(s, record);
        read_message_text(s, record, false, &line, collect, &lines);
        if (window == 0) {
            first = lines;
            first_end = stream_tell(s);
            // 300 records of the control block and 3100 counted body lines; in the old fashion
            // control lines in the body count too. This guards against windows that agree merely
            // because little was read.
            EXPECT_GE(first.size(), 3400u);
        } else {
            EXPECT_EQ(lines, first) << window;
            EXPECT_EQ(stream_tell(s), first_end) << window;
        }
        stream_close(s);
    }
}

}  // namespace
}  // namespace dorvex
