// The export run inside the test process, where a fixed clock, a counted
// pause and memory that cannot be had show what a real run cannot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <filesystem>

#include "export/export.h"
#include "msgbase/header.h"
#include "run/command_line.h"
#include "support/e2e.h"
#include "support/in_process.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;
using fixtures::Message;

int pauses = 0;
void count_pause(uint32_t ms) {
    EXPECT_EQ(ms, 50u);
    ++pauses;
}

Area three_messages() {
    Area a;
    for (const char* s : {"one", "two", "three"}) {
        Message m;
        m.subj = s;
        m.body = {fixtures::plain(s)};
        fixtures::add_message(a, m);
    }
    return a;
}

struct LibRun {
    ExportResult result;
    std::string out;
};

LibRun export_in(const std::string& dir, const RunOptions& options, const TargetProfile& profile) {
    InDir in(dir);
    CapturedConsole console;
    ExportResult r = export_area(10, options, profile);
    return {r, console.out()};
}

TEST(DumpNames, CountUpFromTheClockAndSkipTakenNames) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    // The names are looked up in the directory's listing: as the names lie
    // on disk, where a name's trailing dots are dropped.
    const struct {
        const char* name;
        std::vector<std::string> taken_files, taken_dirs;
        std::vector<std::string> dumps;
        const char* ext;
    } cases[] = {
        {"all free", {}, {}, {"3b9aca00.DMP", "3b9aca01.DMP", "3b9aca02.DMP"}, "DMP"},
        {"first name taken by a file", {"3b9aca00.DMP"}, {}, {"3b9aca01.DMP", "3b9aca02.DMP", "3b9aca03.DMP"}, "DMP"},
        {"a directory takes a name too", {}, {"3b9aca01.DMP"}, {"3b9aca00.DMP", "3b9aca02.DMP", "3b9aca03.DMP"}, "DMP"},
        {"other extensions do not", {"3b9aca00.TXT"}, {}, {"3b9aca00.DMP", "3b9aca01.DMP", "3b9aca02.DMP"}, "DMP"},
        {"nor other spellings of the number", {"3B9ACA00.DMP", "3b9aca0.DMP"}, {}, {"3b9aca00.DMP", "3b9aca01.DMP", "3b9aca02.DMP"}, "DMP"},
        {"an empty extension: the name without its dot takes it", {"3b9aca00", "3b9aca01."}, {},
         {"3b9aca01", "3b9aca02", "3b9aca03"}, ""},
        {"trailing dots of the extension", {"3b9aca01.DMP"}, {}, {"3b9aca00.DMP", "3b9aca02.DMP", "3b9aca03.DMP"}, "DMP.."},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, three_messages());
        for (const auto& f : c.taken_files) fixtures::write_file(dir / f, {'x'});
        for (const auto& d : c.taken_dirs) std::filesystem::create_directory(dir / d);
        RunOptions options;
        std::snprintf(options.dump_ext, sizeof options.dump_ext, "%s", c.ext);
        LibRun run = export_in(dir.path, options, PROFILE_DOS32);
        EXPECT_FALSE(run.result.failed) << c.name;
        EXPECT_EQ(run.result.count, 3) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        std::vector<std::string> want = {"0000000a.hdr", "0000000a.txt"};
        for (const auto& names : {c.taken_files, c.taken_dirs, c.dumps}) want.insert(want.end(), names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(list_dir(dir.path), want) << c.name;
        for (size_t i = 0; i < c.dumps.size(); ++i) {
            std::string text = as_string(fixtures::read_file(dir / c.dumps[i]));
            EXPECT_NE(text.find("Subj: " + std::string(i == 0 ? "one" : i == 1 ? "two" : "three")), std::string::npos)
                << c.name << ": " << c.dumps[i];
        }
        for (const auto& f : c.taken_files) EXPECT_EQ(fixtures::read_file(dir / f), Bytes{'x'}) << c.name;
    }
}

// An extension with a backslash gives the dump name a folder of its own
// in the output directory. Its work file is made there: where the folder
// is missing the create fails, before any buffer line, and the message is
// counted and left unmarked; where it is there, the dump lies in it and
// nothing else is left.
TEST(DumpNames, AnExtensionWithAFolder) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    RunOptions options;
    options.debug = 1;
    options.big_buffer = 1;
    std::strcpy(options.dump_ext, "D\\X");
    for (bool folder : {false, true}) {
        ScratchDir dir;
        Area a;
        fixtures::add_message(a, Message{});
        fixtures::write_area(dir.path, 10, a);
        if (folder) std::filesystem::create_directory(dir / "3b9aca00.D");
        LibRun run = export_in(dir.path, options, PROFILE_DOS32);
        EXPECT_EQ(run.result.count, 1) << folder;
        std::string out = "16834k buffer set for 0000000a.txt\nRead hdr from 0, now at 252\n";
        Bytes hdr = a.hdr;
        std::vector<std::string> names = {"0000000a.hdr", "0000000a.txt"};
        if (folder) {
            out += "16834k buffer set for .\\3b9aca00.D\\X\nWriting header back to 0 and restoring to 252\n";
            hdr[FLAGS_OFFSET] |= 0x11;
            names.push_back("3b9aca00.D");
            EXPECT_EQ(list_dir(dir / "3b9aca00.D"), std::vector<std::string>{"X"});
            EXPECT_NE(as_string(fixtures::read_file(dir / "3b9aca00.D/X")).find("Subj: Greetings\r\n"), std::string::npos);
        } else {
            out += "Can't create .\\3b9aca00.D\\X\n";
        }
        EXPECT_EQ(run.out, crlf(out)) << folder;
        EXPECT_EQ(fixtures::read_file(dir / "0000000a.hdr"), hdr) << folder;
        EXPECT_EQ(list_dir(dir.path), names) << folder;
    }
}

// A name taken after its test, met by the deliverer of the second batch
// while the walk writes the third: the deliverer takes the next free name
// itself, under the names' lock, and notes it. The pause of the OS/2
// profile, at every name the walk tries, plants the file: at the 101st try
// it takes the name of message 70, which the second batch holds unnamed
// yet. ThreadSanitizer runs this in make tsan-test.
TEST(DumpNames, ANameTakenLateWhileTheNextBatchIsWritten) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().interval_clock = still_interval_clock;  // batches of 64
    static std::atomic<int> tries;
    tries = 0;
    platform_hooks().pause = [](uint32_t) {
        if (++tries == 101) fixtures::write_file(hex8(CLOCK + 70) + ".DMP", {'x'});
    };
    constexpr int RECORDS = 200;
    Area a;
    for (int i = 0; i < RECORDS; ++i) {
        Message m;
        m.subj = "message " + std::to_string(i);
        m.body = {fixtures::plain("text")};
        fixtures::add_message(a, m);
    }
    ScratchDir dir;
    fixtures::write_area(dir.path, 10, a);
    LibRun run = export_in(dir.path, RunOptions{}, PROFILE_OS2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.result.count, RECORDS);
    EXPECT_EQ(fixtures::read_file(dir / (hex8(CLOCK + 70) + ".DMP")), Bytes{'x'});
    // Every message in one dump of its own, none over the planted file.
    std::set<std::string> subjects;
    for (const std::string& name : list_dir(dir.path)) {
        if (name.rfind("0000000a.", 0) == 0 || name == hex8(CLOCK + 70) + ".DMP") continue;
        EXPECT_TRUE(subjects.insert(subject_of(as_string(fixtures::read_file(dir / name)))).second) << name;
    }
    EXPECT_EQ(subjects.size(), static_cast<size_t>(RECORDS));
    EXPECT_EQ(subjects.count("message 70"), 1u);
    Bytes hdr = fixtures::read_file(dir / "0000000a.hdr");
    for (int k = 0; k < RECORDS; ++k) EXPECT_EQ(hdr[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET], 0x11) << k;
}

// A create that fails uses up its number, and names the name it tried:
// the free one, past a name taken.
TEST(DumpNames, AFailedCreateUsesUpItsNumber) {
    const struct {
        const char* name;
        std::vector<std::string> taken;
        std::string out;
        std::vector<std::string> after;
    } cases[] = {
        {"all names free", {}, "Can't create .\\3b9aca00.DMP\n", {"3b9aca01.DMP", "3b9aca02.DMP"}},
        {"the first name taken", {"3b9aca00.DMP"}, "Can't create .\\3b9aca01.DMP\n",
         {"3b9aca00.DMP", "3b9aca02.DMP", "3b9aca03.DMP"}},
    };
    for (const auto& c : cases) {
        HooksReset hooks;
        platform_hooks().clock = fixed_clock;
        platform_hooks().fail_dump_create_at = 0;
        ScratchDir dir;
        fixtures::write_area(dir.path, 10, three_messages());
        for (const std::string& t : c.taken) fixtures::write_file(dir / t, {'x'});
        LibRun run = export_in(dir.path, RunOptions{}, PROFILE_DOS32);
        EXPECT_EQ(run.out, crlf(c.out)) << c.name;
        EXPECT_EQ(run.result.count, 3) << c.name;
        std::vector<std::string> want = {"0000000a.hdr", "0000000a.txt"};
        want.insert(want.end(), c.after.begin(), c.after.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(list_dir(dir.path), want) << c.name;
        // The first message stays unmarked, the other two are marked.
        Bytes hdr = fixtures::read_file(dir / "0000000a.hdr");
        EXPECT_EQ(hdr[FLAGS_OFFSET], 0x00) << c.name;
        EXPECT_EQ(hdr[HEADER_SIZE + FLAGS_OFFSET], 0x11) << c.name;
        EXPECT_EQ(hdr[2 * HEADER_SIZE + FLAGS_OFFSET], 0x11) << c.name;
    }
}

TEST(DumpNames, TheOs2BuildPausesAtEveryTry) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().pause = count_pause;
    for (const TargetProfile* profile : {&PROFILE_OS2, &PROFILE_DOS32, &PROFILE_DOS16}) {
        ScratchDir dir;
        Area a;
        fixtures::add_message(a, Message{});
        fixtures::write_area(dir.path, 10, a);
        // The first two candidates are taken: three tries for one message.
        fixtures::write_file(dir / "3b9aca00.DMP", {'x'});
        fixtures::write_file(dir / "3b9aca01.DMP", {'x'});
        pauses = 0;
        LibRun run = export_in(dir.path, RunOptions{}, *profile);
        EXPECT_EQ(run.result.count, 1);
        EXPECT_TRUE(std::filesystem::exists(dir / "3b9aca02.DMP"));
        EXPECT_EQ(pauses, profile == &PROFILE_OS2 ? 3 : 0) << profile->build_name;
    }
}

TEST(StreamBufferFailures, OnlyThe16BitBuildEndsTheRun) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    RunOptions options;
    options.big_buffer = 1;
    Area a = three_messages();
    // Memory runs out at the text file's buffer, or at the first dump's.
    for (int fail_at : {0, 1}) {
        for (const TargetProfile* profile : {&PROFILE_OS2, &PROFILE_DOS32, &PROFILE_DOS16}) {
            ScratchDir dir;
            fixtures::write_area(dir.path, 10, a);
            static int allocations;
            static int failing;
            allocations = 0;
            failing = fail_at;
            // Default buffers come first at every open: count only the large ones.
            platform_hooks().buffer_alloc = [](size_t size) -> void* {
                if (size != DEFAULT_STREAM_BUFFER_SIZE && allocations++ == failing) return nullptr;
                return std::malloc(size);
            };
            LibRun run = export_in(dir.path, options, *profile);
            platform_hooks().buffer_alloc = nullptr;
            std::string label = std::string(profile->build_name) + " failing at " + std::to_string(fail_at);
            if (!profile->buffer_set_can_fail) {
                EXPECT_FALSE(run.result.failed) << label;
                EXPECT_EQ(run.result.count, 3) << label;
                EXPECT_EQ(run.out, "") << label;
                EXPECT_EQ(list_dir(dir.path).size(), 5u) << label;
                continue;
            }
            EXPECT_TRUE(run.result.failed) << label;
            Bytes hdr = fixtures::read_file(dir / "0000000a.hdr");
            EXPECT_EQ(hdr, a.hdr) << label;  // nothing is marked
            if (fail_at == 0) {
                EXPECT_EQ(run.out, crlf("Could not set file buffer for 0000000a.txt\nCannot proceed!\n"
                                        "Try running without -B\n"))
                    << label;
                EXPECT_EQ(list_dir(dir.path).size(), 2u) << label;
            } else {
                EXPECT_EQ(run.out, crlf("Unable to set buffer for .\\3b9aca00.DMP\nData could not be written to disk\n"))
                    << label;
                // No empty dump appears: the unwritten message's work file goes.
                EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"0000000a.hdr", "0000000a.txt"})) << label;
            }
        }
    }
}

TEST(RunSummary, OutcomeLinesAndExitStatus) {
    const struct {
        ExportResult result;
        const TargetProfile* profile;
        std::string line;
        int status;
    } cases[] = {
        {{true, 0}, &PROFILE_DOS32, "Fatal error during processing\n", 2},
        {{true, 5}, &PROFILE_DOS16, "Fatal error during processing\n", 2},
        {{false, 0}, &PROFILE_OS2, "No messages processed\n", 1},
        {{false, 1}, &PROFILE_DOS16, "One message processed\n", 0},
        {{false, 7}, &PROFILE_DOS32, "7 messages processed\n", 0},
        {{false, 32767}, &PROFILE_DOS16, "32767 messages processed\n", 0},
        {{false, 32768}, &PROFILE_DOS16, "-32768 messages processed\n", 0},
        {{false, 32768}, &PROFILE_DOS32, "32768 messages processed\n", 0},
        {{false, 32768}, &PROFILE_OS2, "32768 messages processed\n", 0},
        // 65535 is a count on the 16-bit build, never a failure.
        {{false, 65535}, &PROFILE_DOS16, "-1 messages processed\n", 0},
        {{false, 65536}, &PROFILE_DOS16, "0 messages processed\n", 0},
    };
    for (const auto& c : cases) {
        CapturedConsole console;
        int status = report_outcome(c.result, *c.profile);
        EXPECT_EQ(console.out(), crlf(c.line)) << c.result.count;
        EXPECT_EQ(status, c.status) << c.result.count;
    }
}

}  // namespace
}  // namespace dorvex::testing
