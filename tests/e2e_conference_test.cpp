// The conference lookup in confcfg4.dat end to end, through its console
// lines and the area it selects.
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace dorvex::testing {
namespace {

using fixtures::area_config;

// The console of a run whose lookup found area n (its files are missing).
std::string found(uint32_t n) {
    // The area number is the index of the matching entry, so the name of the header file that
    // can't be opened shows which entry the lookup took.
    return "Dorvex v1.0a Begin\nCan't open " + hex8(n) + ".hdr\nFatal error during processing\nDorvex End.\n\n";
}
std::string not_found(const std::string& name) { return "Conference " + name + " not found\n"; }

// Sizes passed here follow the file's layout: 16 bytes of head, then 282 bytes for each entry, of
// which rec1 takes the first 126 and rec2 the other 156. Entry k thus starts at 16 + k * 282. A
// size beyond the end would add zero bytes instead of cutting.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

TEST(ConferenceLookup, Cases) {
    // The count given is the index of the last entry to examine, not the number of entries: 2 goes
    // with the three entries 0, 1 and 2.
    const Bytes three = area_config(2, {"Alpha", "Beta", "Gamma"});
    const Bytes sysop = area_config(5, {"Net", "Sysop", "Other", "Sysop", "Last", "Final"});
    // Entry 0 has a trailing blank and entry 2 has none, so the index found tells whether the
    // blank took part in the comparison.
    const Bytes folding = area_config(3, {"Net ", "Caf\xC4", "NET", "x"});
    const Bytes long_name = [] {
        Bytes b = area_config(0, {""});
        // The name starts 6 bytes into rec1, which leaves 126 - 6 = 120 bytes for it. All of them
        // are filled, and the case that uses this looks for exactly 120 letters.
        for (size_t i = 16 + 6; i < 16 + 126; ++i) b[i] = 'L';  // no NUL inside rec1
        return b;
    }();
    const struct {
        const char* name;
        Bytes config;  // empty with missing = true: no file at all
        bool missing;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"area_count 2 and three entries, none matching", three, false, {"Delta"}, not_found("Delta"), 2},
        {"area_count 2 and only two entries", cut(three, 16 + 2 * 282), false, {"Delta"},
         "Can't read rec1\n" + not_found("Delta"), 2},
        {"a match on entry area_count", three, false, {"gamma"}, found(2), 2},
        {"a match beyond area_count is never read", area_config(1, {"Alpha", "Beta", "Gamma"}), false, {"Gamma"},
         not_found("Gamma"), 2},
        {"area_count 0 examines entry 0", area_config(0, {"Alpha", "Beta"}), false, {"alpha"}, found(0), 2},
        {"area_count 0 and no match", area_config(0, {"Alpha", "Beta"}), false, {"Beta"}, not_found("Beta"), 2},
        {"the first of two equal names", sysop, false, {"sysop"}, found(1), 2},
        {"NET equals Net and net", folding, false, {"net"}, found(2), 2},
        {"a trailing blank counts", folding, false, {"Net"}, found(2), 2},
        {"... both ways", folding, false, {"NET "}, found(0), 2},
        {"0xC4 is not folded to 0xE4", folding, false, {"caf\xE4"}, not_found("caf\xE4"), 2},
        {"0xC4 matches itself", folding, false, {"CAF\xC4"}, found(1), 2},
        {"an empty name matches an empty conference name", area_config(3, {"A", "", "B"}), false, {""}, found(1), 2},
        {"a name without NUL ends at the end of rec1", long_name, false, {std::string(120, 'l')}, found(0), 2},
        {"an empty file", Bytes{}, false, {"Alpha"}, "Can't read area config\n" + not_found("Alpha"), 2},
        {"no file", Bytes{}, true, {"Alpha"}, "Can't open confcfg4.dat\n" + not_found("Alpha"), 2},
        {"cut inside rec2 of entry 4: still compared", cut(sysop, 16 + 4 * 282 + 126 + 10), false, {"LAST"},
         found(4), 2},
        {"cut inside rec2 of entry 4, no match", cut(sysop, 16 + 4 * 282 + 126 + 10), false, {"Nothing"},
         "Can't read rec1\n" + not_found("Nothing"), 2},
        {"cut right after rec1, with debug", cut(three, 16 + 282 + 126), false, {"-D", "Zeta"},
         "Number of areas: 2\n#00000000: Alpha\n#00000001: Beta\n\nCan't read rec2\n" + not_found("Zeta"), 2},
        {"cut inside rec1, with debug: only the bytes read", cut(three, 16 + 282 + 8), false, {"-D", "Zeta"},
         "Number of areas: 2\n#00000000: Alpha\n#00000001: Be\n\nCan't read rec2\n" + not_found("Zeta"), 2},
        {"debug lines up to a match at entry 2", area_config(9, {"a0", "a1", "Target", "a3", "a4"}), false,
         {"-D", "target"},
         "Number of areas: 9\n#00000000: a0\n#00000001: a1\n#00000002: Target\n"
         "Dorvex v1.0a Begin\nDebug mode, area 2\nCan't open 00000002.hdr\nFatal error during processing\n"
         "Dorvex End.\n\n", 2},
        {"only options before the name are in force", three, false, {"Beta", "-D"},
         "Dorvex v1.0a Begin\nDebug mode, area 1\nCan't open 00000001.hdr\nFatal error during processing\n"
         "Dorvex End.\n\n", 2},
        {"a later positional argument is the directory", three, false, {"Beta", "Alpha"}, found(1), 2},
    };
    for (const char* build : ALL_BUILDS) {
        for (const auto& c : cases) {
            ScratchDir dir;
            // The tree is what the directory must hold after the run: the configuration file
            // unchanged, if there was one, and nothing else.
            Tree tree;
            if (!c.missing) {
                fixtures::write_file(dir / "confcfg4.dat", c.config);
                tree["confcfg4.dat"] = as_string(c.config);
            }
            expect_run(run_build(build, c.args, dir.path), {c.out, "", c.status, tree}, dir.path,
                       std::string(build) + ": " + c.name);
        }
    }
}

// One lookup for both programs: the same file, the same answer, each in
// its own words. A file cut right after an entry's rec1 finds nothing in
// either, though that entry's name was read.
TEST(ConferenceLookup, TheExportersAndDorvexInfoAgree) {
    const Bytes three = area_config(2, {"Alpha", "Beta", "Gamma"});
    // Found: the area has no files, which is nothing found (1); else trouble (2).
    const std::string info_found = "dorvex-info: area 1 has no messages: neither 00000001.hdr nor 00000001.txt is there\n";
    const struct {
        const char* name;
        Bytes config;
        std::string arg;
        std::string exporter_out;
        std::string info_err;
    } cases[] = {
        {"found", three, "beta", found(1), info_found},
        {"not found", three, "Delta", not_found("Delta"), "dorvex-info: no conference named 'Delta' in confcfg4.dat\n"},
        {"cut right after the rec1 of the entry named", cut(three, 16 + 282 + 126), "Beta",
         "\nCan't read rec2\n" + not_found("Beta"),
         "dorvex-info: confcfg4.dat ends inside entry 1, before 'Beta' was found\n"},
        {"cut inside the rec2 of the entry named: still compared", cut(three, 16 + 282 + 126 + 1), "Beta", found(1),
         info_found},
        {"cut before an entry", cut(three, 16 + 2 * 282), "Gamma", "Can't read rec1\n" + not_found("Gamma"),
         "dorvex-info: confcfg4.dat ends after 2 entries, before 'Gamma' was found\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        fixtures::write_file(dir / "confcfg4.dat", c.config);
        const Tree tree = {{"confcfg4.dat", as_string(c.config)}};
        // Status 2 holds for every case here, since a conference that is found still ends in a
        // header file that can't be opened.
        expect_run(run_build("dorvex3", {c.arg}, dir.path), {c.exporter_out, "", 2, tree}, dir.path,
                   std::string("dorvex3: ") + c.name);
        RunOutput info = run_build("dorvex-info", {"list", c.arg}, dir.path);
        EXPECT_EQ(info.err, c.info_err) << c.name;
        EXPECT_EQ(info.out, "") << c.name;
        // The expected status follows from the expected text, so a new case with another "no
        // messages" text would need its own status here.
        EXPECT_EQ(info.status, c.info_err == info_found ? 1 : 2) << c.name;
    }
}

// dorvex-info areas lists every entry whose name it could read, and tells
// where the file ends before the entries it counts: a last entry cut right
// after its rec1 is listed and still told.
TEST(ConferenceLookup, AreasOfACutFileAreListedAndTold) {
    const Bytes three = area_config(2, {"Alpha", "Beta", "Gamma"});
    const std::string head = "AREA\tSTEM\tHDR\tTXT\tRECORDS\tDELETED\tEXPORTED\tDUE\tDUE_WITH_I\tNAME\n";
    // Seven zeros are put before the number, so this makes a correct stem only for n from 0 to 9.
    auto row = [](int n, const char* name) {
        return std::to_string(n) + "\t0000000" + std::to_string(n) + "\tno\tno\t0\t0\t0\t0\t0\t" + name + "\n";
    };
    const struct {
        const char* name;
        Bytes config;
        std::string out, err;
    } cases[] = {
        {"whole", three, head + row(0, "Alpha") + row(1, "Beta") + row(2, "Gamma"), ""},
        {"cut inside the last entry's rec2: read, as the lookup reads it", cut(three, 16 + 2 * 282 + 126 + 1),
         head + row(0, "Alpha") + row(1, "Beta") + row(2, "Gamma"), ""},
        {"cut right after the last entry's rec1", cut(three, 16 + 2 * 282 + 126),
         head + row(0, "Alpha") + row(1, "Beta") + row(2, "Gamma"),
         "dorvex-info: confcfg4.dat ends after 3 of the 3 entries it counts\n"},
        {"cut right after an entry's rec1", cut(three, 16 + 282 + 126), head + row(0, "Alpha") + row(1, "Beta"),
         "dorvex-info: confcfg4.dat ends after 2 of the 3 entries it counts\n"},
        {"cut before an entry", cut(three, 16 + 282), head + row(0, "Alpha"),
         "dorvex-info: confcfg4.dat ends after 1 of the 3 entries it counts\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        fixtures::write_file(dir / "confcfg4.dat", c.config);
        const RunOutput run = run_build("dorvex-info", {"areas"}, dir.path);
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        // A file that ends early is told on the error side only; the listing still counts as a
        // success.
        EXPECT_EQ(run.status, 0) << c.name;
    }
}

TEST(ConferenceLookup, FindsAnUpperCaseFileAndExportsTheArea) {
    // The count promises entries 0 to 3 but the file holds two. The match at entry 1 ends the
    // search before the missing ones are reached, so no read error is expected.
    Bytes config = area_config(3, {"Netmail", "General"});
    fixtures::Area a;
    fixtures::Message m;
    m.body = {fixtures::plain("hi")};
    fixtures::add_message(a, m);
    ScratchDir dir;
    fixtures::write_file(dir / "CONFCFG4.DAT", config);
    // The area is written under number 1 because General is entry 1; under another number the run
    // would find no files.
    fixtures::write_area(dir.path, 1, a);
    // With -n and -r the header file is expected back byte for byte, unlike the runs in the dump
    // tests that leave them out.
    RunOutput run = run_build("dorvex16", {"-n", "-r", "GENERAL"}, dir.path);
    expect_run(run,
               {"Dorvex v1.0a Begin\nOne message processed\nDorvex End.\n\n", "", 0,
                {{"CONFCFG4.DAT", as_string(config)},
                 {"00000001.hdr", as_string(a.hdr)},
                 {"00000001.txt", as_string(a.txt)},
                 {"@0.DMP", crlf("From: Alice Example\nTo:   Bob Example\nSubj: Greetings\nDate: 15.03.96\n\nhi\n")}}},
               dir.path, "upper-case file name");
}

}  // namespace
}  // namespace dorvex::testing
