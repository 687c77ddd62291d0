// Test support: fresh scratch directories and runs of the real executables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/message_base.h"

namespace dorvex::testing {

using fixtures::Bytes;

// A fresh directory under the temporary directory, removed afterwards;
// with in_memory, on /dev/shm where there is one (for runs of thousands of
// messages whose syncs do not matter to the test).
struct ScratchDir {
    explicit ScratchDir(bool in_memory = false);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct RunOutput {
    std::string out;   // standard output, exact bytes
    std::string err;   // standard error, exact bytes
    int status = -1;   // exit status, or -1 when it did not exit normally
    uint32_t clock_before = 0;  // calendar seconds just before the start
    uint32_t clock_after = 0;   // and just after the end
};

// Runs one of the builds ("dorvex", "dorvex3", "dorvex16") with the given
// arguments in the directory cwd. The builds are those of this tree, or
// those in DORVEX_TEST_BIN_DIR, named with DORVEX_TEST_EXE_SUFFIX, started
// through DORVEX_TEST_LAUNCHER when it is set (an emulator, say).
RunOutput run_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd);

// The launcher the programs run under (DORVEX_TEST_LAUNCHER: wine, for the
// Windows build); empty where there is none.
std::string launcher();
// Whether the programs run under a launcher.
inline bool launched() { return !launcher().empty(); }
// A folder as the program names it: wine hands a Windows program a Unix
// path given on its command line as one on drive Z:.
std::string as_named(std::string folder);

// The command line of a run: the given prefix, the launcher where one is
// set, the program, its arguments.
std::vector<std::string> command_of(const std::string& build, const std::vector<std::string>& args,
                                    const std::vector<std::string>& prefix = {});

// How a run is started, beyond its arguments.
struct RunSetup {
    std::vector<std::string> prefix;  // a command that runs the program (strace ...)
    // Run as this user and group (needs root), from a copy of the program in
    // a folder that user can enter, wherever the checkout lies.
    int uid = -1;
    bool stdout_unread = false;       // standard output is a pipe that nobody reads
    unsigned closed = 0;              // bit k: descriptor k (0, 1, 2) is closed
};
RunOutput run_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd,
                    const RunSetup& setup);

// A run in the background whose standard output is a pipe read line by line;
// its standard error goes to a file, read by finish().
struct Running {
    int pid = -1;
    int out = -1;
    std::string pending;
    std::string err;                        // standard error, after finish()
    std::shared_ptr<ScratchDir> capture;    // holds the file of standard error
    // The next line without its CR LF; false at the end of the output.
    bool next_line(std::string* line);
    // Reads the rest of the output and waits; the raw wait status.
    int finish();
};
Running start_build(const std::string& build, const std::vector<std::string>& args, const std::string& cwd);

// In a child just forked: the given descriptors as its standard streams
// (those in closed left closed), the directory, the user (-1: the same);
// then the command. Never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& command, const std::string& cwd, int in, int out,
                             int err, int uid, unsigned closed = 0);

bool have_strace();
// A command that runs the program under strace with the given options;
// LeakSanitizer, in a sanitizer build, does not run under a tracer.
std::vector<std::string> traced(std::vector<std::string> options);

// One system call of a trace written by strace -f: its thread, its name and
// the rest of its line (arguments, with -y the paths of descriptors, and
// its result). A call that another thread's interrupted is listed where it
// began; began and ended are the lines of the trace (from 0) where it began
// and where it returned.
struct TracedCall {
    std::string thread;
    std::string name;
    std::string text;
    size_t began = 0, ended = 0;
};
std::vector<TracedCall> read_trace(const std::string& path);

// The path that strace -y shows for the n-th descriptor (from 0) in a
// call's text; empty where it shows none.
std::string descriptor_path(const std::string& text, int n = 0);

// The names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& dir);

// Text with every "\n" written as CR LF, as the program's text streams do.
std::string crlf(const std::string& text);

// "%08lx" of a number.
std::string hex8(uint32_t n);

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The bytes of a file, as a string.
inline std::string text_of(const std::string& path) { return as_string(fixtures::read_file(path)); }

inline const char* const ALL_BUILDS[] = {"dorvex", "dorvex3", "dorvex16"};

}  // namespace dorvex::testing
