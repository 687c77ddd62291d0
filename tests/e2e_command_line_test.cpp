// The command line of all three builds: options, area argument, output
// directory, the early ends and the outcome lines, byte for byte.
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace dorvex::testing {
namespace {

// What tells the cases apart is how far a run gets. A refused argument leaves the output without
// the banner and puts the usage text on the error side, while accepted arguments reach the banner
// and then stop at a header file that is not there. Both ends give status 2, so only the text
// separates them.
const std::string BANNER = "Dorvex v1.0a Begin\n";
const std::string END = "Dorvex End.\n\n";
const std::string FATAL = "Fatal error during processing\n";

using Case = ConsoleCase;

// Runs each case in a directory without a message base: nothing is written.
void run_cases(const std::vector<Case>& cases) {
    for (const char* build : ALL_BUILDS) {
        for (const Case& c : cases) {
            ScratchDir dir;
            RunOutput run = run_build(build, c.args, dir.path);
            expect_run(run, Expected{c.out, c.err, c.status, {}}, dir.path, std::string(build) + ": " + c.name);
        }
    }
}

// The name is the area number as eight hex digits, so each use of this also checks which number
// the arguments were read as.
std::string open_fails(const std::string& hdr) { return BANNER + "Can't open " + hdr + "\n" + FATAL + END; }

TEST(CommandLine, EarlyEndsAndOptions) {
    // substr(1) below takes one byte off each, giving 511 and 255 bytes: those pass their own
    // limit and fail only on the joined length.
    const std::string long_dir(512, 'd'), long_ext(256, 'x');
    run_cases({
        {"no argument", {}, "", USAGE, 2},
        {"lower-case b", {"-b"}, "", USAGE, 2},
        {"lower-case d", {"-d", "5"}, "", USAGE, 2},
        {"upper-case O", {"-O"}, "", USAGE, 2},
        {"lone dash", {"-"}, "", USAGE, 2},
        {"unknown letter after an area", {"5", "-x", "-old"}, "", USAGE, 2},
        {"-old twice, then a bad option", {"-old", "-old", "-Z"}, "", std::string("Old-fashion!\nOld-fashion!\n") + USAGE, 2},
        {"-o, -ol and -older do nothing", {"-o", "-ol", "-older", "5"}, open_fails("00000005.hdr"), "", 2},
        {"only options: area -99", {"-n"}, open_fails("ffffff9d.hdr"), "", 2},
        {"debug line with area -99", {"-D"}, BANNER + "Debug mode, area -99\nCan't open ffffff9d.hdr\n" + FATAL + END, "", 2},
        {"-Debug acts as -D; 12abc is area 12", {"-Debug", "12abc", "out"},
         BANNER + "Debug mode, area 12\nCan't open 0000000c.hdr\n" + FATAL + END, "", 2},
        {"largest area number", {"2147483647"}, open_fails("7fffffff.hdr"), "", 2},
        {"area number beyond 32 bits", {"2147483648", "-old"}, "", USAGE, 2},
        {"area 65536 stays 32 bits wide", {"65536"}, open_fails("00010000.hdr"), "", 2},
        {"empty output directory", {"5", ""}, "", USAGE, 2},
        {"output directory of 512 bytes", {"5", long_dir, "-old"}, "", USAGE, 2},
        {"output directory of 511 bytes with the extension too long together", {"5", long_dir.substr(1)}, "", USAGE, 2},
        {"extension of 256 bytes refused where it stands", {"-e" + long_ext, "-old"}, "", USAGE, 2},
        {"extension of 255 bytes with the default directory is too long together", {"-e" + long_ext.substr(1), "5"},
         "", USAGE, 2},
        {"directory and extension of 245 bytes together", {"5", long_dir.substr(0, 240), "-e" + long_ext.substr(0, 5)},
         open_fails("00000005.hdr"), "", 2},
    });
}

}  // namespace
}  // namespace dorvex::testing
