// A dump written with any options knows its own bytes and the whole dump's
// sum, the message's identity, as the file and a default run show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "export/dump.h"
#include "fixtures/message_base.h"
#include "msgbase/huffman.h"
#include "support/run_program.h"

namespace dorvex {
namespace {

using fixtures::Bytes;

struct Written {
    Bytes file;
    DumpSums sums;
};

// Writes the message at the start of txt's file into a new dump file.
Written write_one(const testing::ScratchDir& dir, const MessageHeader& record, const RunOptions& options,
                  const std::string& name) {
    Stream* txt = open_base_file((dir / "t.txt").c_str(), OpenMode::READ);
    EXPECT_NE(txt, nullptr);
    CreateStatus status;
    Stream* dump = create_dump_file((dir / name).c_str(), &status);
    EXPECT_NE(dump, nullptr);
    LineBuffer line;
    DumpBuffer buffer;
    Written w;
    seek_message_text(txt, record);
    EXPECT_TRUE(write_dump(dump, record, txt, options, &line, &buffer, &w.sums));
    stream_close(dump);
    stream_close(txt);
    w.file = fixtures::read_file(dir / name);
    return w;
}

TEST(DumpSums, EveryOptionKnowsItsBytesAndTheWholeDumpsSum) {
    build_decode_tree();
    // Compressed lines in pairs and alone, plain ones (one with a line feed
    // in it), control lines in the block and in the body, and more than a
    // buffer's chunk of text, so that lines made in its room cross a flush.
    fixtures::Message m;
    m.control = {fixtures::plain("MSGID: 2:240/1 1234"), fixtures::packed("PID: a compressed control line")};
    for (int i = 0; i < 700; ++i) {
        std::string text = "line ";
        text += std::to_string(i);
        text += " of a long text, told over and over to fill the dump";
        m.body.push_back(i % 5 == 3 ? fixtures::plain(text) : fixtures::packed(text, i % 2 == 0));
        if (i % 97 == 0) m.body.push_back(fixtures::kludge("Via 2:240/1"));
        if (i == 350) m.body.push_back(fixtures::plain("two\nlines"));
    }
    fixtures::Area area;
    fixtures::add_message(area, m);
    testing::ScratchDir dir;
    fixtures::write_file(dir / "t.txt", area.txt);
    MessageHeader record;
    std::copy(area.hdr.begin(), area.hdr.begin() + sizeof record.bytes, record.bytes);

    const Written whole = write_one(dir, record, RunOptions{}, "whole.dmp");
    ASSERT_GT(whole.file.size(), 2 * DUMP_CHUNK);
    struct Case {
        int no_header, no_control;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 1}, Case{1, 1}}) {
        RunOptions options;
        options.no_header = c.no_header;
        options.no_control = c.no_control;
        std::string name = "d";
        name += std::to_string(c.no_header);
        name += std::to_string(c.no_control);
        const Written w = write_one(dir, record, options, name);
        SCOPED_TRACE(::testing::Message() << "-h " << c.no_header << " -k " << c.no_control);
        EXPECT_EQ(w.sums.size, w.file.size());
        Checksum of_file;
        of_file.add(w.file.data(), w.file.size());
        EXPECT_EQ(w.sums.bytes, of_file.value());
        EXPECT_EQ(w.sums.text, whole.sums.bytes);
        EXPECT_EQ(w.file == whole.file, c.no_header == 0 && c.no_control == 0);
    }
    Stream* txt = open_base_file((dir / "t.txt").c_str(), OpenMode::READ);
    LineBuffer line;
    seek_message_text(txt, record);
    EXPECT_EQ(identity_of_message(record, txt, true, &line).text, whole.sums.bytes);
    stream_close(txt);
}

}  // namespace
}  // namespace dorvex
