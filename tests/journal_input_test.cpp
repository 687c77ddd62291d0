// The journal and the files of the output directory are input: anybody who
// may write the directory may have written them. Each row starts from the
// journal a real run left (its dumps named, the marks failed), changes it
// as a hostile writer or a damaged disk would, reruns the export, and
// checks that nothing outside the run's own files and the flag words of
// its own messages was touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "export/delivery.h"
#include "export/export.h"
#include "export/journal.h"
#include "msgbase/header.h"
#include "platform/bytes.h"
#include "platform/checksum.h"
#include "support/e2e.h"
#include "support/in_process.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;
namespace fs = std::filesystem;
namespace j = journal;

constexpr int MESSAGES = 3;

Message message(int i) {
    Message m;
    m.subj = "message " + std::to_string(i);
    m.body = {fixtures::plain("text of message " + std::to_string(i))};
    return m;
}

Area three_messages() { return area_of({message(0), message(1), message(2)}); }

// A journal as pieces, read and written by the test itself through the
// format's named offsets: a head, then entries.
struct Entry {
    Bytes fixed;  // the bytes before the names, magic included
    std::string work, dump;
    bool cancelled = false;
    uint16_t mark_bits() const { return load_u16le(fixed.data() + j::ENTRY_MARK_BITS); }
    void set_mark_bits(uint16_t v) { store_u16le(fixed.data() + j::ENTRY_MARK_BITS, v); }
};
struct Journal {
    Bytes head;  // whole, sealed; empty for a journal without one
    std::vector<Entry> entries;
};

uint32_t sum_after_magic(const Bytes& piece) {
    Checksum sum;
    sum.add(piece.data() + 4, piece.size() - 4);
    return static_cast<uint32_t>(sum.value());
}

Journal parse(const Bytes& b) {
    Journal out;
    size_t at = 0;
    const size_t head_len =
        j::HEAD_PATH + load_u16le(b.data() + j::HEAD_PATH_LEN) + load_u16le(b.data() + j::HEAD_EXT_LEN) + j::SEAL_SIZE;
    out.head.assign(b.begin(), b.begin() + static_cast<long>(head_len));
    at = head_len;
    while (at < b.size()) {
        Entry e;
        const uint8_t* p = b.data() + at;
        const size_t work = load_u16le(p + j::ENTRY_WORK_LEN), dump = load_u16le(p + j::ENTRY_NAME_LEN);
        e.fixed.assign(p, p + j::ENTRY_NAMES);
        e.work.assign(reinterpret_cast<const char*>(p + j::ENTRY_NAMES), work);
        e.dump.assign(reinterpret_cast<const char*>(p + j::ENTRY_NAMES + work), dump);
        e.cancelled = p[3] == 'C';
        out.entries.push_back(e);
        at += j::ENTRY_NAMES + work + dump + j::SEAL_SIZE;
    }
    return out;
}

// An entry's bytes, sealed as the format says: a live one by the checksum
// of its bytes after the magic, a cancelled one ("DVXC") by its complement.
Bytes encode(const Entry& e) {
    Bytes p = e.fixed;
    p[3] = e.cancelled ? 'C' : 'E';
    store_u16le(p.data() + j::ENTRY_WORK_LEN, static_cast<uint16_t>(e.work.size()));
    store_u16le(p.data() + j::ENTRY_NAME_LEN, static_cast<uint16_t>(e.dump.size()));
    p.insert(p.end(), e.work.begin(), e.work.end());
    p.insert(p.end(), e.dump.begin(), e.dump.end());
    const uint32_t sum = sum_after_magic(p);
    p.resize(p.size() + 4);
    store_u32le(p.data() + p.size() - 4, e.cancelled ? ~sum : sum);
    return p;
}

Bytes encode(const Journal& jn) {
    Bytes b = jn.head;
    for (const Entry& e : jn.entries) {
        const Bytes p = encode(e);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// The state a row starts from: dir holds the base, out/ the dumps of its
// three messages, named, with the journal a run left when its marks
// failed; no record is marked. victim.txt, beside out/, holds the bytes
// of the first dump, so that any check of its bytes would take it.
struct Scene {
    ScratchDir dir;
    Area area = three_messages();
    std::string prefix, journal;  // in out/
    Journal jn;
    std::vector<std::string> dumps;  // as the run named them
    Bytes victim;
};

RunOptions into_out() {
    RunOptions o;
    std::strcpy(o.output_dir, "out");
    return o;
}

void make_scene(Scene* s) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().fail_base_write_at = 0;  // the first mark fails: the journal stays
    fixtures::write_area(s->dir.path, 10, s->area);
    fs::create_directory(s->dir / "out");
    {
        InDir in(s->dir.path);
        CapturedConsole console;
        ASSERT_EQ(export_area(10, into_out(), PROFILE_DOS32).count, static_cast<int>(s->area.hdr.size() / HEADER_SIZE));
        ASSERT_EQ(console.out(), crlf("Can't write 0000000a.hdr\n"));
    }
    fixtures::write_area(s->dir.path, 10, s->area);  // no record marked
    s->prefix = work_prefix(s->dir.path, 10);
    s->journal = s->dir / ("out/" + s->prefix + ".jnl");
    s->jn = parse(fixtures::read_file(s->journal));
    ASSERT_EQ(s->jn.entries.size(), s->area.hdr.size() / HEADER_SIZE);
    for (const Entry& e : s->jn.entries) s->dumps.push_back(e.dump);
    s->victim = fixtures::read_file(s->dir / ("out/" + s->jn.entries[0].dump));
    fixtures::write_file(s->dir / "victim.txt", s->victim);
}

struct Rerun {
    std::string out;
    ExportResult result;
};

Rerun rerun(Scene* s) {
    HooksReset hooks;
    platform_hooks().clock = [] { return CLOCK + 1000; };
    InDir in(s->dir.path);
    CapturedConsole console;
    Rerun r;
    r.result = export_area(10, into_out(), PROFILE_DOS32);
    r.out = console.out();
    return r;
}

uint16_t flags_of(const Scene& s, int k) {
    const Bytes hdr = fixtures::read_file(s.dir / "0000000a.hdr");
    return load_u16le(hdr.data() + static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET);
}

void set_flags(Scene* s, int k, uint16_t flags) {
    Bytes hdr = fixtures::read_file(s->dir / "0000000a.hdr");
    store_u16le(hdr.data() + static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET, flags);
    fixtures::write_file(s->dir / "0000000a.hdr", hdr);
}

// What a hostile writer of the journal tries. Each row's entry 0 is
// hostile; entries 1 and 2 stay as the run wrote them, so their messages
// are marked by the rerun.
TEST(JournalIsInput, NoEntryMakesRecoveryTouchAnythingButItsOwnFiles) {
    const struct Row {
        const char* name;
        std::function<void(Scene*)> change;
        int exported;            // messages the rerun exports: record 0 again where it was due
    } rows[] = {
        {"a cancelled entry whose dump name climbs out",
         [](Scene* s) {
             s->jn.entries[0].cancelled = true;
             s->jn.entries[0].dump = "..\\victim.txt";
         },
         1},
        {"a cancelled entry whose work name climbs out",
         [](Scene* s) {
             s->jn.entries[0].cancelled = true;
             s->jn.entries[0].work = "..\\victim.txt";
         },
         1},
        {"an entry of a marked record whose work name climbs out",
         [](Scene* s) {
             set_flags(s, 0, HDR_DELETED | HDR_EXPORTED);
             s->jn.entries[0].work = "..\\victim.txt";
         },
         0},
        {"a journal without a head, a cancelled entry whose dump name climbs out",
         [](Scene* s) {
             s->jn.head.clear();
             s->jn.entries[0].cancelled = true;
             s->jn.entries[0].dump = "..\\victim.txt";
         },
         1},
        {"a work file outside given a name outside",
         [](Scene* s) {
             s->jn.entries[0].work = "..\\victim.txt";
             s->jn.entries[0].dump = "..\\moved.txt";
         },
         1},
        {"an absolute dump name, cancelled",
         [](Scene* s) {
             s->jn.entries[0].cancelled = true;
             s->jn.entries[0].dump = fs::canonical(s->dir.path).string() + "/victim.txt";
         },
         1},
        {"mark bits 0xffff",
         [](Scene* s) { s->jn.entries[0].set_mark_bits(0xffff); },
         1},
        {"mark bits 0xffff on a record already marked",
         [](Scene* s) {
             set_flags(s, 0, HDR_DELETED | HDR_EXPORTED);
             s->jn.entries[0].set_mark_bits(0xffff);
         },
         0},
        {"no mark bits",
         [](Scene* s) { s->jn.entries[0].set_mark_bits(0); },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        make_scene(&s);
        row.change(&s);
        fixtures::write_file(s.journal, encode(s.jn));
        const Rerun r = rerun(&s);
        // Nothing outside the output directory, and the victim as it was.
        EXPECT_EQ(list_dir(s.dir.path), (std::vector<std::string>{"0000000a.hdr", "0000000a.txt", "out", "victim.txt"}));
        EXPECT_EQ(fixtures::read_file(s.dir / "victim.txt"), s.victim);
        // The run's own bits and no others: from recovery, or from an
        // export again of a message whose entry was not taken.
        for (int k = 0; k < MESSAGES; ++k) EXPECT_EQ(flags_of(s, k), HDR_DELETED | HDR_EXPORTED) << k;
        EXPECT_EQ(r.result.count, row.exported);
        // The journal is named once, and stays with the entry.
        EXPECT_EQ(r.out, crlf("Ignoring out\\" + s.prefix + ".jnl\n"));
        EXPECT_TRUE(fs::exists(s.journal));
        // Every dump the killed run named is still there.
        for (const std::string& d : s.dumps) EXPECT_TRUE(fs::exists(s.dir / ("out/" + d))) << d;
        EXPECT_EQ(list_dir(s.dir / "out").size(), s.dumps.size() + static_cast<size_t>(row.exported) + 1);
    }
}

// A journal that anybody but this user could have written is never read:
// a hostile writer of a shared folder cannot hand recovery an entry. Its
// first entry is cancelled here: read, it would remove the first dump.
// The journal's name stays taken, so the rerun cannot note its batch and
// exports nothing.
TEST(JournalIsInput, AJournalOthersCouldHaveWrittenIsNeverRead) {
    const struct Row {
        const char* name;
        void (*plant)(Scene*);
    } rows[] = {
        {"writable by the group and others", [](Scene* s) { ::chmod(s->journal.c_str(), 0666); }},
        {"a link to a journal",
         [](Scene* s) {
             fs::rename(s->journal, s->dir / "elsewhere.jnl");
             fs::create_symlink("../elsewhere.jnl", s->journal);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        make_scene(&s);
        s.jn.entries[0].cancelled = true;
        fixtures::write_file(s.journal, encode(s.jn));
        ::chmod(s.journal.c_str(), 0644);
        row.plant(&s);
        const Rerun r = rerun(&s);
        std::string want = "Ignoring out\\" + s.prefix + ".jnl\nCan't create out\\" + s.prefix + ".jnl\n";
        for (int k = 0; k < MESSAGES; ++k) want += "Can't write out\\" + hex8(CLOCK + 1000 + static_cast<uint32_t>(k)) + ".DMP\n";
        EXPECT_EQ(r.out, crlf(want));
        EXPECT_EQ(fixtures::read_file(s.dir / ("out/" + s.dumps[0])), s.victim);
        for (int k = 0; k < MESSAGES; ++k) EXPECT_EQ(flags_of(s, k), 0) << k;
        EXPECT_EQ(list_dir(s.dir / "out").size(), s.dumps.size() + 1);
    }
}

// The journal made by a run is written by its owner only, whatever the
// umask: no other user can write an entry into it.
TEST(JournalIsInput, TheJournalIsMadeWithoutTheWriteBitsOfOthers) {
    const mode_t old = ::umask(0);
    Scene s;
    make_scene(&s);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::lstat(s.journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// One byte of a real journal damaged in place, in each field of its first
// entry and of its head, and not sealed again: with the records still
// unmarked (the marks failed) and marked (the header file's sync failed).
// A damaged piece is no piece: never a cancel, never a live entry. Nothing
// is lost, no message but the damaged entry's goes out twice, and no
// record gets a bit but the run's.
TEST(JournalIsInput, NoDamagedByteFakesACancelOrLosesADump) {
    // Where in the journal, and how: an offset into the first entry (or the
    // head), and the byte's new value as a function of the old.
    const struct Row {
        const char* name;
        bool in_head;
        size_t at;       // SIZE_MAX: the piece's last byte (its seal)
        int names_at;    // -1: a fixed offset; 0: the work name's first byte; 1: the dump name's
        uint8_t (*damage)(uint8_t);
    } rows[] = {
        {"the magic, E to C", false, 3, -1, [](uint8_t) -> uint8_t { return 'C'; }},
        {"the magic's first byte", false, 0, -1, [](uint8_t b) -> uint8_t { return b ^ 0x20; }},
        {"the record's place", false, j::ENTRY_RECORD_POS, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the mark bits", false, j::ENTRY_MARK_BITS + 1, -1, [](uint8_t) -> uint8_t { return 0xff; }},
        {"the ways", false, j::ENTRY_WAYS, -1, [](uint8_t b) -> uint8_t { return b ^ 2; }},
        {"the identity's head sum", false, j::ENTRY_HEAD_SUM + 5, -1, [](uint8_t b) -> uint8_t { return b ^ 0x40; }},
        {"the identity's text sum", false, j::ENTRY_TEXT_SUM, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the dump's size", false, j::ENTRY_DUMP_SIZE, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the dump's checksum", false, j::ENTRY_DUMP_SUM + 7, -1, [](uint8_t b) -> uint8_t { return b ^ 0x80; }},
        {"the work name's length", false, j::ENTRY_WORK_LEN, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the dump name's length", false, j::ENTRY_NAME_LEN, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the work name", false, 0, 0, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the dump name", false, 0, 1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the seal", false, SIZE_MAX, -1, [](uint8_t b) -> uint8_t { return static_cast<uint8_t>(~b); }},
        {"the head's magic", true, 3, -1, [](uint8_t) -> uint8_t { return 'E'; }},
        {"the head's area", true, j::HEAD_AREA, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the head's path length", true, j::HEAD_PATH_LEN, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the head's extension length", true, j::HEAD_EXT_LEN, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the head's path", true, j::HEAD_PATH, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
        {"the head's seal", true, SIZE_MAX, -1, [](uint8_t b) -> uint8_t { return b ^ 1; }},
    };
    for (const bool marked : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (marked ? ", records marked" : ", records unmarked"));
            Scene s;
            make_scene(&s);
            if (marked)
                for (int k = 0; k < MESSAGES; ++k) set_flags(&s, k, HDR_DELETED | HDR_EXPORTED);
            Bytes b = fixtures::read_file(s.journal);
            const Bytes first = encode(s.jn.entries[0]);
            const size_t piece = row.in_head ? 0 : s.jn.head.size();
            const size_t len = row.in_head ? s.jn.head.size() : first.size();
            size_t at = row.at == SIZE_MAX ? len - 1 : row.at;
            if (row.names_at == 0) at = j::ENTRY_NAMES;
            if (row.names_at == 1) at = j::ENTRY_NAMES + s.jn.entries[0].work.size();
            b[piece + at] = row.damage(b[piece + at]);
            fixtures::write_file(s.journal, b);
            std::map<std::string, Bytes> before;
            for (const std::string& d : s.dumps) before[d] = fixtures::read_file(s.dir / ("out/" + d));
            const Rerun r = rerun(&s);
            EXPECT_EQ(r.out, "");
            // Nothing lost: every dump named before is there, whole.
            for (const auto& [name, bytes] : before) EXPECT_EQ(fixtures::read_file(s.dir / ("out/" + name)), bytes) << name;
            // Twice at most the damaged entry's message, once every other,
            // each whole and marked, with the run's own bits and no others,
            // and nothing of the run's own left.
            std::map<std::string, std::string> whole;
            for (const auto& [name, bytes] : before) whole[subject_of(as_string(bytes))] = as_string(bytes);
            Area was = s.area;
            for (int k = 0; marked && k < MESSAGES; ++k)
                store_u16le(was.hdr.data() + static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET, HDR_DELETED | HDR_EXPORTED);
            const Delivered d = look_at_delivery(s.dir.path, {s.dir / "out"}, was, whole);
            expect_exactly_once(d, "", {{"message 0", {1, 2}}, {"message 1", {1, 1}}, {"message 2", {1, 1}}});
            for (int k = 0; k < MESSAGES; ++k) EXPECT_EQ(flags_of(s, k), HDR_DELETED | HDR_EXPORTED) << k;
            EXPECT_EQ(list_dir(s.dir.path), (std::vector<std::string>{"0000000a.hdr", "0000000a.txt", "out", "victim.txt"}));
        }
    }
}

// What a hostile writer plants in the output directory at the names a run
// uses: a link as a dump's folder takes none of the run's files out, and
// a FIFO at a work name does not hold the recovery at its open.
TEST(JournalIsInput, WhatIsPlantedInTheOutputDirectoryIsNeverFollowed) {
    {
        SCOPED_TRACE("a link planted as the first dump's folder");
        HooksReset hooks;
        platform_hooks().clock = fixed_clock;
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, three_messages());
        fs::create_directories(dir / "elsewhere");
        fs::create_directories(dir / "out");
        fs::create_directory_symlink("../elsewhere", dir / ("out/" + hex8(CLOCK) + ".D"));
        for (uint32_t k = 1; k < MESSAGES; ++k) fs::create_directory(dir / ("out/" + hex8(CLOCK + k) + ".D"));
        RunOptions o = into_out();
        std::strcpy(o.dump_ext, "D\\X");
        std::string out;
        {
            InDir in(dir.path);
            CapturedConsole console;
            EXPECT_EQ(export_area(10, o, PROFILE_DOS32).count, MESSAGES);
            out = console.out();
        }
        EXPECT_EQ(out, crlf("Can't create out\\" + hex8(CLOCK) + ".D\\X\n"));
        EXPECT_EQ(list_dir(dir / "elsewhere"), std::vector<std::string>{});
        for (uint32_t k = 1; k < MESSAGES; ++k)
            EXPECT_TRUE(fs::exists(dir / ("out/" + hex8(CLOCK + k) + ".D/X"))) << k;
        const Bytes hdr = fixtures::read_file(dir / "0000000a.hdr");
        EXPECT_EQ(load_u16le(hdr.data() + FLAGS_OFFSET), 0);
    }
    {
        SCOPED_TRACE("a FIFO at the first entry's work name");
        Scene s;
        make_scene(&s);
        const std::string work = s.dir / ("out/" + s.jn.entries[0].work);
        ASSERT_EQ(::mkfifo(work.c_str(), 0666), 0);
        const Rerun r = rerun(&s);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.result.count, 0);
        for (int k = 0; k < MESSAGES; ++k) EXPECT_EQ(flags_of(s, k), HDR_DELETED | HDR_EXPORTED) << k;
        EXPECT_FALSE(fs::exists(s.journal));
    }
}

// A record is marked only where it is exactly one entry's message, by its
// names, subject, date word and whole text: where two records are one
// message (an echomail dupe), or the text changed since the kill, nothing
// is marked and the message goes out again.
TEST(JournalIsInput, RecoveryMarksOnlyTheOneRecordThatIsTheMessage) {
    Message edited = message(0);
    edited.body = {fixtures::plain("text of message X")};  // as long: every offset stays
    const struct Row {
        const char* name;
        std::vector<Message> killed, rerun;  // the area the killed run had, and the rerun has
        int exported;                        // by the rerun
    } rows[] = {
        {"two records of one message", {message(0), message(1), message(0)}, {message(0), message(1), message(0)}, 2},
        {"the first message's text changed", {message(0), message(1), message(2)}, {edited, message(1), message(2)}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        s.area = area_of(row.killed);
        make_scene(&s);
        fixtures::write_area(s.dir.path, 10, area_of(row.rerun));
        const Rerun r = rerun(&s);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.result.count, row.exported);
        for (size_t k = 0; k < row.rerun.size(); ++k) EXPECT_EQ(flags_of(s, static_cast<int>(k)), HDR_DELETED | HDR_EXPORTED) << k;
    }
}

// A head and an entry made by the test from the format's offsets alone.
Bytes head_of(int32_t area, const std::string& base, const std::string& ext) {
    Bytes h(j::HEAD_PATH + base.size() + ext.size(), 0);
    std::memcpy(h.data(), "DVXJ", 4);
    store_u32le(h.data() + j::HEAD_AREA, static_cast<uint32_t>(area));
    store_u16le(h.data() + j::HEAD_PATH_LEN, static_cast<uint16_t>(base.size()));
    store_u16le(h.data() + j::HEAD_EXT_LEN, static_cast<uint16_t>(ext.size()));
    for (size_t i = 0; i < base.size(); ++i) h[j::HEAD_PATH + i] = static_cast<uint8_t>(base[i]);
    for (size_t i = 0; i < ext.size(); ++i) h[j::HEAD_PATH + base.size() + i] = static_cast<uint8_t>(ext[i]);
    const uint32_t sum = sum_after_magic(h);
    h.resize(h.size() + 4);
    store_u32le(h.data() + h.size() - 4, sum);
    return h;
}

Entry entry_of(const std::string& dump, uint16_t bits) {
    Entry e;
    e.fixed.assign(j::ENTRY_NAMES, 0);
    std::memcpy(e.fixed.data(), "DVXE", 4);
    e.set_mark_bits(bits);
    store_u16le(e.fixed.data() + j::ENTRY_WAYS, j::READ_NEW_STYLE);
    store_u64le(e.fixed.data() + j::ENTRY_DUMP_SIZE, 1234);
    store_u64le(e.fixed.data() + j::ENTRY_DUMP_SUM, 0x0123456789abcdefu);
    e.work = ".dorvex-0000000a-0000000000000000-0.tmp";
    e.dump = dump;
    return e;
}

Bytes cat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The reader itself: what it takes of a journal, and what it passes over.
TEST(ReadJournal, TakesWholeSealedPiecesOnly) {
    const Bytes head = head_of(10, "/srv/bbs", "DMP"), other = head_of(11, "/elsewhere", "TXT");
    const Bytes a = encode(entry_of("3b9aca00.DMP", 0x11)), b = encode(entry_of("3b9aca01.DMP", 0x01));
    Entry cancelled = entry_of("3b9aca01.DMP", 0x01);
    cancelled.cancelled = true;
    auto flipped = [](Bytes p, size_t at) {
        p[at] ^= 0x01;
        return p;
    };
    const struct Row {
        const char* name;
        Bytes bytes;
        bool head;
        std::vector<std::pair<std::string, bool>> entries;  // dump name, cancelled
    } rows[] = {
        {"a head and two entries", cat({head, a, b}), true, {{"3b9aca00.DMP", false}, {"3b9aca01.DMP", false}}},
        {"a torn tail", cat({head, a, Bytes(b.begin(), b.end() - 1)}), true, {{"3b9aca00.DMP", false}}},
        {"a flipped seal byte", cat({head, flipped(a, a.size() - 2), b}), true, {{"3b9aca01.DMP", false}}},
        {"a byte flipped past the first 24", cat({head, flipped(a, j::ENTRY_DUMP_SUM + 2), b}), true, {{"3b9aca01.DMP", false}}},
        {"a flipped name byte", cat({head, a, flipped(b, b.size() - 6)}), true, {{"3b9aca00.DMP", false}}},
        {"a cancel", cat({head, a, encode(cancelled)}), true, {{"3b9aca00.DMP", false}, {"3b9aca01.DMP", true}}},
        {"a cancel's magic without its seal", [&] {
             Bytes c = b;
             c[3] = 'C';
             return cat({head, a, c});
         }(), true, {{"3b9aca00.DMP", false}}},
        {"garbage before a magic", cat({Bytes{'D', 'V', 'X', 'E', 0, 1, 2}, head, Bytes{'x', 'D', 'V'}, a}), true, {{"3b9aca00.DMP", false}}},
        {"two heads", cat({head, a, other, b}), true, {{"3b9aca00.DMP", false}, {"3b9aca01.DMP", false}}},
        {"no head", cat({a, b}), false, {{"3b9aca00.DMP", false}, {"3b9aca01.DMP", false}}},
        {"a damaged head", cat({flipped(head, j::HEAD_PATH + 1), a}), false, {{"3b9aca00.DMP", false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JournalContents c = read_journal(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(c.head_found, row.head);
        if (row.head) {
            // The first whole head counts.
            EXPECT_EQ(c.area, 10);
            EXPECT_EQ(c.base_dir, "/srv/bbs");
            EXPECT_EQ(c.ext, "DMP");
        }
        std::vector<std::pair<std::string, bool>> got;
        for (const JournalEntry& e : c.entries) got.push_back({e.dump_name, e.cancelled});
        EXPECT_EQ(got, row.entries);
        for (const JournalEntry& e : c.entries) {
            EXPECT_EQ(e.dump_size, 1234u);
            EXPECT_EQ(e.dump_sum, 0x0123456789abcdefu);
            EXPECT_TRUE(e.new_style);
            EXPECT_FALSE(e.by_link);
            EXPECT_EQ(e.mark_bits, e.dump_name == "3b9aca00.DMP" ? 0x11 : 0x01);
        }
    }
}

// A work file's name is made for every dump and read back from a folder
// others may write: each number gives prefix, "-", the number, ".tmp", and
// only that exact name gives the number back; a prefix too long for the
// name is cut, the name ending in the room it has.
TEST(WorkNames, OnlyTheNameANumberMakesIsReadBack) {
    const std::string prefix = ".dorvex-0000000a-0123456789abcdef";
    for (int k = 0; k < WORK_FILES; ++k) {
        char name[WORK_NAME_SIZE];
        work_name(prefix, k, name);
        std::string want = prefix;
        want += "-";
        want += std::to_string(k);
        want += ".tmp";
        EXPECT_EQ(std::string(name), want);
        EXPECT_EQ(work_number(prefix, name), k);
    }
    for (const char* tail : {"-01.tmp", "-128.tmp", "-1.tmp.", "-1.TMP", "-.tmp", "-1x.tmp", "1.tmp", "-1000.tmp"}) {
        SCOPED_TRACE(tail);
        std::string name = prefix;
        name += tail;
        EXPECT_EQ(work_number(prefix, name), -1);
    }
    std::string ours = prefix;
    ours += "-1.tmp";
    EXPECT_EQ(work_number(".dorvex-0000000b-0123456789abcdef", ours), -1);
    const std::string long_prefix(60, 'p');
    char cut[WORK_NAME_SIZE];
    work_name(long_prefix, 7, cut);
    EXPECT_EQ(std::string(cut), std::string(WORK_NAME_SIZE - 1, 'p'));
    std::string fits(50, 'p');
    work_name(fits, 123, cut);
    fits += "-123.";
    EXPECT_EQ(std::string(cut), fits);
}

}  // namespace
}  // namespace dorvex::testing
