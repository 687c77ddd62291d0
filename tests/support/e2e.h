// End-to-end checks: a scratch directory with a message base, a run of a
// real build in it, and an exact comparison of everything the run left.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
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

// Expects the run's exact standard output, standard error and exit status
// to be the case's.
void expect_console(const RunOutput& run, const ConsoleCase& c);
// Runs dorvex-info with each case's arguments in the folder cwd, and
// expects each case's console.
void expect_console_cases(std::span<const ConsoleCase> cases, const std::string& cwd);

// The lines of a reply's data block: after its first line (the one that
// begins at *at), to the lone dot, dot-stuffing undone; *at is then past
// the dot's line.
std::vector<std::string> data_block(const std::string& out, size_t* at);
// The fields of a line, between its tabs.
std::vector<std::string> tab_fields(const std::string& line);

// A lock that another process holds, as the programs hold theirs: a write
// lock of an open file description on the file at the path (made where it
// is missing), of `length` bytes from the first (0: the whole file, at any
// length). let_go ends it; with `remove`, the file goes first, as the
// programs' lock files go.
struct LockHolder {
    std::string path;
    int fd = -1;
    bool remove = false;
    LockHolder(const std::string& path, long length, bool remove);
    void let_go();
    ~LockHolder() { let_go(); }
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
// Whether the path lies in the folder dir or below it.
inline bool beneath(const std::string& path, const std::string& dir) {
    return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The subject a dump's "Subj: " line holds; empty where it has none.
std::string subject_of(const std::string& dump);

// The words of a, then those of b.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);

// Expects each of calls to have returned before next began: calls that
// threads waited in together are listed where they began, and a wait still
// going on at next's start is a fault of the order, told by each call's text.
void expect_returned_before(const std::vector<const TracedCall*>& calls, const TracedCall& next);

// Whether a folder lies in memory (a tmpfs, or a ramfs), where the programs
// have no disk to wait for and make their syncs in turn.
bool folder_in_memory(const std::string& path);
// For a test run once on the disk and once in memory (in_memory, as dir
// was made): true, told on standard output, for the disk's half where dir
// lies in memory too, which is then not run.
bool no_disk_for_half(const ScratchDir& dir, bool in_memory);

// strace options that send signal on entry to the n-th call of that name;
// with faults injected into other calls besides ("fsync:error=EIO:when=3"),
// and more calls traced, where given. Every call named is traced.
std::vector<std::string> kill_at(const std::string& call, int n, const std::vector<std::string>& faults = {},
                                 const std::vector<std::string>& also_traced = {}, const std::string& signal = "SIGKILL");

// What the output directory and a base's header file show of exactly-once
// delivery. A dump counts for the subject its "Subj: " line holds, and only
// where it is exactly the bytes a healthy run writes for that message.
struct Delivered {
    std::map<std::string, int> dumps;    // subject -> whole dumps of it
    std::set<std::string> records;       // subjects of the header file's records
    std::set<std::string> due;           // those of the records due before the runs
    std::set<std::string> marked;        // subjects of the records with both mark bits now
    std::vector<std::string> bad;        // promises broken, at whatever point a run stopped
    std::vector<std::string> own_files;  // the runs' own files (".dorvex-") left in the first folder
};

// Looks at every file of the folders (the output directory first, then any
// that dumps were taken to) and at the header file of area 10 in base_dir,
// against before, the records as they were before the runs. Broken at any
// point: a file of no dump's name nor the runs' own, a dump that is no
// message's whole dump, a record changed beyond its flags, the flags of one
// not due changed, a due one half marked or marked without its dump.
Delivered look_at_delivery(const std::string& base_dir, const std::vector<std::string>& folders,
                           const fixtures::Area& before, const std::map<std::string, std::string>& healthy);

// At any point of a run: nothing broken, and no message in two dumps.
void expect_nothing_broken(const Delivered& d, const std::string& label);

// After a clean last run: nothing broken, none of the runs' own files left,
// every record's message in exactly one dump and marked where it was due,
// and in none otherwise. allowed gives a subject's least and most dumps
// where a test knows better (a copy that a pick-up made, a record changed
// since its dump, another base's messages); a record's with at least one
// dump is marked.
void expect_exactly_once(const Delivered& d, const std::string& label,
                         const std::map<std::string, std::pair<int, int>>& allowed = {});

// An area of the messages, in order.
fixtures::Area area_of(const std::vector<fixtures::Message>& ms);

// An area of five messages (FAULT_MESSAGES), each with a MSGID control line
// and 10 to 14 packed body lines, for runs that fail part way.
inline constexpr int FAULT_MESSAGES = 5;
fixtures::Area five_messages();

// The exact console text of the usage message.
inline const char* const USAGE = "Usage:\n\rDorvex [-n][-r][-h][-i][-k][-B][-old][-eExt] Conference Directory\n";

}  // namespace dorvex::testing
