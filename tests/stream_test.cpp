// The platform layer: the targets' file semantics on this host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/message_base.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "support/in_process.h"

namespace dorvex {
namespace {

using fixtures::Bytes;
using testing::as_string;
using testing::InDir;

std::string read_all(Stream* s) {
    std::string out;
    char buf[7];
    for (size_t n; (n = stream_read(s, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

TEST(BaseFiles, OpenByExactNameThenByFirstCaseBlindMatch) {
    testing::ScratchDir dir, other;
    fixtures::write_file(other / "0000000A.hdr", Bytes{'o'});
    InDir in(dir.path);
    fixtures::write_file("0000000A.HDR", Bytes{'u'});
    fixtures::write_file("0000000a.Hdr", Bytes{'m'});
    fixtures::write_file("0000000b.hdr", Bytes{'x'});
    fixtures::write_file("0000000B.hdr", Bytes{'X'});
    // Names that fold to a piece of another, on both sides of it.
    fixtures::write_file("0000000A.HD", Bytes{'s'});
    fixtures::write_file("0000000A.HDRX", Bytes{'l'});
    const std::pair<const char*, const char*> cases[] = {
        {"0000000a.hdr", "u"},  // "0000000A.HDR" sorts before "0000000a.Hdr"
        {"0000000b.hdr", "x"},  // the exact name wins
        {"0000000B.HDR", "X"},  // "0000000B.hdr" before "0000000b.hdr"
        {"0000000a.hd", "s"},
        {"0000000a.hdrx", "l"},
        {"0000000c.hdr", nullptr},
        {"0000000a.h", nullptr},
    };
    // Each name looked up in a listing of its own, and in the one listing
    // that a hold keeps, which follows the current directory.
    for (bool held : {false, true}) {
        if (held) hold_base_listing();
        for (auto [name, content] : cases) {
            Stream* s = open_base_file(name, OpenMode::READ);
            EXPECT_EQ(base_file_exists(name), content != nullptr) << name << " " << held;
            if (!content) {
                EXPECT_EQ(s, nullptr) << name << " " << held;
                continue;
            }
            ASSERT_NE(s, nullptr) << name << " " << held;
            EXPECT_EQ(read_all(s), content) << name << " " << held;
            stream_close(s);
        }
        if (held) {
            InDir elsewhere(other.path);
            Stream* s = open_base_file("0000000a.hdr", OpenMode::READ);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(read_all(s), "o");
            stream_close(s);
            release_base_listing();
        }
    }
}

TEST(BaseFiles, ReadOnlyAndDirectories) {
    testing::ScratchDir dir;
    InDir in(dir.path);
    fixtures::write_file("ro.hdr", Bytes{1, 2, 3});
    ::chmod("ro.hdr", 0444);
    std::filesystem::create_directory("dir.hdr");
    // No write bit is the read-only attribute, also for the superuser.
    EXPECT_EQ(open_base_file("ro.hdr", OpenMode::UPDATE), nullptr);
    Stream* s = open_base_file("ro.hdr", OpenMode::READ);
    ASSERT_NE(s, nullptr);
    stream_close(s);
    EXPECT_EQ(open_base_file("dir.hdr", OpenMode::READ), nullptr);
    EXPECT_EQ(open_base_file("dir.hdr", OpenMode::UPDATE), nullptr);
}

TEST(Streams, ReadSeekWriteInPlaceKeepTheWindowTrue) {
    testing::ScratchDir dir;
    Bytes data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    fixtures::write_file(dir / "f", data);
    Stream* s = open_base_file((dir / "f").c_str(), OpenMode::UPDATE);
    ASSERT_NE(s, nullptr);
    uint8_t buf[10];
    ASSERT_EQ(stream_read(s, buf, 10), 10u);
    ASSERT_TRUE(stream_seek(s, 2));
    ASSERT_TRUE(stream_write(s, "\n\n\n", 3));  // update streams are not translated
    ASSERT_TRUE(stream_seek(s, 0));
    ASSERT_EQ(stream_read(s, buf, 6), 6u);
    EXPECT_EQ(buf[2], '\n');
    EXPECT_EQ(buf[5], data[5]);
    ASSERT_TRUE(stream_seek(s, 19995));
    EXPECT_EQ(stream_read(s, buf, 10), 5u);
    ASSERT_TRUE(stream_seek(s, 50000));
    EXPECT_EQ(stream_read(s, buf, 10), 0u);
    stream_close(s);
    data[2] = data[3] = data[4] = '\n';
    EXPECT_EQ(fixtures::read_file(dir / "f"), data);
}

TEST(DumpFiles, TextModeBackslashPathsAndExclusiveCreate) {
    testing::ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    const std::string path = dir.path + "/out\\1.DMP";
    CreateStatus st;
    Stream* s = create_dump_file(path.c_str(), &st);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(st, CreateStatus::CREATED);
    ASSERT_TRUE(stream_write(s, "a\nb\n\n\r", 6));
    ASSERT_TRUE(stream_close(s));
    EXPECT_EQ(as_string(fixtures::read_file(dir / "out/1.DMP")), "a\r\nb\r\n\r\n\r");
    // An existing name is never emptied.
    EXPECT_EQ(create_dump_file(path.c_str(), &st), nullptr);
    EXPECT_EQ(st, CreateStatus::NAME_TAKEN);
    EXPECT_EQ(fixtures::read_file(dir / "out/1.DMP").size(), 9u);
    EXPECT_EQ(create_dump_file((dir.path + "/missing\\1.DMP").c_str(), &st), nullptr);
    EXPECT_EQ(st, CreateStatus::FAILED);
}

TEST(DumpFiles, BufferedAndUnbufferedWritesGiveTheSameBytes) {
    testing::ScratchDir dir;
    // Past the translation chunk of an unbuffered stream, with a line longer
    // than the chunk and line ends at every place in it.
    std::string text;
    for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + "\n";
    text += std::string(40000, 'x') + "\n\n";
    for (size_t size : {size_t{0}, size_t{1}, size_t{16834}}) {
        for (size_t piece : {size_t{97}, text.size()}) {
            // Appended, not "d" + std::to_string(...): GCC 12 at -O3 takes that for an overlapping copy.
            std::string path = dir / std::string("d").append(std::to_string(size)).append("-").append(std::to_string(piece));
            CreateStatus st;
            Stream* s = create_dump_file(path.c_str(), &st);
            ASSERT_NE(s, nullptr);
            ASSERT_TRUE(stream_set_buffer(s, size, true));
            for (size_t at = 0; at < text.size(); at += piece)
                ASSERT_TRUE(stream_write(s, text.data() + at, std::min(piece, text.size() - at)));
            ASSERT_TRUE(stream_sync(s));
            ASSERT_TRUE(stream_close(s));
            EXPECT_EQ(as_string(fixtures::read_file(path)), testing::crlf(text)) << size << " " << piece;
        }
    }
}

TEST(StreamBuffers, MemoryThatCannotBeHad) {
    testing::ScratchDir dir;
    fixtures::write_file(dir / "f", Bytes{'a', 'b', 'c'});
    Stream* s = open_base_file((dir / "f").c_str(), OpenMode::READ);
    ASSERT_NE(s, nullptr);
    platform_hooks().buffer_alloc = [](size_t) -> void* { return nullptr; };
    EXPECT_FALSE(stream_set_buffer(s, 16834, true));  // the 16-bit build's way
    EXPECT_TRUE(stream_set_buffer(s, 16834, false));  // the others go on unbuffered
    reset_platform_hooks();
    EXPECT_EQ(read_all(s), "abc");
    stream_close(s);
}

}  // namespace
}  // namespace dorvex
