// No message lost: a dump that cannot be written completely and durably is
// removed and its message left unmarked, whatever fails and wherever.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "export/export.h"
#include "msgbase/header.h"
#include "support/e2e.h"
#include "support/in_process.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;


constexpr int MESSAGES = FAULT_MESSAGES;

std::string dump_name(int k) { return hex8(CLOCK + static_cast<uint32_t>(k)) + ".DMP"; }

struct FaultRun {
    std::string out;
    ExportResult result;
    Tree tree;
    std::string prefix;  // of the journal's name
};

FaultRun run_with(const Area& a, void (*arm)(const std::vector<int64_t>& sizes),
                  const std::vector<int64_t>& sizes) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().interval_clock = still_interval_clock;
    if (arm) arm(sizes);
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    FaultRun r;
    {
        InDir in(dir.path);
        CapturedConsole console;
        r.result = export_area(10, RunOptions{}, PROFILE_DOS32);
        r.out = console.out();
    }
    r.tree = snapshot(dir.path);
    r.prefix = work_prefix(dir.path, 10);
    return r;
}

TEST(NoMessageLost, EveryFaultLeavesExactlyTheCompleteDumpsMarked) {
    const Area a = five_messages();
    const FaultRun healthy = run_with(a, nullptr, {});
    ASSERT_EQ(healthy.result.count, MESSAGES);
    std::vector<int64_t> sizes;
    for (int k = 0; k < MESSAGES; ++k) sizes.push_back(static_cast<int64_t>(healthy.tree.at(dump_name(k)).size()));

    const struct {
        const char* name;
        void (*arm)(const std::vector<int64_t>& sizes);
        std::set<int> failed;  // messages whose dumps must not survive
    } cases[] = {
        {"disk full at the first byte",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_write_after_bytes = 0; }, {0, 1, 2, 3, 4}},
        {"disk full part way through the first dump",
         [](const std::vector<int64_t>& s) { platform_hooks().fail_dump_write_after_bytes = s[0] / 2; },
         {0, 1, 2, 3, 4}},
        {"disk full part way through a middle dump",
         [](const std::vector<int64_t>& s) {
             platform_hooks().fail_dump_write_after_bytes = s[0] + s[1] + s[2] / 3;
         },
         {2, 3, 4}},
        {"disk full one byte short of a middle dump",
         [](const std::vector<int64_t>& s) { platform_hooks().fail_dump_write_after_bytes = s[0] + s[1] - 1; },
         {1, 2, 3, 4}},
        {"disk full right after a middle dump",
         [](const std::vector<int64_t>& s) { platform_hooks().fail_dump_write_after_bytes = s[0] + s[1]; },
         {2, 3, 4}},
        // The journal's name is synced first, with its folder; then the five
        // messages are one batch: five dump syncs, then the sync of their
        // work files' names, then that of their dump names.
        {"the sync of the first dump of a batch fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_sync_at = 1; }, {0}},
        {"the sync of a middle dump fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_sync_at = 3; }, {2}},
        {"the sync of the last dump of a batch fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_sync_at = 5; }, {4}},
        {"the sync of the batch's work file names fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_sync_at = 6; }, {0, 1, 2, 3, 4}},
        // The dumps were named: each is taken back, its entry cancelled, then removed.
        {"the sync of the batch's dump names fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_sync_at = 7; }, {0, 1, 2, 3, 4}},
        // The journal: its head, its name (a folder sync), then the batch's entries.
        {"the sync of the journal's head fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_journal_sync_at = 0; }, {0, 1, 2, 3, 4}},
        {"the sync of the journal's name fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_sync_at = 0; }, {0, 1, 2, 3, 4}},
        {"the journal sync of a batch fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_journal_sync_at = 1; }, {0, 1, 2, 3, 4}},
        {"the create of the first dump fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_create_at = 0; }, {0}},
        {"the create of a middle dump fails",
         [](const std::vector<int64_t>&) { platform_hooks().fail_dump_create_at = 2; }, {2}},
    };
    for (const auto& c : cases) {
        FaultRun run = run_with(a, c.arm, sizes);
        EXPECT_FALSE(run.result.failed) << c.name;
        EXPECT_EQ(run.result.count, MESSAGES) << c.name;  // every selected message counts
        // A journal that cannot be made is named before the lines it causes.
        std::string out = std::string(c.name).find("journal's") != std::string::npos
                              ? "Can't create .\\" + run.prefix + ".jnl\n"
                              : "";
        Tree want = healthy.tree;
        Bytes hdr = a.hdr;
        for (int k = 0; k < MESSAGES; ++k) {
            if (c.failed.count(k)) {
                want.erase(dump_name(k));
                bool create = std::string(c.name).find("create") != std::string::npos;
                out += (create ? "Can't create .\\" : "Can't write .\\") + dump_name(k) + "\n";
            } else {
                hdr[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET] |= 0x11;
            }
        }
        want["0000000a.hdr"] = as_string(hdr);
        EXPECT_EQ(run.out, crlf(out)) << c.name;
        // Complete dumps hold exactly the healthy bytes; nothing else is left.
        EXPECT_EQ(run.tree, want) << c.name;
    }
}

// 70 messages: batches of 64 and 6 while the interval clock stands still.
Area seventy_messages() {
    Area a;
    for (int i = 0; i < 70; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        m.body = {fixtures::plain("text")};
        fixtures::add_message(a, m);
    }
    return a;
}

// Runs the export of area 10 in dir with the seams as the test set them;
// yields the console.
std::string export_seventy(const std::string& dir) {
    platform_hooks().clock = fixed_clock;
    platform_hooks().interval_clock = still_interval_clock;
    InDir in(dir);
    CapturedConsole console;
    EXPECT_EQ(export_area(10, RunOptions{}, PROFILE_DOS32).count, 70);
    return console.out();
}

// Batches end at 64 messages: a failed directory sync of the second one
// fails its messages only, and those of the first stay named and marked.
TEST(NoMessageLost, AFailedDirectorySyncFailsItsBatchOnly) {
    const Area a = seventy_messages();
    HooksReset hooks;
    // 64 dumps and two directory syncs, then 6 dumps, their work file
    // names, and then the sync of their dump names fails.
    platform_hooks().fail_dump_sync_at = 1 + 64 + 2 + 6 + 1;
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    const std::string out = export_seventy(dir.path);
    std::string want;
    for (int k = 64; k < 70; ++k) want += "Can't write .\\" + dump_name(k) + "\n";
    EXPECT_EQ(out, crlf(want));
    Bytes hdr = fixtures::read_file(dir / "0000000a.hdr");
    for (int k = 0; k < 70; ++k) {
        EXPECT_EQ(hdr[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET], k < 64 ? 0x11 : 0x00) << k;
        EXPECT_EQ(std::filesystem::exists(dir / dump_name(k)), k < 64) << k;
    }
}

// A journal that cannot be made (a directory stands at its name) is named
// once for each batch, before the lines of the messages it fails; what
// stands at its name is no journal to read, and is named once before.
TEST(NoMessageLost, AJournalThatCannotBeMadeIsNamedForEachBatch) {
    const Area a = seventy_messages();
    HooksReset hooks;
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    const std::string journal = work_prefix(dir.path, 10) + ".jnl";
    std::filesystem::create_directory(dir / journal);
    const std::string out = export_seventy(dir.path);
    std::string want = "Ignoring .\\" + journal + "\n";
    for (int k = 0; k < 70; ++k) {
        if (k == 0 || k == 64) want += "Can't create .\\" + journal + "\n";
        want += "Can't write .\\" + dump_name(k) + "\n";
    }
    EXPECT_EQ(out, crlf(want));
    EXPECT_EQ(fixtures::read_file(dir / "0000000a.hdr"), a.hdr);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{journal, "0000000a.hdr", "0000000a.txt"}));
}

// A dump whose entry cannot be cancelled stays in its work file, for the
// next run, which names it and marks its message: its work file is never
// used again by the run that left it, also while a second thread delivers
// (batches of 64 take turns over two sets of work files). Here the first
// batch's names fail to sync, and the cancel of its first dump fails.
TEST(NoMessageLost, AWorkFileLeftForTheNextRunIsNeverUsedAgain) {
    constexpr int RECORDS = 200;  // batches of 64, 64, 64 and 8
    Area a;
    for (int i = 0; i < RECORDS; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        m.body = {fixtures::plain("text of " + std::to_string(i))};
        fixtures::add_message(a, m);
    }
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().interval_clock = still_interval_clock;
    platform_hooks().fail_dump_sync_at = 1 + 64 + 1;  // after the journal's name and 64 dumps: the first batch's dump names
    platform_hooks().fail_journal_sync_at = 2;        // after the head and the batch: the first cancel
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    InDir in(dir.path);
    std::string out;
    {
        CapturedConsole console;
        EXPECT_EQ(export_area(10, RunOptions{}, PROFILE_DOS32).count, RECORDS);
        out = console.out();
    }
    std::string want;
    for (int k = 0; k < 64; ++k) want += "Can't write .\\" + dump_name(k) + "\n";
    want += "Can't create .\\" + dump_name(128) + "\n";  // the first of the third batch: work file 0
    EXPECT_EQ(out, crlf(want));
    const std::string prefix = work_prefix(dir.path, 10);
    EXPECT_TRUE(std::filesystem::exists(prefix + "-0.tmp"));
    EXPECT_TRUE(std::filesystem::exists(prefix + ".jnl"));

    // The seam fails the cancel's sync once its byte is written: the next
    // run finds the entry cancelled, removes the dump that was left, and
    // exports the first batch and message 128 again.
    reset_platform_hooks();
    platform_hooks().clock = [] { return CLOCK + 1000; };
    {
        CapturedConsole console;
        ExportResult again = export_area(10, RunOptions{}, PROFILE_DOS32);
        EXPECT_EQ(console.out(), "");
        EXPECT_EQ(again.count, 65);
    }
    std::map<std::string, int> dumps;
    for (const std::string& name : list_dir(dir.path)) {
        if (name.rfind("0000000a.", 0) == 0) continue;
        ++dumps[subject_of(as_string(fixtures::read_file(name)))];
    }
    EXPECT_EQ(dumps.size(), static_cast<size_t>(RECORDS));
    for (const auto& [subject, n] : dumps) EXPECT_EQ(n, 1) << subject;
    EXPECT_FALSE(std::filesystem::exists(prefix + "-0.tmp"));
    EXPECT_FALSE(std::filesystem::exists(prefix + ".jnl"));
    Bytes hdr = fixtures::read_file("0000000a.hdr");
    for (int k = 0; k < RECORDS; ++k) EXPECT_EQ(hdr[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET], 0x11) << k;
}

// A mark that cannot be written is reported, and the journal it leaves
// lets the next run mark the message without exporting it again.
TEST(NoMessageLost, AFailedMarkIsFinishedByTheNextRun) {
    const Area a = five_messages();
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().fail_base_write_at = 1;  // the second message's mark
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    InDir in(dir.path);
    std::string out;
    ExportResult first;
    {
        CapturedConsole console;
        first = export_area(10, RunOptions{}, PROFILE_DOS32);
        out = console.out();
    }
    EXPECT_EQ(out, crlf("Can't write 0000000a.hdr\n"));
    EXPECT_EQ(first.count, MESSAGES);
    Bytes hdr = fixtures::read_file("0000000a.hdr");
    EXPECT_EQ(hdr[HEADER_SIZE + FLAGS_OFFSET], 0x20);  // unmarked; its dump is there
    EXPECT_TRUE(std::filesystem::exists(dump_name(1)));
    const Tree dumps_after_first = snapshot(dir.path);

    reset_platform_hooks();
    platform_hooks().clock = [] { return CLOCK + 100; };
    ExportResult second;
    {
        CapturedConsole console;
        second = export_area(10, RunOptions{}, PROFILE_DOS32);
        out = console.out();
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(second.count, 0);  // nothing exported twice
    Tree want = dumps_after_first;
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind(".dorvex-", 0) == 0 ? want.erase(it) : std::next(it);  // the journal went
    Bytes marked = a.hdr;
    for (int k = 0; k < MESSAGES; ++k) marked[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET] |= 0x11;
    want["0000000a.hdr"] = as_string(marked);
    EXPECT_EQ(snapshot(dir.path), want);
}

// A message base program that changes another field of a record while the
// run works on it keeps its change: the mark writes the flag word only.
TEST(NoMessageLost, TheMarkLeavesTheRestOfTheRecordAlone) {
    const Area a = five_messages();
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    // The pause of the name search comes between a record's read and its mark.
    platform_hooks().pause = [](uint32_t) {
        int fd = ::open("0000000a.hdr", O_WRONLY);
        for (int k = 0; k < MESSAGES; ++k) {
            ASSERT_EQ(::pwrite(fd, "EDIT", 4, k * static_cast<off_t>(HEADER_SIZE)), 4);
            ASSERT_EQ(::pwrite(fd, "\x07\x00", 2, k * static_cast<off_t>(HEADER_SIZE) + 226), 2);  // line_count
        }
        ::close(fd);
    };
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    {
        InDir in(dir.path);
        CapturedConsole console;
        EXPECT_EQ(export_area(10, RunOptions{}, PROFILE_OS2).count, MESSAGES);
    }
    Bytes want = a.hdr;
    for (int k = 0; k < MESSAGES; ++k) {
        size_t at = static_cast<size_t>(k) * HEADER_SIZE;
        std::memcpy(&want[at], "EDIT", 4);
        want[at + 226] = 7;
        want[at + 227] = 0;
        want[at + FLAGS_OFFSET] |= 0x11;
    }
    EXPECT_EQ(fixtures::read_file(dir / "0000000a.hdr"), want);
}

// A run of three batches, the later ones written while the one before is
// delivered: its console reads as if one message were done after the other,
// each fault's line at its own message, and a fault that ends the run ends
// the lines there. The walk's lines, the dumps' and the marks' all show.
TEST(NoMessageLost, TheLinesOfEveryBatchComeInTheOrderOfTheWalk) {
    constexpr int RECORDS = 200;  // every fifth deleted: 160 due, batches of 64, 64 and 32
    Area a;
    for (int i = 0; i < RECORDS; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        m.flags = i % 5 == 3 ? HDR_DELETED : 0;
        m.body = {fixtures::packed("text of message " + std::to_string(i))};
        fixtures::add_message(a, m);
    }
    static int large_buffers, failing_buffer;
    const struct {
        const char* label;
        const TargetProfile* profile;
        int create_fails, mark_fails, buffer_fails;  // the due message's number; -1 = none
    } cases[] = {
        {"a create and a mark fail", &PROFILE_DOS32, 100, 70, -1},
        {"no memory for a dump's buffer", &PROFILE_DOS16, -1, -1, 100},
    };
    for (const auto& c : cases) {
        HooksReset hooks;
        platform_hooks().clock = fixed_clock;
        platform_hooks().interval_clock = still_interval_clock;
        platform_hooks().fail_dump_create_at = c.create_fails;
        platform_hooks().fail_base_write_at = c.mark_fails;  // marks are the only writes in place
        large_buffers = 0;
        failing_buffer = c.buffer_fails + 1;  // the text file's comes first, then one for each dump
        if (c.buffer_fails >= 0)
            platform_hooks().buffer_alloc = [](size_t size) -> void* {
                if (size != DEFAULT_STREAM_BUFFER_SIZE && large_buffers++ == failing_buffer) return nullptr;
                return std::malloc(size);
            };
        RunOptions options;
        options.debug = 1;
        options.big_buffer = 1;
        std::string want = "16834k buffer set for 0000000a.txt\n";
        Bytes hdr = a.hdr;
        std::set<std::string> dumps;
        for (int i = 0, k = 0; i < RECORDS; ++i) {
            const std::string at = std::to_string(i * HEADER_SIZE), next = std::to_string((i + 1) * HEADER_SIZE);
            want += "Read hdr from " + at + ", now at " + next + "\n";
            if (i % 5 == 3) continue;
            const std::string name = ".\\" + hex8(CLOCK + static_cast<uint32_t>(k)) + ".DMP";
            if (k == c.buffer_fails) {
                want += "Unable to set buffer for " + name + "\nData could not be written to disk\n";
                break;
            }
            if (k == c.create_fails) {
                want += "Can't create " + name + "\n";
            } else {
                dumps.insert(name.substr(2));
                want += "16834k buffer set for " + name + "\n";
                want += "Writing header back to " + at + " and restoring to " + next + "\n";
                if (k == c.mark_fails)
                    want += "Can't write 0000000a.hdr\n";
                else
                    hdr[static_cast<size_t>(i) * HEADER_SIZE + FLAGS_OFFSET] |= 0x11;
            }
            ++k;
        }
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, a);
        std::string out;
        ExportResult result;
        {
            InDir in(dir.path);
            CapturedConsole console;
            result = export_area(10, options, *c.profile);
            out = console.out();
        }
        EXPECT_EQ(out, crlf(want)) << c.label;
        EXPECT_EQ(result.failed, c.buffer_fails >= 0) << c.label;
        EXPECT_EQ(fixtures::read_file(dir / "0000000a.hdr"), hdr) << c.label;
        std::set<std::string> found;
        for (const std::string& name : list_dir(dir.path))
            if (name.size() == 12 && name.substr(8) == ".DMP") found.insert(name);
        EXPECT_EQ(found, dumps) << c.label;
    }
}

// A real full disk: a small tmpfs as the output directory.
TEST(NoMessageLost, RealDiskFullOnTmpfs) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    if (::geteuid() != 0) GTEST_SKIP() << "cannot mount a tmpfs: not running as root; the seam tests stand";
    if (::mount("tmpfs", (dir / "out").c_str(), "tmpfs", 0, "size=12k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno) << "; the seam tests stand";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir / "out"};

    // 40 messages of about 1.3 KiB each cannot all fit into 12 KiB.
    Area a;
    for (int i = 0; i < 40; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        for (int line = 0; line < 20; ++line)
            m.body.push_back(fixtures::packed("line " + std::to_string(line) + " of a message that fills the disk"));
        fixtures::add_message(a, m);
    }
    fixtures::write_area(dir.path, 10, a);
    RunOutput run = run_build("dorvex3", {"10", "out"}, dir.path);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> dumps = list_dir(dir / "out");
    ASSERT_GT(dumps.size(), 0u);
    ASSERT_LT(dumps.size(), 40u) << "the disk never filled";
    Bytes hdr = fixtures::read_file(dir / "0000000a.hdr");
    std::set<std::string> present(dumps.begin(), dumps.end());
    // The k-th message's dump is the k-th name of the run; the first name
    // is the smallest number that appears on the console or on disk.
    uint32_t first = 0;
    for (uint32_t base = run.clock_before; base <= run.clock_after + 1; ++base)
        if (present.count(hex8(base) + ".DMP") || run.out.find(hex8(base)) != std::string::npos) {
            first = base;
            break;
        }
    ASSERT_NE(first, 0u);
    std::string expected_out = "Dorvex v1.0a Begin\n";
    int marked = 0;
    for (int k = 0; k < 40; ++k) {
        std::string name = hex8(first + static_cast<uint32_t>(k)) + ".DMP";
        uint8_t flags = hdr[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET];
        if (present.count(name)) {
            EXPECT_EQ(flags, 0x11) << name;
            ++marked;
            std::string text = as_string(fixtures::read_file(dir / ("out/" + name)));
            EXPECT_NE(text.find("Subj: message " + std::to_string(k) + "\r\n"), std::string::npos) << name;
            EXPECT_TRUE(text.size() > 40 &&
                        text.compare(text.size() - 42, 42, "line 19 of a message that fills the disk\r\n") == 0)
                << name << " is incomplete";
        } else {
            EXPECT_EQ(flags, 0x00) << name;
            expected_out += "Can't write out\\" + name + "\n";
        }
    }
    EXPECT_EQ(static_cast<size_t>(marked), dumps.size());
    EXPECT_EQ(run.out, crlf(expected_out + "40 messages processed\nDorvex End.\n\n"));
}

}  // namespace
}  // namespace dorvex::testing
