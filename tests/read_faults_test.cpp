// A read that fails is no end of the file: where a record or a text of the
// base cannot be read, the message is neither dumped nor marked, nothing
// after it is exported, and the run says which file and why. dorvex-info
// tells it instead of showing a cut message. The bad spot is a seam: every
// read of the file that reaches its byte fails with EIO, as a bad sector's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "info/info.h"
#include "msgbase/header.h"
#include "platform/bytes.h"
#include "platform/profile.h"
#include "run/command_line.h"
#include "support/e2e.h"
#include "support/in_process.h"

namespace dorvex::testing {
namespace {

using fixtures::Area;

constexpr int MESSAGES = FAULT_MESSAGES;
constexpr int AREA = 10;
const char* const HDR = "0000000a.hdr";
const char* const TXT = "0000000a.txt";

uint32_t text_offset_of(const Area& a, int k) {
    return load_u32le(a.hdr.data() + static_cast<size_t>(k) * HEADER_SIZE + TEXT_OFFSET_OFFSET);
}

struct Ran {
    int status;
    std::string out, err;
    Tree tree;
};

// One program run inside the test process, in a fresh copy of the base,
// with the bad spot (none where file is null).
Ran run_in_base(const Area& a, const char* file, int64_t bad_byte, std::vector<std::string> args, bool info) {
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    platform_hooks().interval_clock = still_interval_clock;
    platform_hooks().bad_file = file;
    platform_hooks().bad_byte = bad_byte;
    ScratchDir dir;
    fixtures::write_area(dir.path, AREA, a);
    Ran r;
    {
        InDir in(dir.path);
        CapturedConsole console;
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(argv.size() - 1);
        r.status = info ? run_info(argc, argv.data()) : run_dorvex(argc, argv.data(), PROFILE_DOS32);
        r.out = console.out();
        r.err = console.err();
    }
    r.tree = snapshot(dir.path);
    return r;
}

std::string dump_name(int k) { return hex8(CLOCK + static_cast<uint32_t>(k)) + ".DMP"; }

TEST(ReadFaults, AMessageThatCannotBeReadIsNeitherDumpedNorMarkedAndTheRunStops) {
    const Area a = five_messages();
    const Ran healthy = run_in_base(a, nullptr, -1, {"dorvex3", "10"}, false);
    ASSERT_EQ(healthy.status, 0);
    ASSERT_EQ(healthy.out, crlf("Dorvex v1.0a Begin\n5 messages processed\nDorvex End.\n\n"));
    const Ran healthy_list = run_in_base(a, nullptr, -1, {"dorvex-info", "list", "10"}, true);
    ASSERT_EQ(healthy_list.status, 0);

    const std::string eio = ": Input/output error";
    const struct {
        const char* name;
        const char* file;
        int64_t bad_byte;
        int first_lost;  // the messages from this one on are neither dumped nor marked; shown by dorvex-info show
    } cases[] = {
        {"the header file's first record", HDR, 0, 0},
        {"a record mid-walk", HDR, 2 * static_cast<int64_t>(HEADER_SIZE) + 100, 2},
        {"the last byte of a record", HDR, 4 * static_cast<int64_t>(HEADER_SIZE) - 1, 3},
        {"a text's first record", TXT, text_offset_of(a, 0), 0},
        {"a later record of a later text", TXT, text_offset_of(a, 3) + 60, 3},
        {"the last byte of a text", TXT, text_offset_of(a, 2) - 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "Can't read ";
        line += c.file;
        line += eio;
        const Ran run = run_in_base(a, c.file, c.bad_byte, {"dorvex3", "10"}, false);
        EXPECT_EQ(run.status, 2);
        std::string console = "Dorvex v1.0a Begin\n";
        console += line;
        console += "\nFatal error during processing\nDorvex End.\n\n";
        EXPECT_EQ(run.out, crlf(console));
        EXPECT_EQ(run.err, "");
        // The dumps of the messages before the fault, whole; those before it
        // marked, and no other byte of the header file changed.
        Tree want = healthy.tree;
        Bytes hdr = a.hdr;
        for (int k = 0; k < MESSAGES; ++k) {
            if (k < c.first_lost)
                hdr[static_cast<size_t>(k) * HEADER_SIZE + FLAGS_OFFSET] |= HDR_DELETED | HDR_EXPORTED;
            else
                want.erase(dump_name(k));
        }
        want[HDR] = as_string(hdr);
        EXPECT_EQ(run.tree, want);

        // dorvex-info tells the fault, and shows nothing of the message.
        std::string told = "dorvex-info: cannot read ";
        told += c.file;
        told += eio;
        told += "\n";
        const Ran show = run_in_base(a, c.file, c.bad_byte, {"dorvex-info", "show", "10", std::to_string(c.first_lost)}, true);
        EXPECT_EQ(show.status, 2);
        EXPECT_EQ(show.out, "");
        EXPECT_EQ(show.err, told);
        const Ran exported =
            run_in_base(a, c.file, c.bad_byte, {"dorvex-info", "export", "10", "--format", "jsonl"}, true);
        EXPECT_EQ(exported.status, 2);
        EXPECT_EQ(exported.out, "");
        EXPECT_EQ(exported.err, told);
        // The list has the rows before a bad record, as they are.
        if (c.file == HDR) {
            const Ran list = run_in_base(a, c.file, c.bad_byte, {"dorvex-info", "list", "10"}, true);
            EXPECT_EQ(list.status, 2);
            size_t end = 0;
            for (int row = 0; row <= c.first_lost; ++row) end = healthy_list.out.find('\n', end) + 1;
            EXPECT_EQ(list.out, healthy_list.out.substr(0, end));
            EXPECT_EQ(list.err, told);
        }
        EXPECT_EQ(show.tree, healthy_list.tree);  // dorvex-info writes nothing into the base
    }
}

// A fault met while a run finishes what an earlier one left decides
// nothing: no record is marked on a pass that could not read the base, and
// the journal stays for the run after it, which marks the message without
// exporting it again.
TEST(ReadFaults, WhatAnEarlierRunLeftWaitsForABaseThatReads) {
    const Area a = five_messages();
    ScratchDir dir;
    fixtures::write_area(dir.path, AREA, a);
    InDir in(dir.path);
    auto run = [](uint32_t clock_offset, const char* bad_file, int64_t bad_byte, std::string* out) {
        HooksReset hooks;
        static uint32_t offset;
        offset = clock_offset;
        platform_hooks().clock = [] { return CLOCK + offset; };
        platform_hooks().interval_clock = still_interval_clock;
        platform_hooks().bad_file = bad_file;
        platform_hooks().bad_byte = bad_byte;
        if (clock_offset == 0) platform_hooks().fail_base_write_at = 1;  // message 1's mark
        CapturedConsole console;
        char prog[] = "dorvex3", area[] = "10";
        char* argv[] = {prog, area, nullptr};
        const int status = run_dorvex(2, argv, PROFILE_DOS32);
        *out = console.out();
        return status;
    };
    std::string out;
    ASSERT_EQ(run(0, nullptr, -1, &out), 0);
    ASSERT_EQ(out, crlf("Dorvex v1.0a Begin\nCan't write 0000000a.hdr\n5 messages processed\nDorvex End.\n\n"));
    const Tree left = snapshot(dir.path);
    ASSERT_EQ(left.at(HDR)[HEADER_SIZE + FLAGS_OFFSET], 0x20);  // message 1 unmarked, its dump there

    // Message 1's text cannot be read: the earlier run's dump is not
    // matched to its record, nor its entry dropped.
    EXPECT_EQ(run(100, TXT, text_offset_of(a, 1) + 30, &out), 2);
    EXPECT_EQ(out, crlf("Dorvex v1.0a Begin\nCan't read 0000000a.txt: Input/output error\n"
                        "Fatal error during processing\nDorvex End.\n\n"));
    EXPECT_EQ(snapshot(dir.path), left);

    EXPECT_EQ(run(200, nullptr, -1, &out), 1);
    EXPECT_EQ(out, crlf("Dorvex v1.0a Begin\nNo messages processed\nDorvex End.\n\n"));
    Tree want = left;
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind(".dorvex-", 0) == 0 ? want.erase(it) : std::next(it);  // the journal went
    want[HDR][HEADER_SIZE + FLAGS_OFFSET] = 0x31;
    EXPECT_EQ(snapshot(dir.path), want);
}

// The end of the file keeps its rules: a text that runs past it reads as
// empty lines, and the run goes on.
TEST(ReadFaults, TheEndOfTheFileIsNoFault) {
    Area a = five_messages();
    a.txt.resize(text_offset_of(a, 4) + 40);  // the last text cut by the end of the file
    const Ran run = run_in_base(a, nullptr, -1, {"dorvex3", "10"}, false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, crlf("Dorvex v1.0a Begin\n5 messages processed\nDorvex End.\n\n"));
    EXPECT_EQ(run.tree.count(dump_name(4)), 1u);
}

// A read of confcfg4.dat that fails ends the lookup with its own line, as
// its end does: the entry whose name the fault cut short has no rec2 and is
// never compared, so no other area is taken for the one named.
TEST(ReadFaults, AConferenceNameCutByAFaultIsNoMatch) {
    const Area a = five_messages();
    HooksReset hooks;
    platform_hooks().clock = fixed_clock;
    ScratchDir dir;
    fixtures::write_area(dir.path, 1, a);
    fixtures::write_area(dir.path, 2, a);
    fixtures::write_file(dir.path + "/confcfg4.dat", fixtures::area_config(2, {"Netmail", "General Chat", "General"}));
    // Entry 1's name is read as far as "General", then fails.
    platform_hooks().bad_file = "confcfg4.dat";
    platform_hooks().bad_byte = 16 + 282 + 6 + 7;
    const Tree before = snapshot(dir.path);
    std::string out;
    int status;
    {
        InDir in(dir.path);
        CapturedConsole console;
        char prog[] = "dorvex3", name[] = "General";
        char* argv[] = {prog, name, nullptr};
        status = run_dorvex(2, argv, PROFILE_DOS32);
        out = console.out();
    }
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, crlf("\nCan't read rec2\nConference General not found\n"));
    EXPECT_EQ(snapshot(dir.path), before);
}

}  // namespace
}  // namespace dorvex::testing
