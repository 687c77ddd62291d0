// End-to-end checks: a scratch directory with a message base, a run of a
// real build in it, and an exact comparison of everything the run left.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fixtures/message_base.h"
#include "support/run_program.h"

namespace dorvex::testing {

// Every entry below a directory: relative path -> bytes (a directory maps
// to "<dir>").
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& dir);

// What a run must leave. In every text, "@k" (k = 0..9) stands for the k-th
// dump number of the run in "%08lx" form: the calendar time at its start
// plus k.
struct Expected {
    std::string out;  // before CR LF translation
    std::string err;  // before CR LF translation
    int status = 0;
    Tree tree;        // the whole scratch directory afterwards, exact bytes
};

// A run told only by its console: arguments, then the exact standard
// output and standard error (before any CR LF translation) and exit status.
struct ConsoleCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Replaces "@0".."@9" by the dump numbers counted from base.
std::string with_dump_numbers(const std::string& text, uint32_t base);

// Checks a run against the expectation for some start time within the
// run's clock bounds (the upper one plus a second, for a program that takes
// the time to the nearest second); reports the differences otherwise.
void expect_run(const RunOutput& run, const Expected& expected, const std::string& dir,
                const std::string& label);

// The start of the names of a run's journal, lock and work files in its
// output directory, for the base in base_dir: ".dorvex-", the area in
// eight hexadecimal digits, "-", then the 64-bit FNV-1a hash of the base
// directory's canonical name in sixteen.
std::string work_prefix(const std::string& base_dir, uint32_t area);

// What a healthy run of build, with the options, writes for area 10 of a
// into out/ of a fresh base: every dump, by the subject it holds.
std::map<std::string, std::string> healthy_dumps_by_subject(const fixtures::Area& a, const std::string& build = "dorvex3",
                                                            const std::vector<std::string>& options = {});
// The subject a dump's "Subj: " line holds; empty where it has none.
std::string subject_of(const std::string& dump);

// An area of five messages (FAULT_MESSAGES), each with a MSGID control line
// and 10 to 14 packed body lines, for runs that fail part way.
inline constexpr int FAULT_MESSAGES = 5;
fixtures::Area five_messages();

// The exact console text of the usage message.
inline const char* const USAGE = "Usage:\n\rDorvex [-n][-r][-h][-i][-k][-B][-old][-eExt] Conference Directory\n";

}  // namespace dorvex::testing
