// Header records: field decoding, sequential reading and write-back in place.
#include <gtest/gtest.h>

#include "fixtures/message_base.h"
#include "msgbase/header.h"
#include "support/run_program.h"

namespace dorvex {
namespace {

using fixtures::Bytes;

// The copy takes its length from raw, so raw must not be longer than the record's byte array.
MessageHeader from_bytes(const Bytes& raw) {
    MessageHeader h;
    std::copy(raw.begin(), raw.end(), h.bytes);
    return h;
}

TEST(MessageHeader, Fields) {
    fixtures::Message m;
    m.from = "Sender";
    m.to = "Receiver";
    m.subj = "Topic";
    m.flags = 0x1234;
    MessageHeader h = from_bytes(fixtures::header_record(m, 0xBEEF, 0x89ABCDEF));
    // Stored low byte first, these four bytes read as 0x206F0000. The upper half, 0x206F, splits
    // into 15 in the low five bits, 3 in the next four and 16 in the top seven.
    h.bytes[DATE_TIME_OFFSET + 0] = 0x00;
    h.bytes[DATE_TIME_OFFSET + 1] = 0x00;
    h.bytes[DATE_TIME_OFFSET + 2] = 0x6F;
    h.bytes[DATE_TIME_OFFSET + 3] = 0x20;
    EXPECT_EQ(h.from(), "Sender");
    EXPECT_EQ(h.to(), "Receiver");
    EXPECT_EQ(h.subj(), "Topic");
    EXPECT_EQ(h.flags(), 0x1234);
    EXPECT_EQ(h.line_count(), 0xBEEF);
    EXPECT_EQ(h.text_offset(), 0x89ABCDEFu);
    uint32_t dt = h.date_time();
    EXPECT_EQ((dt >> 16) & 0x1F, 15u);
    EXPECT_EQ((dt >> 21) & 0x0F, 3u);
    EXPECT_EQ((dt >> 25) & 0x7F, 16u);
}

TEST(MessageHeader, TextFieldWithoutNulEndsAtItsLastByte) {
    MessageHeader h = from_bytes(fixtures::header_record(fixtures::Message{}, 0, 0));
    // With no zero byte in the field, only its size can end the string. A letter of its own for
    // each field would show a read that ran on into another.
    std::fill(h.bytes + FROM_OFFSET, h.bytes + FROM_OFFSET + FROM_SIZE, 'f');
    std::fill(h.bytes + TO_OFFSET, h.bytes + TO_OFFSET + TO_SIZE, 't');
    std::fill(h.bytes + SUBJ_OFFSET, h.bytes + SUBJ_OFFSET + SUBJ_SIZE, 's');
    EXPECT_EQ(h.from(), std::string(72, 'f'));
    EXPECT_EQ(h.to(), std::string(72, 't'));
    EXPECT_EQ(h.subj(), std::string(76, 's'));
}

TEST(HeaderFile, ReadsInOrderAndWritesBackOneRecordInPlace) {
    testing::ScratchDir dir;
    fixtures::Area area;
    for (int i = 0; i < 3; ++i) {
        fixtures::Message m;
        m.flags = HDR_HAS_CONTROL;
        m.subj = "subject " + std::to_string(i);
        fixtures::add_message(area, m);
    }
    fixtures::write_file(dir / "a.hdr", area.hdr);
    Stream* s = open_base_file((dir / "a.hdr").c_str(), OpenMode::UPDATE);
    ASSERT_NE(s, nullptr);
    MessageHeader rec;
    ASSERT_EQ(read_next_header(s, &rec), HEADER_SIZE);
    ASSERT_EQ(read_next_header(s, &rec), HEADER_SIZE);
    EXPECT_EQ(rec.subj(), "subject 1");
    // The new bits are ORed in so that the flag set above survives: 0x20 with 0x11 gives 0x31.
    rec.set_flags(rec.flags() | 0x0011);
    // Record 1 starts at 252. The write must put the position back to 504, or the next read would
    // not return record 2.
    write_header_back(s, rec, 252, false);
    EXPECT_EQ(stream_tell(s), 504);
    ASSERT_EQ(read_next_header(s, &rec), HEADER_SIZE);
    EXPECT_EQ(rec.subj(), "subject 2");
    EXPECT_EQ(read_next_header(s, &rec), 0u);
    // Closed before the file is read back, so no written byte is still waiting in the stream's
    // buffer.
    stream_close(s);

    Bytes expected = area.hdr;
    // Only the two flag bytes of record 1 are set here, low byte first. Comparing the whole file
    // also proves that its neighbours stayed as they were.
    expected[252 + 224] = 0x31;
    expected[252 + 225] = 0x00;
    EXPECT_EQ(fixtures::read_file(dir / "a.hdr"), expected);
}

}  // namespace
}  // namespace dorvex
